// The life of one live transcription session around its streaming engine process: the engine
// writer feeds the queued audio to its standard input, the reader turns its standard output into
// validated events, the keeper holds the end of its standard error, and the runner forwards the
// events, polls the process every 100 ms and enforces the idle, session and exit limits, so that
// every session ends with exactly one terminal event unless the engine sent its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "asr_stream/audio_queue.hpp"
#include "asr_stream/types.hpp"
#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/process.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "config/work_gate.hpp"

namespace asr_stream {

using Pipe = boost::asio::posix::stream_descriptor;

inline constexpr std::chrono::milliseconds kTickPeriod{100};
inline constexpr std::uint64_t kIdleLimitMs = 30000;
inline constexpr std::chrono::seconds kSessionLimit{14400};
inline constexpr std::chrono::seconds kExitDeadline{15};
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kMaxLineBytes = 65536;  // the line feed included
inline constexpr std::size_t kStderrReadBytes = 1024;
inline constexpr std::size_t kStderrTailBytes = 8192;

// The last bytes of the engine's standard error.
struct StderrTail {
  std::mutex mu;
  std::string bytes;
};

// What reaches the runner: an engine event that passed the check, a reader error text, a change
// of the control value, or a tick of its timer.
struct RunnerItem {
  enum class Kind { event, reader_error, control, tick } kind = Kind::tick;
  nlohmann::json event;
  std::string error;
};

// Whether `value` is a valid live event of protocol 1.
bool valid_cli_event(const nlohmann::json& value);

// Runs one session to its end; everything it is handed, the permit included, is released when it
// returns.
runtime::Task<void> run_session(std::string session_id, runtime::process::Child child, Pipe stdin_pipe,
                                Pipe stdout_pipe, Pipe stderr_pipe, AudioReceiver audio, SharedCounter queued_bytes,
                                runtime::WatchSender<SessionControl> control,
                                runtime::WatchReceiver<SessionControl> control_watch, SharedCounter last_audio_ms,
                                OutboundSender outbound, work_gate::WorkPermit permit,
                                std::shared_ptr<runtime::Clock> clock);

// Feeds the audio queue to the engine's standard input until the queue ends, a write fails or the
// control value says otherwise (Stop passes what is queued first). Closes the queue and the input
// when it finishes. An empty queue is one wait, which a frame, the queue's end or a control change
// ends; a frame is written straight away and the writer waits only while the pipe is full, so an
// engine that has gone (EPIPE) or the runner's abort releases it.
runtime::Task<runtime::Result<void>> write_audio(Pipe stdin_pipe, AudioReceiver audio, SharedCounter queued_bytes,
                                                 runtime::WatchReceiver<SessionControl> control);

// Splits the engine's standard output into lines (at most 65536 bytes with the line feed) and
// queues each as a checked event or as an error text.
runtime::Task<void> read_stdout(Pipe stdout_pipe, runtime::UnboundedSender<RunnerItem> items);

// Keeps the last 8192 bytes of the engine's standard error in `tail`.
runtime::Task<void> retain_stderr(Pipe stderr_pipe, std::shared_ptr<StderrTail> tail);

}  // namespace asr_stream
