/*
 * Maps the engine's transcript and embedding output between JSON and structs through static field
 * lists. The decode functions hand the text and a top-level record to json::decode, and the
 * read_json overloads let the same records be read as values nested in others. Row types publish
 * their list through json_record, since agent messages write those rows too; the two top-level
 * outputs are only read, so their lists stay private here.
 */
#include "protocol/engine_output.hpp"

namespace protocol {

namespace json = runtime::json;
using runtime::Result;

// List order matters twice: it is the order in which keys are written and the order of elements in
// the array form, where [null,"hi",0,0.5,0.5] is a token without an id.
const json::Record<AsrTokenAlignment>& json_record(std::type_identity<AsrTokenAlignment>) {
  using T = AsrTokenAlignment;
  // clang-format off
  static const json::Record<T> r("struct AsrTokenAlignment", {
      // "id" may be null in the array form, but not left off.
      json::optional_positional<&T::id>("id"),
      json::required<&T::text>("text"),
      json::required<&T::start_seconds>("start_seconds"),
      json::required<&T::duration_seconds>("duration_seconds"),
      json::required<&T::end_seconds>("end_seconds"),
  });
  // clang-format on
  return r;
}

const json::Record<AsrSentenceAlignment>& json_record(std::type_identity<AsrSentenceAlignment>) {
  using S = AsrSentenceAlignment;
  // clang-format off
  static const json::Record<S> r("struct AsrSentenceAlignment", {
      json::required<&S::text>("text"),
      json::required<&S::start_seconds>("start_seconds"),
      json::required<&S::duration_seconds>("duration_seconds"),
      json::required<&S::end_seconds>("end_seconds"),
      json::required<&S::tokens>("tokens"),
  });
  // clang-format on
  return r;
}

namespace {

// Only text must be present. The alignments are optional vectors, which keeps "not reported"
// distinct from an empty list when they are passed on.
const json::Record<AsrOutput>& asr_output_record() {
  using A = AsrOutput;
  // clang-format off
  static const json::Record<A> r("struct AsrOutput", {
      json::required<&A::text>("text"),
      json::optional<&A::language>("language"),
      json::optional<&A::duration_seconds>("duration_seconds"),
      json::optional<&A::token_alignments>("token_alignments"),
      json::optional<&A::sentence_alignments>("sentence_alignments"),
  });
  // clang-format on
  return r;
}

}  // namespace

const json::Record<EmbedDataRow>& json_record(std::type_identity<EmbedDataRow>) {
  using E = EmbedDataRow;
  // clang-format off
  static const json::Record<E> r("struct EmbedDataRow", {
      json::required<&E::index>("index"),
      json::required<&E::embedding>("embedding"),
  });
  // clang-format on
  return r;
}

namespace {

const json::Record<EmbedOutput>& embed_output_record() {
  using E = EmbedOutput;
  // clang-format off
  static const json::Record<E> r("struct EmbedOutput", {
      json::optional<&E::model>("model"),
      json::optional<&E::dimensions>("dimensions"),
      json::required<&E::data>("data"),
  });
  // clang-format on
  return r;
}

}  // namespace

// json::record_for takes the row types by their json_record; the two output types have none, so
// their overloads below call the private functions directly.
Result<void> read_json(json::Value& in, AsrTokenAlignment& out, const json::Context& cx) {
  return json::record_for<AsrTokenAlignment>().read(out, in, cx);
}
Result<void> read_json(json::Value& in, AsrSentenceAlignment& out, const json::Context& cx) {
  return json::record_for<AsrSentenceAlignment>().read(out, in, cx);
}
Result<void> read_json(json::Value& in, AsrOutput& out, const json::Context& cx) {
  return asr_output_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, EmbedDataRow& out, const json::Context& cx) {
  return json::record_for<EmbedDataRow>().read(out, in, cx);
}
Result<void> read_json(json::Value& in, EmbedOutput& out, const json::Context& cx) {
  return embed_output_record().read(out, in, cx);
}

// ExtraElements selects how surplus array elements are reported; the choice here is the "trailing
// characters" error.
Result<AsrOutput> decode_asr_output(std::string_view text) {
  return json::decode(text, asr_output_record(), json::ExtraElements::trailing_characters);
}

Result<EmbedOutput> decode_embed_output(std::string_view text) {
  return json::decode(text, embed_output_record(), json::ExtraElements::trailing_characters);
}

}  // namespace protocol
