/*
 * Opens transcription sessions and passes relay audio to them, with each session run by a detached
 * task of its own. A start passes its checks, takes the work permit, launches the engine, puts an
 * entry in the shared map and only then spawns the task, which removes the entry when it ends.
 * Audio frames are parsed, looked up in the map, checked for sequence and byte count, and queued
 * without waiting. The two sides share the control value, the audio queue and two atomic counters.
 * Faults found here are not sent directly once a session runs: they become a Fail control value
 * that the runner acts on.
 */
#include "asr_stream/live_sessions.hpp"

#include <csignal>
#include <limits>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "asr_stream/runner.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/audio_frame.hpp"
#include "runtime/process.hpp"
#include "runtime/text.hpp"
#include "zivodov/engine.hpp"

namespace asr_stream {

namespace {

constexpr std::string_view kUnsupported = "protocol v1 requires pcm-s16le at 16000 Hz";
constexpr std::string_view kBackpressure = "node audio queue exceeded five seconds";

// The pool behind the caller's strand, so that a session's tasks do not share the read loop's.
runtime::Executor pool_of(const runtime::Executor& ex) {
  // target<>() gives a pointer only when the executor holds exactly that type, so each strand type
  // needs its own test. An executor that is neither is returned as it came.
  if (auto* strand = ex.target<boost::asio::strand<runtime::Executor>>()) return strand->get_inner_executor();
  if (auto* strand = ex.target<boost::asio::strand<boost::asio::thread_pool::executor_type>>())
    return strand->get_inner_executor();  // the connection's own strand
  return ex;
}

// An engine that goes away while audio is being written must not take the node with it: writes to
// its closed pipe fail with EPIPE instead of raising SIGPIPE.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

runtime::Task<void> session_task(std::string session_id, runtime::process::Child child, Pipe in, Pipe out, Pipe err,
                                 AudioReceiver audio, SharedCounter queued_bytes,
                                 runtime::WatchSender<SessionControl> control,
                                 runtime::WatchReceiver<SessionControl> control_watch, SharedCounter last_audio_ms,
                                 OutboundSender outbound, work_gate::WorkPermit permit,
                                 std::shared_ptr<runtime::Clock> clock, std::shared_ptr<SessionMap> sessions) {
  // run_session takes session_id by move, so the key for the later erase has to be copied first.
  const std::string id = session_id;
  co_await run_session(std::move(session_id), std::move(child), std::move(in), std::move(out), std::move(err),
                       std::move(audio), std::move(queued_bytes), std::move(control), std::move(control_watch),
                       std::move(last_audio_ms), std::move(outbound), std::move(permit), std::move(clock));
  // The permit is given back inside run_session, a moment before this erase. A start that comes in
  // between gets the permit but still finds the map occupied and answers node_busy, so the old
  // entry is never mistaken for the new session's.
  std::lock_guard lock(sessions->mu);
  sessions->sessions.erase(id);
}

// The first failure stands: frames that arrive before the runner acts would otherwise report a
// later symptom (a gap in the sequence) of the fault that came first.
void fail_session(ActiveSession& session, std::string code, std::string message) {
  session.control.modify_if([&](SessionControl& control) {
    // Only an earlier Fail is kept; a Stop or Cancel that is already set gives way to the failure.
    if (std::holds_alternative<SessionControl::Fail>(control.value)) return false;
    control.value = SessionControl::Fail{std::move(code), std::move(message)};
    return true;
  });
}

}  // namespace

std::uint64_t now_ms(const runtime::Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  // A time before the epoch would become a huge number in the unsigned cast, so it counts as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return now_ms(*runtime::system_clock()); }

nlohmann::json error_event(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code},
                        {"message", message},
                        {"protocol", std::uint64_t{kLiveProtocol}},
                        {"type", "error"}};
}

void send_event(const OutboundSender& outbound, std::string_view session_id, nlohmann::json event) {
  protocol::AgentMessage message{protocol::AgentMessage::AsrStreamEvent{std::string(session_id), std::move(event)}};
  auto text = protocol::encode_agent_message(message);
  // An event that cannot be encoded is dropped, and a failed send is ignored too: callers get no
  // sign of either.
  if (!text) return;
  (void)outbound.send(runtime::websocket::Frame::text(std::move(*text)));
}

LiveAsrSessions::LiveAsrSessions(work_gate::DeviceWorkGate gate, OutboundSender outbound,
                                 std::shared_ptr<runtime::Clock> clock, std::shared_ptr<const zivodov::Engine> engine)
    : sessions_(std::make_shared<SessionMap>()),
      gate_(std::move(gate)),
      outbound_(std::move(outbound)),
      clock_(clock ? std::move(clock) : runtime::system_clock()),
      engine_(std::move(engine)) {}

void LiveAsrSessions::send_error(std::string_view session_id, std::string_view code, std::string_view message) const {
  send_event(outbound_, session_id, error_event(code, message));
}

runtime::Task<void> LiveAsrSessions::start(std::string session_id, std::uint32_t protocol, std::uint32_t sample_rate,
                                           std::string input_format, std::optional<std::string> language) {
  // All four checks come before the permit is tried, so a request that can't be served never
  // occupies the gate. They share one error code and text.
  if (protocol != kLiveProtocol || sample_rate != kSampleRate || !valid_session_id(session_id) ||
      input_format != kInputFormat) {
    send_error(session_id, "unsupported_stream", kUnsupported);
    co_return;
  }
  // The permit lives in this coroutine's frame until the task takes it over, so each early return
  // below gives it back without further code.
  std::optional<work_gate::WorkPermit> permit = gate_.try_acquire("relay", session_id);
  if (!permit) {
    send_error(session_id, "node_busy", "node inference slot is busy");
    co_return;
  }
  bool occupied = false;
  {
    // The lock covers just this look. The answer still holds at the insert further down because
    // sessions are added only here and starts run one after the other; a session task can only
    // remove its entry.
    std::lock_guard lock(sessions_->mu);
    occupied = !sessions_->sessions.empty();
  }
  if (occupied) {
    send_error(session_id, "node_busy", "node already has a live ASR session");
    co_return;  // the permit goes back here
  }

  const std::string program = co_await zivodov::resolve_vesk_run_binary(zivodov::Engine::of(engine_));
  runtime::process::Spec spec;
  spec.program = program;
  spec.args = {"speech",
               "transcribe",
               "-",
               "--stream",
               "--input-format",
               std::string(kInputFormat),
               "--sample-rate",
               std::to_string(kSampleRate),
               "--jsonl",
               "--quiet"};
  // Trimming serves the test alone: a blank language such as "  " adds no option, while any other
  // value is passed on with its spaces as received.
  if (language && !runtime::text::trim(*language).empty()) {
    spec.args.push_back("--language");
    spec.args.push_back(*language);
  }
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = runtime::process::Stdio::Pipe;
  // The returns below that follow a successful spawn rely on this: dropping the child handle ends
  // the engine, so a missing pipe leaves no process behind.
  spec.kill_on_drop = true;
  zivodov::Engine::of(engine_).apply_env(spec);

  ignore_broken_pipes();
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  // The child, and later the session task, run on the pool itself; on the connection's strand they
  // would take turns with its read loop.
  const runtime::Executor ex = pool_of(here);
  auto child = runtime::process::spawn(ex, spec);
  if (!child) {
    send_error(session_id, "subprocess_failed", "could not start vesk.run: " + child.error().message);
    co_return;
  }
  if (!child->stdin_pipe()) {
    send_error(session_id, "subprocess_failed", "vesk.run stdin was unavailable");
    co_return;
  }
  if (!child->stdout_pipe()) {
    send_error(session_id, "subprocess_failed", "vesk.run stdout was unavailable");
    co_return;
  }
  if (!child->stderr_pipe()) {
    send_error(session_id, "subprocess_failed", "vesk.run stderr was unavailable");
    co_return;
  }
  Pipe in = std::move(*child->stdin_pipe());
  Pipe out = std::move(*child->stdout_pipe());
  Pipe err = std::move(*child->stderr_pipe());

  auto [audio_tx, audio_rx] = audio_queue(kAudioQueueFrames);
  runtime::WatchSender<SessionControl> control(SessionControl{SessionControl::Running{}});
  auto control_watch = control.subscribe();
  // Starts at the present time rather than 0, so that the idle time is never measured from the
  // epoch.
  auto last_audio_ms = std::make_shared<std::atomic<std::uint64_t>>(now_ms(*clock_));
  auto queued_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    // The entry must be in place before the task is spawned. A task that ended at once would
    // otherwise erase nothing, and the entry added afterwards would keep every later start at
    // node_busy. The last sequence starts at 0, so the first frame must carry number 1.
    std::lock_guard lock(sessions_->mu);
    sessions_->sessions.insert_or_assign(session_id,
                                         ActiveSession{std::move(audio_tx), control, last_audio_ms, queued_bytes, 0});
  }
  runtime::spawn_detached(ex, session_task(session_id, std::move(*child), std::move(in), std::move(out), std::move(err),
                                           std::move(audio_rx), std::move(queued_bytes), std::move(control),
                                           std::move(control_watch), std::move(last_audio_ms), outbound_,
                                           std::move(*permit), clock_, sessions_));
}

runtime::Task<void> LiveAsrSessions::stop(std::string session_id, SessionControl control) {
  std::lock_guard lock(sessions_->mu);
  auto it = sessions_->sessions.find(session_id);
  if (it != sessions_->sessions.end()) it->second.control.send(std::move(control));
  co_return;
}

runtime::Task<void> LiveAsrSessions::cancel_all() {
  std::lock_guard lock(sessions_->mu);
  // Entries are left in the map here; erasing them is the session tasks' work, and doing it in
  // this loop would let a new start past the occupied check while engines still run.
  for (auto& [id, session] : sessions_->sessions) session.control.send(SessionControl{SessionControl::Cancel{}});
  co_return;
}

runtime::Task<void> LiveAsrSessions::feed_binary(std::string frame) {
  accept_binary(std::move(frame));
  co_return;
}

namespace {

// The checks of one parsed frame against its session; `payload` makes the queued audio.
template <class MakePayload>
void accept_frame(SessionMap& map, const runtime::Clock& clock, const AudioFrameView& frame, MakePayload&& payload) {
  std::lock_guard lock(map.mu);
  auto it = map.sessions.find(frame.session_id);
  if (it == map.sessions.end()) return;
  ActiveSession& session = it->second;

  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  // With 7 accepted last, only 8 will do: a repeated 7 or a skipped 9 fails the session. At
  // 4294967295 the expected number stays there instead of wrapping round to 0.
  const std::uint32_t expected = session.last_sequence == kLast ? kLast : session.last_sequence + 1;
  if (frame.sequence != expected) {
    fail_session(session, "frame_sequence_error",
                 fmt::format("expected audio frame {}, received {}", expected, frame.sequence));
    return;
  }

  const std::uint64_t length = frame.payload.size();
  // The bytes are counted before the payload is queued, because the writer may take it and
  // subtract its size at once; in the other order the unsigned counter could drop below zero. With
  // 160000 bytes waiting, a frame of 3840 reaches 163840 and still passes, while one of 3841 is
  // taken off again and fails the session.
  const std::uint64_t total = session.queued_bytes->fetch_add(length) + length;
  if (total > kQueuedBytesLimit) {
    session.queued_bytes->fetch_sub(length);
    fail_session(session, "backpressure_exceeded", std::string(kBackpressure));
    return;
  }
  // payload() may cut up the very buffer that the frame's views point into, so from here on only
  // the saved length and the sequence number are used.
  switch (session.audio.try_send(payload())) {
    case runtime::TrySend::sent:
      session.last_sequence = frame.sequence;
      session.last_audio_ms->store(now_ms(clock));
      break;
    // Many small frames can fill all 50 places long before the byte limit is reached; both cases
    // are reported alike.
    case runtime::TrySend::full:
      session.queued_bytes->fetch_sub(length);
      fail_session(session, "backpressure_exceeded", std::string(kBackpressure));
      break;
    // The writer has already closed its end, so the session is finishing: the frame is dropped
    // without a failure and only its bytes are given back.
    case runtime::TrySend::closed: session.queued_bytes->fetch_sub(length); break;
  }
}

}  // namespace

void LiveAsrSessions::accept_binary(std::string frame) {
  auto parsed = parse_audio_frame_view(frame);
  if (!parsed) return;
  accept_frame(*sessions_, *clock_, *parsed, [&frame] {
    // Runs only after the sequence and byte checks have passed, so a refused frame is never
    // shifted.
    frame.erase(0, kAudioFrameHeaderBytes);  // the payload is the rest of the frame
    return std::move(frame);
  });
}

void LiveAsrSessions::accept_binary_view(std::string_view frame) {
  auto parsed = parse_audio_frame_view(frame);
  if (!parsed) return;
  accept_frame(*sessions_, *clock_, *parsed, [&parsed] {
    return std::string(reinterpret_cast<const char*>(parsed->payload.data()), parsed->payload.size());
  });
}

}  // namespace asr_stream
