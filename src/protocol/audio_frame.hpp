// The "ASR1" live-audio frame: one WebSocket binary message of a live transcription.
//
//   offset 0   4 bytes  "ASR1"
//   offset 4  36 bytes  session id, a lowercase 8-4-4-4-12 UUID in ASCII
//   offset 40  4 bytes  sequence, big-endian u32
//   offset 44  payload, 2 to 6400 bytes, even total length (PCM s16le mono 16 kHz, not inspected)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace asr_stream {

inline constexpr std::size_t kAudioFrameHeaderBytes = 44;
inline constexpr std::size_t kAudioFrameMaxPayloadBytes = 6400;

struct AudioFrame {
  std::string session_id;  // 36 characters
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> payload;  // a view into the message, from offset 44 to its end
};

// The same, borrowing the id from the message as well: for the reader of the relay connection,
// which reads frames in place and must not allocate for one it drops.
struct AudioFrameView {
  std::string_view session_id;  // 36 characters of the message
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> payload;
};

// Reads one binary message. The checks run in this order and the first failure is returned:
// length > 44 and magic ("invalid ASR1 frame"); the id's UTF-8 (the text reader's UTF-8 error,
// index counted within the id); the id's shape ("invalid ASR session id"); payload size and even
// length ("invalid PCM16 payload"). The payload view borrows from `message`.
runtime::Result<AudioFrame> parse_audio_frame(std::span<const std::uint8_t> message);
inline runtime::Result<AudioFrame> parse_audio_frame(std::string_view message) {
  return parse_audio_frame(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}
// `parse_audio_frame` without a copy of the id: the same checks, order and errors.
runtime::Result<AudioFrameView> parse_audio_frame_view(std::span<const std::uint8_t> message);
inline runtime::Result<AudioFrameView> parse_audio_frame_view(std::string_view message) {
  return parse_audio_frame_view(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// Whether `id` is 36 characters of lowercase hex digits with '-' exactly at 8, 13, 18 and 23.
// Live sessions demand the same shape of the id in "asr_stream_start".
bool valid_session_id(std::string_view id) noexcept;

}  // namespace asr_stream
