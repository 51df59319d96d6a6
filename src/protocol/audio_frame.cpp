/*
 * Parses ASR1 frames in place: parse_audio_frame_view does the checking and returns views into the
 * message, and parse_audio_frame adds only an owned copy of the session id.
 */
#include "protocol/audio_frame.hpp"

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace asr_stream {

bool valid_session_id(std::string_view id) noexcept {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

runtime::Result<AudioFrameView> parse_audio_frame_view(std::span<const std::uint8_t> message) {
  const std::size_t size = message.size();
  // The length test comes first, so the magic, id and sequence can then be read without further
  // bounds checks. `<=` also turns away a frame with no payload.
  if (size <= kAudioFrameHeaderBytes || message[0] != 'A' || message[1] != 'S' || message[2] != 'R' ||
      message[3] != '1') {
    return runtime::fail("invalid ASR1 frame");
  }
  const std::string_view id(reinterpret_cast<const char*>(message.data()) + 4, 36);
  runtime::utf8::Problem problem{};
  if (!runtime::utf8::valid(id, &problem)) {
    if (problem.step.kind == runtime::utf8::Step::incomplete) {
      return runtime::fail(fmt::format("incomplete utf-8 byte sequence from index {}", problem.index));
    }
    return runtime::fail(
        fmt::format("invalid utf-8 sequence of {} bytes from index {}", problem.step.length, problem.index));
  }
  if (!valid_session_id(id)) return runtime::fail("invalid ASR session id");
  // Testing the whole size works because the 44-byte header is even: 46 bytes carry one sample, 47
  // fail.
  if (size - kAudioFrameHeaderBytes > kAudioFrameMaxPayloadBytes || size % 2 != 0) {
    return runtime::fail("invalid PCM16 payload");
  }
  // Most significant byte first: 00 00 01 02 gives 258.
  const std::uint32_t sequence = (std::uint32_t{message[40]} << 24) | (std::uint32_t{message[41]} << 16) |
                                 (std::uint32_t{message[42]} << 8) | std::uint32_t{message[43]};
  return AudioFrameView{id, sequence, message.subspan(kAudioFrameHeaderBytes)};
}

runtime::Result<AudioFrame> parse_audio_frame(std::span<const std::uint8_t> message) {
  auto view = parse_audio_frame_view(message);
  if (!view) return std::unexpected(std::move(view.error()));
  // The payload still points into `message`, which must outlive the frame.
  return AudioFrame{std::string(view->session_id), view->sequence, view->payload};
}

}  // namespace asr_stream
