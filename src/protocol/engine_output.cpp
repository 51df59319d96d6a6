#include "protocol/engine_output.hpp"

namespace protocol {

namespace json = runtime::json;
using runtime::Result;

namespace {

const json::Record<AsrTokenAlignment>& token_record() {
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

const json::Record<AsrSentenceAlignment>& sentence_record() {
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

const json::Record<EmbedDataRow>& embed_row_record() {
  using E = EmbedDataRow;
  // clang-format off
  static const json::Record<E> r("struct EmbedDataRow", {
      json::required<&E::index>("index"),
      json::required<&E::embedding>("embedding"),
  });
  // clang-format on
  return r;
}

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

Result<void> read_json(json::Value& in, AsrTokenAlignment& out, const json::Context& cx) {
  return token_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, AsrSentenceAlignment& out, const json::Context& cx) {
  return sentence_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, AsrOutput& out, const json::Context& cx) {
  return asr_output_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, EmbedDataRow& out, const json::Context& cx) {
  return embed_row_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, EmbedOutput& out, const json::Context& cx) {
  return embed_output_record().read(out, in, cx);
}

Result<AsrOutput> decode_asr_output(std::string_view text) {
  return json::decode(text, asr_output_record(), json::ExtraElements::trailing_characters);
}

Result<EmbedOutput> decode_embed_output(std::string_view text) {
  return json::decode(text, embed_output_record(), json::ExtraElements::trailing_characters);
}

void write_json(json::Writer& w, const AsrTokenAlignment& v) {
  w.begin_object();
  w.member_if("id", v.id);
  w.member("text", v.text);
  w.member("start_seconds", v.start_seconds);
  w.member("duration_seconds", v.duration_seconds);
  w.member("end_seconds", v.end_seconds);
  w.end_object();
}

void write_json(json::Writer& w, const AsrSentenceAlignment& v) {
  w.begin_object();
  w.member("text", v.text);
  w.member("start_seconds", v.start_seconds);
  w.member("duration_seconds", v.duration_seconds);
  w.member("end_seconds", v.end_seconds);
  w.member("tokens", v.tokens);
  w.end_object();
}

void write_json(json::Writer& w, const EmbedDataRow& v) {
  w.begin_object();
  w.member("index", v.index);
  w.member("embedding", v.embedding);
  w.end_object();
}

}  // namespace protocol
