#include "agent/agent.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "agent/availability.hpp"
#include "agent/dispatch.hpp"
#include "agent/inventory.hpp"
#include "core/version.hpp"
#include "runtime/json_read.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/text.hpp"

namespace agent {

namespace {

constexpr std::string_view kAgentVersion = core::kVersion;
constexpr std::string_view kAuthRequired = "auth_required:";
constexpr auto kReconnectDelay = std::chrono::seconds(3);

using runtime::stop_requested;

// Waits `d` on the clock; returns early once the stop signal changes or its sender goes.
runtime::Task<void> wait_or_stop(std::shared_ptr<runtime::Clock> clock, StopReceiver& stop, runtime::Duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stop_requested(stop)) co_return;
  auto sleep = clock->sleep_for(d);
  auto changed = stop.changed();
  co_await (std::move(sleep) || std::move(changed));
}

runtime::Task<void> watch_stop(StopReceiver stop, runtime::websocket::Reader reader) {
  while (!stop_requested(stop)) {
    const bool more = co_await stop.changed();
    if (!more) break;
  }
  reader.interrupt();
}

// Runs on the connection's strand, beside the writer. Frames and the stop signal come through the
// reader in the order they happened, so neither can starve the other and a frame is never lost to
// a race between the two waits. Binary frames that arrive while the loop waits go to the live
// sessions where the reader reads them; the others come here in arrival order.
runtime::Task<runtime::Result<void>> read_loop(const ConnectionContext& ctx, runtime::websocket::Reader reader,
                                               StopReceiver& stop, runtime::Executor ex) {
  if (stop_requested(stop)) co_return runtime::Result<void>{};
  std::shared_ptr<asr_stream::LiveAsrSessions> live = ctx.live;
  std::function<void(std::string_view)> sink = [live](std::string_view frame) { live->accept_binary_view(frame); };
  reader.set_binary_sink(std::move(sink));
  // However the loop ends: the sink holds the live sessions, and with them a sender of the queue.
  struct DropSink {
    runtime::websocket::Reader& reader;
    ~DropSink() { reader.set_binary_sink({}); }
  } drop_sink{reader};
  StopReceiver stop_copy = stop;
  runtime::websocket::Reader reader_copy = reader;
  runtime::Task<void> watching = watch_stop(std::move(stop_copy), std::move(reader_copy));
  auto stopper = runtime::spawn(ex, std::move(watching));

  runtime::Result<void> result;
  for (;;) {
    auto next = co_await reader.next();
    if (next.interrupted) {
      if (stop_requested(stop)) break;
      continue;
    }
    auto& frame = next.frame;
    if (!frame) {
      result = runtime::fail(frame.error());
      break;
    }
    if (!*frame || (*frame)->kind == runtime::websocket::FrameKind::close) break;
    Frame& f = **frame;
    if (f.kind == runtime::websocket::FrameKind::binary) {
      ctx.live->accept_binary(std::move(f.data));  // what it reports is dropped
    } else {
      // Decoded once, here; live-transcription control is handled before the next frame.
      auto decoded = protocol::decode_server_message(f.data);
      if (!decoded) {
        emit_log(ctx.app, "error", decoded.error().message());
      } else if (is_live_asr_control(*decoded)) {
        auto handling = handle_server_message(ctx, std::move(*decoded));
        auto handled = co_await std::move(handling);
        if (!handled) emit_log(ctx.app, "error", handled.error().message());
      } else {
        ctx.tasks.spawn(ex, handle_message_task(ctx, std::move(*decoded)));
      }
    }
  }
  stopper.abort();
  try {
    co_await stopper.join();
  } catch (...) {
  }
  co_return result;
}

// Waits for a task that borrows from the caller until it has ended, even when the caller is
// cancelled meanwhile (the cancellation is passed on to it).
template <class T>
runtime::Task<T> join_to_end(runtime::JoinHandle<T> handle) {
  for (;;) {
    try {
      co_await handle.wait();
      break;
    } catch (const boost::system::system_error&) {
      handle.abort();
    }
  }
  co_return co_await handle.join();
}

}  // namespace

std::string effective_device_id(const NodeConfig& config) {
  if (!runtime::text::trim(config.device_id).empty()) return config.device_id;
  return "node-" + host_name().value_or("unknown");
}

std::optional<std::string> refusal_reason(std::string_view error_text) {
  if (!error_text.starts_with(kAuthRequired)) return std::nullopt;
  std::string reason = runtime::text::trimmed(error_text.substr(kAuthRequired.size()));
  if (reason.empty()) return std::nullopt;
  return reason;
}

std::optional<std::string> refusal_reason(const runtime::Error& error) {
  if (!error.is(runtime::ErrorKind::auth_required)) return std::nullopt;
  return refusal_reason(error.message());
}

std::string session_rejected_text(const AgentServices& app) {
  return "auth_required: saved session was rejected; sign in with " + app.account.domain + " again";
}

bool is_live_asr_control(std::string_view text) {
  // The depth-limited reader: every relay frame passes here before its own decoder.
  auto parsed = runtime::json::parse_value(text);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& value = *parsed;
  auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  return type == "asr_stream_start" || type == "asr_stream_stop" || type == "asr_stream_cancel";
}

namespace {

// Bytes queued and not yet written.
struct Backlog {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> exceeded{false};
};

}  // namespace

runtime::Task<void> write_outbound(runtime::websocket::Writer writer, OutboundReceiver queue,
                                   std::size_t max_queued_bytes) {
  // Counted as the producers queue them, so that a slow socket is noticed while a write waits.
  auto backlog = std::make_shared<Backlog>();
  queue.on_push([backlog, drop = writer.dropper(), max_queued_bytes](const Frame& frame) {
    const std::size_t waiting = backlog->bytes.fetch_add(frame.data.size()) + frame.data.size();
    // The reader ends too: the connection is lost and made again.
    if (waiting > max_queued_bytes && !backlog->exceeded.exchange(true))
      drop("outbound queue exceeds " + std::to_string(max_queued_bytes) + " bytes");
  });
  std::deque<Frame> batch;
  // Once the connection is lost (a failed write or the cap), what producers still queue is taken
  // and dropped: a running job's last message is queued without error, and the queue ends with
  // its last sender or when the teardown's flush limit closes it.
  bool lost = false;
  for (;;) {
    // Every frame queued so far goes out in one pass; the queue is waited on only when empty.
    if (!queue.take_all(batch)) {
      std::optional<Frame> first = co_await queue.recv();
      if (!first) break;
      batch.push_back(std::move(*first));
      queue.take_all(batch);
    }
    if (backlog->exceeded.load()) lost = true;
    std::size_t bytes = 0;
    for (const auto& frame : batch) bytes += frame.data.size();
    if (!lost) {
      auto sent = co_await writer.send_all(batch);
      if (!sent) {
        writer.close(sent.error().message());  // the reader ends too: the connection is made again
        lost = true;
      }
    }
    batch.clear();
    backlog->bytes.fetch_sub(bytes);
  }
  queue.on_push({});
  queue.close();  // later sends fail in their producers
}

runtime::Task<void> handle_message_task(ConnectionContext ctx, protocol::ServerMessage message) {
  auto handling = handle_server_message(ctx, std::move(message));
  auto handled = co_await std::move(handling);
  if (!handled) emit_log(ctx.app, "error", handled.error().message());
}


namespace {

runtime::Task<void> until_stop(StopReceiver stop) {
  while (!stop_requested(stop)) {
    const bool more = co_await stop.changed();
    if (!more) break;
  }
}

runtime::Task<void> cancel_on_stop(StopReceiver stop, runtime::CancelSource source) {
  co_await until_stop(std::move(stop));
  source.cancel();
}

// Ends a connection attempt: on stop, or when the upgrade takes longer than `limit`.
runtime::Task<std::string> stop_or_time_limit(StopReceiver stop, std::shared_ptr<runtime::Clock> clock,
                                              std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto sleep = clock->sleep_for(limit);
  auto stopped = until_stop(std::move(stop));
  auto first = co_await (std::move(sleep) || std::move(stopped));
  if (first.index() == 1) co_return std::string("WebSocket connect aborted: the node is stopping");
  co_return "WebSocket connect failed: no answer to the upgrade within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// Waits for the writer to send what is left, at most `limit` (on the real clock: a relay that does
// not read, or a job that still waits for the gate, must not hold the stop), then closes the queue
// and the socket and waits for the writer to end. Once the writer has drained the queue every
// task has let go of its sender, so the group is empty or about to be; what still runs then (a
// job waiting for the gate) goes on alone within the same limit: its later sends fail.
runtime::Task<void> finish_connection(runtime::JoinHandle<void> writer, runtime::websocket::Writer socket,
                                      std::function<void()> close_queue, const runtime::TaskGroup& tasks,
                                      std::chrono::milliseconds limit) {
  const auto deadline = runtime::system_clock()->steady_now() + limit;
  auto flushed = co_await runtime::with_timeout(limit, join_quietly(writer));
  if (!flushed) {
    close_queue();
    socket.close();
    co_await join_quietly(writer);
  }
  auto real_clock = runtime::system_clock();
  const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - real_clock->steady_now());
  (void)co_await tasks.close(*real_clock, left);
}

}  // namespace

runtime::Task<runtime::Result<void>> connect_and_serve(const AgentServices& app, const NodeConfig& config,
                                                       const work_gate::DeviceWorkGate& gate,
                                                       const std::string& device_id, StopReceiver& stop) {
  auto session = co_await deviceauth::load_fresh(config.token_path, app.account);
  if (!session) co_return runtime::fail(session.error());

  runtime::websocket::ConnectOptions options;
  options.url = config.relay_url;
  options.headers.emplace_back("Authorization", "Bearer " + session->access_token);
  options.trust_pem = app.relay_trust_pem;
  options.write_stall_limit = config.limits.write_stall;
  options.abort_when = [stop, clock = app.clock, limit = config.limits.handshake]() {
    return stop_or_time_limit(stop, clock, limit);
  };
  auto connected = co_await runtime::websocket::connect(std::move(options));
  if (!connected) {
    if (connected.error().http_status == 401u)
      co_return runtime::fail(runtime::ErrorKind::auth_required, session_rejected_text(app));
    co_return runtime::fail(connected.error().error);
  }

  auto [outbound, queue] = runtime::unbounded_queue<Frame>();
  std::optional<OutboundSender> own_sender(std::move(outbound));

  // A stop ends the collection at once (the engine's runs are killed); the read loop then sees it.
  runtime::CancelSource stopping;
  auto ex = co_await boost::asio::this_coro::executor;
  auto stop_watch = runtime::spawn(ex, cancel_on_stop(stop, stopping));
  Inventory inventory = co_await inventory_of(app, config.models, stopping.token());
  stop_watch.abort();
  co_await join_quietly(std::move(stop_watch));
  // Subscribed before either look at the gate: a publication after the first look (a release
  // between the hello and the second look included) wakes the watcher, so the relay never keeps
  // an outdated "busy".
  auto updates = gate.subscribe();
  const work_gate::WorkGateState first = gate.current();
  protocol::AgentMessage::Auth auth{device_id,
                                    config.device_name,
                                    std::string(kAgentVersion),
                                    std::move(inventory.capabilities),
                                    std::move(inventory.system),
                                    std::move(inventory.runtime),
                                    std::move(inventory.capacity),
                                    hello_availability(first)};
  if (auto queued = queue_message(*own_sender, protocol::AgentMessage{std::move(auth)}); !queued)
    co_return runtime::fail(queued.error());
  if (app.after_hello_queued) app.after_hello_queued();
  const work_gate::WorkGateState second = gate.current();
  if (second.busy) {
    auto hello = hello_availability(second);
    protocol::AgentMessage::AvailabilityUpdate update{hello.status, hello.current_job_id, hello.source};
    if (auto queued = queue_message(*own_sender, protocol::AgentMessage{std::move(update)}); !queued)
      co_return runtime::fail(queued.error());
  }

  // The writer and the read loop run on the connection's own strand, so frames go to and come from
  // the socket without a thread switch.
  const auto strand = connected->writer.strand();
  runtime::websocket::Writer socket = connected->writer;
  auto writer = runtime::spawn_on_strand(strand, write_outbound(std::move(connected->writer), std::move(queue),
                                                                config.limits.outbound_bytes));
  // The pings and the gate watcher are stopped where they wait; they outlive the jobs' cancel, so
  // a permit the live sessions give back at the end is still announced.
  runtime::TaskGroup background;
  background.spawn_stoppable(ex, send_pings(*own_sender, app.clock, app.machine));
  background.spawn_stoppable(ex, watch_work_gate(std::move(updates), *own_sender));

  // The per-message tasks and the job tasks they start. Graph jobs and model plans take their
  // tokens from the group's (through their registries); the jobs of the common frame don't.
  runtime::TaskGroup tasks;
  std::optional<ConnectionContext> ctx(
      ConnectionContext{config.models, app, *own_sender, CancelRegistry("graph job", tasks.source()),
                        CancelRegistry("model plan", tasks.source()), gate,
                        std::make_shared<asr_stream::LiveAsrSessions>(gate, *own_sender, app.clock, app.engine),
                        tasks.handle()});
  auto reading = runtime::spawn_on_strand(strand, read_loop(*ctx, std::move(connected->reader), stop, ex));
  auto result = co_await join_to_end(std::move(reading));

  // Teardown. Cancelling the group ends its graph jobs and model plans (their pulls, workers and
  // transfers) and those a task still in flight registers from now on. The jobs of the common
  // frame don't look at it: they run to their end and their last messages still go out.
  tasks.cancel();
  co_await ctx->live->cancel_all();
  co_await background.close();
  ctx.reset();
  // Jobs still running hold copies of the sender; one that waits for the gate could hold the
  // queue open for ever, so the flush limit closes it.
  auto close_queue = own_sender->closer();
  own_sender.reset();
  co_await finish_connection(std::move(writer), std::move(socket), std::move(close_queue), tasks, config.limits.flush);
  co_return result;
}

runtime::Task<void> run_agent(AgentServices app, NodeConfig config, StopReceiver stop, work_gate::DeviceWorkGate gate) {
  const std::string device_id = effective_device_id(config);
  while (!stop_requested(stop)) {
    emit_status(app, false, true, "connecting");
    auto attempt = co_await connect_and_serve(app, config, gate, device_id, stop);
    if (!attempt) {
      const std::string& text = attempt.error().message();
      if (auto reason = refusal_reason(attempt.error())) {
        std::error_code ignored;
        std::filesystem::remove(config.token_path, ignored);
        emit_status(app, false, false, *reason, true);
        emit_log(app, "error", *reason);
        break;
      }
      // A stop ends the attempt where it stands (the upgrade, say); that is no failure to report.
      if (!stop_requested(stop)) emit_log(app, "error", "connection ended: " + text);
    }
    if (stop_requested(stop)) break;
    emit_status(app, false, true, "reconnecting in 3s");
    co_await wait_or_stop(app.clock, stop, kReconnectDelay);
  }
  emit_status(app, false, false, "stopped");
}

}  // namespace agent
