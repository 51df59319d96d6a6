// What a live session's registry and its runner both speak: the connection's outbound queue, the
// stream's fixed format, the control value that steers a running session, the counters they share
// and the events sent for a session. The helpers are defined in live_sessions.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/websocket.hpp"

namespace asr_stream {

// The connection's outbound queue (the agent's OutboundSender).
using OutboundSender = runtime::UnboundedSender<runtime::websocket::Frame>;

inline constexpr std::uint32_t kLiveProtocol = 1;
inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::string_view kInputFormat = "pcm-s16le";

// What the registry and the frame reception ask of a running session. A new value replaces the
// previous one; the session acts on the latest.
struct SessionControl {
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Fail {
    std::string code;
    std::string message;
    friend bool operator==(const Fail&, const Fail&) = default;
  };
  std::variant<Running, Stop, Cancel, Fail> value;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const SessionControl&, const SessionControl&) = default;
};

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms(const runtime::Clock& clock);
std::uint64_t now_ms();

// {"code":..,"message":..,"protocol":1,"type":"error"}.
nlohmann::json error_event(std::string_view code, std::string_view message);

// Queues one "asr_stream_event" for `session_id` as a text frame; an encoding failure or a closed
// queue drops it without a word.
void send_event(const OutboundSender& outbound, std::string_view session_id, nlohmann::json event);

}  // namespace asr_stream
