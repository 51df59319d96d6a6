// Live transcription sessions of one relay connection: the registry that opens a session under
// the work gate, steers it (stop, cancel, fail) through its watched control value and hands it
// the audio of the relay's "ASR1" frames without ever waiting for the engine.
//
//   asr_stream::LiveAsrSessions live(gate, outbound);
//   co_await live.start(id, 1, 16000, "pcm-s16le", std::nullopt);   // refusals become error events
//   co_await live.feed_binary(std::move(frame_bytes));
//   co_await live.stop(id, asr_stream::SessionControl{asr_stream::SessionControl::Stop{}});
//
// start, stop, feed_binary and cancel_all are called one after the other by the connection's read
// loop; the session tasks run beside it. The map's lock is a plain mutex: it is never held across
// a wait, every operation under it is a handful of map and queue steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "asr_stream/audio_queue.hpp"
#include "asr_stream/types.hpp"
#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "runtime/websocket.hpp"
#include "config/work_gate.hpp"
#include "zivodov/engine.hpp"

namespace asr_stream {

inline constexpr std::size_t kAudioQueueFrames = 50;
inline constexpr std::uint64_t kQueuedBytesLimit = 163840;

// One registered session, as the read loop sees it.
struct ActiveSession {
  AudioSender audio;
  runtime::WatchSender<SessionControl> control;
  SharedCounter last_audio_ms;  // wall-clock ms of the last accepted frame (or of "ready")
  SharedCounter queued_bytes;   // audio bytes waiting in the queue
  std::uint32_t last_sequence = 0;
};

struct SessionMap {
  std::mutex mu;
  std::map<std::string, ActiveSession, std::less<>> sessions;  // found by a view of the id
};

class LiveAsrSessions {
public:
  // `clock` drives the sessions' tick and limits and stamps the audio times (tests pass a
  // manual one). `engine` is the streaming engine's (none: the built-in defaults).
  LiveAsrSessions(work_gate::DeviceWorkGate gate, OutboundSender outbound,
                  std::shared_ptr<runtime::Clock> clock = runtime::system_clock(),
                  std::shared_ptr<const zivodov::Engine> engine = nullptr);

  // Opens a session: the four checks, the gate tried without waiting, one session at a time,
  // then the streaming engine. Every refusal is one error event for `session_id`.
  runtime::Task<void> start(std::string session_id, std::uint32_t protocol, std::uint32_t sample_rate,
                            std::string input_format, std::optional<std::string> language);
  // Sets the control value of a registered session (Stop or Cancel); unknown ids are ignored.
  runtime::Task<void> stop(std::string session_id, SessionControl control);
  // Cancels every registered session; the entries go when their tasks end.
  runtime::Task<void> cancel_all();
  // One binary message from the relay; bad, unknown or late frames are dropped silently.
  runtime::Task<void> feed_binary(std::string frame);
  // The same, done at once: for the connection's reader, which hands frames over where it reads
  // them. The frame's own buffer becomes the queued audio (no copy).
  void accept_binary(std::string frame);
  // The same for a message the caller keeps: only the payload of a frame a session takes is
  // copied (into its queue); a dropped frame costs no allocation.
  void accept_binary_view(std::string_view frame);

  void send_error(std::string_view session_id, std::string_view code, std::string_view message) const;

  // The session map, shared with the session tasks.
  const std::shared_ptr<SessionMap>& sessions() const noexcept { return sessions_; }

private:
  std::shared_ptr<SessionMap> sessions_;
  work_gate::DeviceWorkGate gate_;
  OutboundSender outbound_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<const zivodov::Engine> engine_;
};

}  // namespace asr_stream
