// Builds node-to-relay messages from arbitrary bytes (any text, any f64 including NaN and the
// infinities, absent and present optionals, a free-form event) and checks that every encoded text
// is valid UTF-8 and one JSON object whose first member is its "type".
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "protocol/agent_message.hpp"
#include "runtime/json_read.hpp"
#include "runtime/utf8.hpp"

namespace {

using M = protocol::AgentMessage;

// The first draw decides presence, so a present but empty string stays distinct from an absent
// one. The text holds up to 64 arbitrary bytes and need not be valid UTF-8.
std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(64);
}

std::optional<double> maybe_number(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeFloatingPoint<double>();
}

// Draws a kind, then its fields. Braced initialisers are evaluated left to right, so the same
// input bytes always build the same message; reordering fields changes what a saved input means.
// Exhausted input yields zeros and empty strings, so empty input gives a ChatError with two empty
// texts.
M build(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return M{M::ChatError{.chat_id = in.ConsumeRandomLengthString(16), .error = in.ConsumeRandomLengthString(256)}};
    case 1: {
      M::AsrResponse m{.asr_id = in.ConsumeRandomLengthString(16),
                       .owner_user_id = maybe_text(in),
                       .text = in.ConsumeRandomLengthString(128),
                       .language = maybe_text(in),
                       .duration_seconds = maybe_number(in)};
      if (in.ConsumeBool()) {
        // Emplaced before the count is drawn: a count of 0 leaves a present, empty list, which
        // differs from an absent one.
        m.token_alignments.emplace();
        for (int i = in.ConsumeIntegralInRange(0, 8); i > 0; --i) {
          m.token_alignments->push_back(
              {.id = in.ConsumeBool() ? std::optional(in.ConsumeIntegral<std::uint32_t>()) : std::nullopt,
               .text = in.ConsumeRandomLengthString(16),
               .start_seconds = in.ConsumeFloatingPoint<double>(),
               .duration_seconds = in.ConsumeFloatingPoint<double>(),
               .end_seconds = in.ConsumeFloatingPoint<double>()});
        }
      }
      return M{m};
    }
    case 2: {
      M::EmbedResponse m{.embed_id = in.ConsumeRandomLengthString(16), .model = maybe_text(in)};
      for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
        // The index is drawn from the whole 64-bit range, independent of the row's position, so
        // rows may repeat an index or come out of order.
        protocol::EmbedDataRow row{.index = in.ConsumeIntegral<std::uint64_t>()};
        for (int d = in.ConsumeIntegralInRange(0, 16); d > 0; --d)
          row.embedding.push_back(in.ConsumeFloatingPoint<double>());
        m.data.push_back(std::move(row));
      }
      return M{m};
    }
    case 3:
      return M{M::Ping{.timestamp_ms = in.ConsumeIntegral<std::uint64_t>(),
                       .telemetry = protocol::AgentTelemetry{.sampled_at = in.ConsumeRandomLengthString(32),
                                                             .cpu_load_percent = maybe_number(in),
                                                             .battery_percent = maybe_number(in),
                                                             .low_power_mode = in.ConsumeBool()
                                                                                   ? std::optional(in.ConsumeBool())
                                                                                   : std::nullopt,
                                                             .thermal_state = maybe_text(in)}}};
    // Takes the one value left, 4. If the range above is widened without a new case, the extra
    // values land here too.
    default: {
      M::GraphEvent m{.job_id = in.ConsumeRandomLengthString(16), .owner_user_id = maybe_text(in)};
      // Must be the last draw, since it leaves nothing for later fields. Bytes that don't parse
      // leave the event at its default, and the message is still encoded.
      auto event = runtime::json::parse_value(in.ConsumeRemainingBytesAsString());
      if (event) m.event = std::move(*event);
      return M{m};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const M message = build(in);
  auto text = protocol::encode_agent_message(message);
  if (!text || !runtime::utf8::valid(*text)) std::abort();
  // With exceptions off, bad JSON comes back as a discarded value. The object test must precede
  // value(), which throws on any other type; a missing "type" reads as an empty string.
  const auto back = nlohmann::json::parse(*text, nullptr, false);
  if (back.is_discarded() || !back.is_object() || back.value("type", std::string()) != protocol::kind_name(message)) {
    std::abort();
  }
  // The parsed object sorts its keys and so can't show which member came first; only the raw text
  // can. The closing quote keeps a longer kind name from matching: {"type":"graph_event" must
  // appear exactly.
  const std::string prefix = std::string(R"({"type":")") + std::string(protocol::kind_name(message)) + "\"";
  if (text->compare(0, prefix.size(), prefix) != 0) std::abort();
  return 0;
}
