// Which decoded relay messages the read loop handles itself, before it reads the next frame.
#pragma once

#include "protocol/server_message.hpp"

namespace agent {

// Live-transcription control: "asr_stream_start", "asr_stream_stop" and "asr_stream_cancel".
inline bool is_live_asr_control(const protocol::ServerMessage& m) noexcept {
  using SM = protocol::ServerMessage;
  return m.is<SM::AsrStreamStart>() || m.is<SM::AsrStreamStop>() || m.is<SM::AsrStreamCancel>();
}

}  // namespace agent
