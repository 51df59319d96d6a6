/*
 * Runs one engine process from its first audio byte to its exit. Helper tasks write audio to its
 * input, parse its output lines, keep the end of its error output, and report control changes and
 * clock ticks. All but the audio writer and the error-output keeper post into one queue, which
 * run_session reads alone, so its state flags and deadline need no lock. The control value steers
 * both the writer and the runner: Stop lets queued audio drain, while Cancel and Fail drop it and
 * kill the engine. The work permit is released last, once the engine is gone.
 */
#include "asr_stream/runner.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/json_read.hpp"
#include "runtime/spawn.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace asr_stream {

namespace {

using nlohmann::json;
using runtime::Task;

bool has_unsigned(const json& o, const char* key) {
  auto it = o.find(key);
  // Negative and fractional numbers fail this test, so -5 or 1.5 is refused where a count or a
  // time is expected.
  return it != o.end() && it->is_number_unsigned();
}
bool has_string(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string();
}
bool has_number(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number();
}

RunnerItem item_of(RunnerItem::Kind kind) {
  RunnerItem item;
  item.kind = kind;
  return item;
}

// Every publication of the control value becomes one item for the runner.
Task<void> forward_control(runtime::WatchReceiver<SessionControl> control, runtime::UnboundedSender<RunnerItem> items) {
  for (;;) {
    const bool more = co_await control.changed();
    if (!more) co_return;
    // The item carries no value: the runner reads the current one when it gets there, so two quick
    // changes may both be handled as the later one.
    if (!items.send(item_of(RunnerItem::Kind::control))) co_return;
  }
}

// The runner's tick: one at once, then one per period of the clock.
Task<void> tick(std::shared_ptr<runtime::Clock> clock, runtime::UnboundedSender<RunnerItem> items) {
  for (;;) {
    // A refused send is this loop's way out; it comes once the runner has closed its queue.
    if (!items.send(item_of(RunnerItem::Kind::tick))) co_return;
    co_await clock->sleep_for(kTickPeriod);
  }
}

// Every publication of the control value (and the end of the watch) nudges the writer out of
// its wait on the audio queue.
Task<void> nudge_on_control(runtime::WatchReceiver<SessionControl> control, std::function<void()> nudge) {
  for (;;) {
    const bool more = co_await control.changed();
    // Nudges before looking at `more`, so that the writer also wakes when the watch ends and can
    // see that it is closed.
    nudge();
    if (!more) co_return;
  }
}

// Writes `data` whole to the non-blocking pipe: straight away while the pipe takes it, waiting
// for room only when it is full. A write that accepts no byte is an error.
Task<runtime::Result<void>> write_whole(Pipe& pipe, std::string_view data) {
  while (!data.empty()) {
    // The pipe must already be non-blocking, or a full pipe would hold up a pool thread here. A
    // short write is normal: if 1000 of 3200 bytes are taken, the loop goes on with the remaining
    // 2200.
    const ssize_t n = ::write(pipe.native_handle(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) co_return runtime::fail("the engine's input took no byte");
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return runtime::fail(std::system_category().message(err));
    boost::system::error_code ec;
    co_await pipe.async_wait(Pipe::wait_write, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return runtime::fail(ec.message());
  }
  co_return runtime::Result<void>{};
}

// Aborts a helper task when its owner ends, however it ends.
struct AbortOnExit {
  // Only a reference is held, so the handle must be declared before this guard and outlive it.
  const runtime::JoinHandle<void>& task;
  ~AbortOnExit() { task.abort(); }
};

Task<void> kill_engine(runtime::process::Child& child) {
  // The signal goes to the whole process group, so that processes the engine started in it end as
  // well. The wait then collects the exit; an exception from it is swallowed because the callers
  // still have an event to send.
  child.kill_group(SIGKILL);
  try {
    (void)co_await child.wait();
  } catch (...) {
  }
}

// Handles one complete output line (the line feed still on it); false when the runner is gone.
bool deliver_line(std::string_view line, const runtime::UnboundedSender<RunnerItem>& items) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  RunnerItem item;
  auto parsed = runtime::json::parse_value(line);
  if (!parsed) {
    // A line that doesn't parse and one that parses but breaks the protocol take the same path:
    // the runner kills the engine and reports invalid_cli_event with this text.
    item.kind = RunnerItem::Kind::reader_error;
    item.error = "CLI emitted malformed JSONL";
  } else if (!valid_cli_event(*parsed)) {
    item.kind = RunnerItem::Kind::reader_error;
    item.error = "CLI emitted an invalid protocol-v1 event";
  } else {
    item.kind = RunnerItem::Kind::event;
    item.event = std::move(*parsed);
  }
  return items.send(std::move(item));
}

void send_reader_error(const runtime::UnboundedSender<RunnerItem>& items, std::string text) {
  RunnerItem item;
  item.kind = RunnerItem::Kind::reader_error;
  item.error = std::move(text);
  (void)items.send(std::move(item));
}

}  // namespace

bool valid_cli_event(const json& value) {
  // Fields beyond the required ones are let through, but an unknown type is refused. The runner
  // relies on this check when it reads "type" as a string without testing it again.
  if (!value.is_object()) return false;
  auto protocol = value.find("protocol");
  if (protocol == value.end() || !protocol->is_number_unsigned() || protocol->get<std::uint64_t>() != kLiveProtocol)
    return false;
  auto type_it = value.find("type");
  if (type_it == value.end() || !type_it->is_string()) return false;
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "ready") {
    auto rate = value.find("sampleRate");
    auto format = value.find("inputFormat");
    // The engine has to confirm the very rate and format it was started with; otherwise the audio
    // would be misread.
    return rate != value.end() && rate->is_number_unsigned() && rate->get<std::uint64_t>() == kSampleRate &&
           format != value.end() && format->is_string() && format->get_ref<const std::string&>() == kInputFormat;
  }
  if (type == "stats")
    return has_number(value, "decodeLatencyMs") && has_unsigned(value, "audioMs") &&
           has_unsigned(value, "queuedAudioMs");
  if (type == "partial" || type == "commit")
    return has_string(value, "utteranceId") && has_unsigned(value, "revision") && has_string(value, "text") &&
           has_unsigned(value, "startMs") && has_unsigned(value, "endMs");
  if (type == "final") return has_string(value, "reason");
  if (type == "error") return has_string(value, "code") && has_string(value, "message");
  return false;
}

Task<runtime::Result<void>> write_audio(Pipe stdin_pipe, AudioReceiver audio, SharedCounter queued_bytes,
                                        runtime::WatchReceiver<SessionControl> control) {
  const runtime::Executor ex = co_await boost::asio::this_coro::executor;
  // One wait per empty queue: a frame, the queue's end or a control change (through the nudge)
  // ends it, and nothing is spawned per frame.
  auto nudger = runtime::spawn(ex, nudge_on_control(control, audio.nudger()));
  const AbortOnExit stop_nudger{nudger};
  boost::system::error_code ignored;
  // write_whole calls ::write directly and depends on this mode to get EAGAIN from a full pipe.
  stdin_pipe.non_blocking(true, ignored);

  runtime::Result<void> result;
  bool drain = false;
  for (;;) {
    // The control value first when both are ready.
    const SessionControl current = control.borrow();
    if (!current.is<SessionControl::Running>()) {
      // Only Stop asks for the queued audio to be written out; on Cancel or Fail it is thrown away
      // below.
      drain = current.is<SessionControl::Stop>();
      break;
    }
    if (control.is_closed()) break;
    std::optional<std::string> frame = audio.try_recv();
    if (!frame) {
      if (audio.ended()) break;
      // A control change that falls between the borrow above and this wait isn't lost: the nudge
      // stays set in the queue and makes the wait return at once.
      co_await audio.wait();
      continue;
    }
    // Taken off before the write, so the counter covers only what is still in the queue, not the
    // frame now going into the pipe.
    queued_bytes->fetch_sub(frame->size());
    result = co_await write_whole(stdin_pipe, *frame);
    if (!result) break;
  }

  if (drain) {
    // Closing first makes the rest finite: with sends still accepted, a steady stream of frames
    // could keep the drain going.
    audio.close();  // later frames are refused as closed
    while (result) {
      std::optional<std::string> next = audio.try_recv();
      if (!next) break;
      queued_bytes->fetch_sub(next->size());
      result = co_await write_whole(stdin_pipe, *next);
    }
  }
  audio.close();
  (void)audio.discard();
  stdin_pipe.close(ignored);  // the engine sees the end of its input
  co_return result;
}

Task<void> read_stdout(Pipe stdout_pipe, runtime::UnboundedSender<RunnerItem> items) {
  std::array<char, kReadBufferBytes> buffer;
  std::string line;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stdout_pipe.async_read_some(boost::asio::buffer(buffer),
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // At the end of the output, a last line without a line feed still counts as an event. An
    // aborted read, by contrast, delivers nothing.
    if (ec == boost::asio::error::eof || (!ec && n == 0)) {
      if (!line.empty()) (void)deliver_line(line, items);
      co_return;
    }
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (ec) {
      send_reader_error(items, "could not read CLI stdout: " + ec.message());
      co_return;
    }
    std::size_t pos = 0;
    while (pos < n) {
      const char* start = buffer.data() + pos;
      const void* feed = std::memchr(start, '\n', n - pos);
      // The line feed is counted in. From "ab\ncd" the first pass takes 3 bytes and delivers a
      // line; the second takes "cd", which waits in `line` for the next read.
      const std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : n - pos;
      // Checked before the append, so an engine that never sends a line feed can't make `line`
      // grow past the limit.
      if (line.size() + take > kMaxLineBytes) {
        send_reader_error(items, "CLI JSONL event exceeded 64 KiB");
        co_return;
      }
      line.append(start, take);
      pos += take;
      if (feed) {
        if (!deliver_line(line, items)) co_return;
        line.clear();
      }
    }
  }
}

Task<void> retain_stderr(Pipe stderr_pipe, std::shared_ptr<StderrTail> tail) {
  std::array<char, kStderrReadBytes> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stderr_pipe.async_read_some(boost::asio::buffer(buffer),
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Reading goes on until the pipe ends even though little is kept: an engine whose error pipe
    // filled up would block on its next write.
    if (ec || n == 0) co_return;
    std::lock_guard lock(tail->mu);
    tail->bytes.append(buffer.data(), n);
    // Cuts from the front by bytes, so the newest output stays and the first character may be
    // split. The lock is let go before the next read suspends.
    if (tail->bytes.size() > kStderrTailBytes) tail->bytes.erase(0, tail->bytes.size() - kStderrTailBytes);
  }
}

Task<void> run_session(std::string session_id, runtime::process::Child child, Pipe stdin_pipe, Pipe stdout_pipe,
                       Pipe stderr_pipe, AudioReceiver audio, SharedCounter queued_bytes,
                       runtime::WatchSender<SessionControl> control,
                       runtime::WatchReceiver<SessionControl> control_watch, SharedCounter last_audio_ms,
                       OutboundSender outbound, work_gate::WorkPermit permit, std::shared_ptr<runtime::Clock> clock) {
  const runtime::Executor ex = co_await boost::asio::this_coro::executor;
  auto tail = std::make_shared<StderrTail>();
  auto writer = runtime::spawn(ex,
                               write_audio(std::move(stdin_pipe), std::move(audio), queued_bytes, control.subscribe()));
  std::optional<runtime::UnboundedSender<RunnerItem>> items_tx;
  auto [tx, items] = runtime::unbounded_queue<RunnerItem>();
  items_tx.emplace(std::move(tx));
  auto reader = runtime::spawn(ex, read_stdout(std::move(stdout_pipe), *items_tx));
  auto keeper = runtime::spawn(ex, retain_stderr(std::move(stderr_pipe), tail));
  auto watcher = runtime::spawn(ex, forward_control(std::move(control_watch), *items_tx));
  auto ticker = runtime::spawn(ex, tick(clock, *items_tx));
  // The runner keeps no sender for itself, so the queue can end once the helpers have dropped
  // theirs.
  items_tx.reset();

  const runtime::SteadyTime started = clock->steady_now();
  bool ready = false;
  bool terminal = false;
  std::optional<runtime::SteadyTime> deadline;
  auto node_event = [&](json event) { send_event(outbound, session_id, std::move(event)); };

  for (;;) {
    std::optional<RunnerItem> item = co_await items.recv();
    if (!item) break;
    if (item->kind == RunnerItem::Kind::control) {
      const SessionControl current = control.current();
      if (current.is<SessionControl::Stop>()) {
        // A deadline that is already set stands, so repeating Stop doesn't give the engine more
        // time.
        if (!deadline) deadline = runtime::saturating_add(clock->steady_now(), runtime::Duration(kExitDeadline));
        continue;
      }
      if (current.is<SessionControl::Cancel>()) {
        // The engine is killed and waited for before the closing event goes out, so the relay
        // hears of the end only after that.
        co_await kill_engine(child);
        node_event(json{{"protocol", std::uint64_t{kLiveProtocol}}, {"reason", "cancelled"}, {"type", "final"}});
        terminal = true;
        break;
      }
      if (const auto* fail = std::get_if<SessionControl::Fail>(&current.value)) {
        co_await kill_engine(child);
        node_event(error_event(fail->code, fail->message));
        terminal = true;
        break;
      }
      continue;
    }
    if (item->kind == RunnerItem::Kind::reader_error) {
      co_await kill_engine(child);
      node_event(error_event("invalid_cli_event", item->error));
      terminal = true;
      break;
    }
    if (item->kind == RunnerItem::Kind::event) {
      // Output that follows a final or error event is not passed on.
      if (terminal) continue;
      // Copied, because the event is moved away before the type is tested a second time.
      const std::string type = item->event["type"].get<std::string>();
      if (type == "ready") {
        ready = true;
        // Idle time counts from here, so a slow engine start isn't charged to the relay as missing
        // audio.
        last_audio_ms->store(now_ms(*clock));
      }
      send_event(outbound, session_id, std::move(item->event));
      if (type == "final" || type == "error") {
        terminal = true;
        // Replaces any deadline set by Stop: after its closing event the engine gets a full new
        // period in which to exit.
        deadline = runtime::saturating_add(clock->steady_now(), runtime::Duration(kExitDeadline));
      }
      continue;
    }

    // A tick.
    if (auto status = child.try_wait()) {
      // After a closing event an exit is expected and needs no report. Before one, any exit is a
      // failure, even with status zero.
      if (terminal) break;
      std::string text;
      {
        std::lock_guard lock(tail->mu);
        // The tail may begin in the middle of a character, hence the lossy conversion before it
        // goes into a JSON string.
        text = runtime::text::trimmed(runtime::utf8::lossy(tail->bytes));
      }
      std::string message = "vesk.run exited with " + status->text();
      if (!text.empty()) message += ": " + text;
      node_event(error_event("subprocess_failed", message));
      break;
    }
    const runtime::SteadyTime now = clock->steady_now();
    // Only the exit is awaited now. An engine that overstays is killed without another event, as
    // the relay already has its closing one.
    if (terminal) {
      if (deadline && now >= *deadline) {
        co_await kill_engine(child);
        break;
      }
      continue;
    }
    // While a stop is under way, the idle and session limits below are skipped, since no more
    // audio is expected.
    if (deadline) {
      if (now >= *deadline) {
        co_await kill_engine(child);
        node_event(error_event("stop_timeout", "vesk.run did not finish within 15 seconds"));
        terminal = true;
        break;
      }
      continue;
    }
    if (ready) {
      const std::uint64_t wall = now_ms(*clock);
      const std::uint64_t last = last_audio_ms->load();
      // The wall clock can be set back: with last at 5000 and wall at 4000 the idle time is 0,
      // where plain unsigned subtraction would give a huge value and end the session.
      if ((wall > last ? wall - last : 0) >= kIdleLimitMs) {
        // Goes through the control value instead of ending the loop here, so the writer stops too;
        // the kill and the error event follow when the control item arrives.
        control.send(SessionControl{SessionControl::Fail{"idle_timeout", "no audio received for 30 seconds"}});
        continue;
      }
    }
    // Measured on the steady clock from the start of the runner, so time spent before "ready"
    // counts and changes to the wall clock don't matter.
    if (now - started >= runtime::Duration(kSessionLimit)) {
      control.send(SessionControl{SessionControl::Stop{}});
      // Set here already, so the Stop item that this send brings back finds a deadline and leaves
      // it alone.
      deadline = runtime::saturating_add(now, runtime::Duration(kExitDeadline));
    }
  }

  // Clean-up.
  if (!terminal) co_await kill_engine(child);
  // The engine's exit is awaited before the permit goes back below; otherwise the next job could
  // start beside an engine that is still running.
  try {
    (void)co_await child.wait();
  } catch (...) {
  }
  writer.abort();
  reader.abort();
  keeper.abort();
  watcher.abort();
  ticker.abort();
  // Closed after the aborts, so a helper that still gets to send is refused and ends.
  items.close();
  { auto released = std::move(permit); }  // the gate is free again
  { auto released = std::move(outbound); }
}

}  // namespace asr_stream
