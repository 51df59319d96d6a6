// Feeds arbitrary binary messages to the ASR1 frame reader and checks what it accepts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/audio_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  auto frame = asr_stream::parse_audio_frame(message);
  auto view = asr_stream::parse_audio_frame_view(message);
  // The borrowing reader decides and reports exactly as the owning one.
  if (frame.has_value() != view.has_value()) std::abort();
  if (!frame) {
    if (frame.error().message().empty() || frame.error().message() != view.error().message()) std::abort();
    return 0;
  }
  if (view->session_id != frame->session_id || view->session_id.data() != reinterpret_cast<const char*>(data) + 4 ||
      view->sequence != frame->sequence || view->payload.data() != frame->payload.data() ||
      view->payload.size() != frame->payload.size())
    std::abort();
  const bool sound = size >= 46 && size <= 6444 && size % 2 == 0 && asr_stream::valid_session_id(frame->session_id) &&
                     frame->payload.data() == data + 44 && frame->payload.size() == size - 44;
  if (!sound) std::abort();
  return 0;
}
