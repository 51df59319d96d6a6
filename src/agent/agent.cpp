#include "agent/agent.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "agent/availability.hpp"
#include "agent/dispatch.hpp"
#include "agent/inventory.hpp"
#include "runtime/json_read.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/text.hpp"

namespace agent {

namespace {

constexpr std::string_view kAgentVersion = "0.2.3";
constexpr std::string_view kAuthRequired = "auth_required:";
constexpr auto kReconnectDelay = std::chrono::seconds(3);

// A stop signal whose sender is gone counts as "stop", so that no loop spins on a closed signal.
bool stop_requested(const StopReceiver& stop) { return stop.is_closed() || stop.borrow(); }

// Waits `d` on the clock; returns early once the stop signal changes or its sender goes.
runtime::Task<void> wait_or_stop(std::shared_ptr<runtime::Clock> clock, StopReceiver& stop, runtime::Duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stop_requested(stop)) co_return;
  auto sleep = clock->sleep_for(d);
  auto changed = stop.changed();
  co_await (std::move(sleep) || std::move(changed));
}

// One item for the read loop: a frame (or the reader's end), or the stop signal turning true.
struct ReadEvent {
  bool stop = false;
  runtime::Result<std::optional<Frame>> frame;
};
using EventSender = runtime::BoundedSender<ReadEvent>;

runtime::Task<void> pump_frames(runtime::websocket::Reader reader, EventSender events) {
  for (;;) {
    auto frame = co_await reader.read();
    const bool last = !frame || !*frame || (*frame)->kind == runtime::websocket::FrameKind::close;
    ReadEvent event{false, std::move(frame)};
    const bool sent = co_await events.send(std::move(event));
    if (!sent || last) co_return;
  }
}

runtime::Task<void> watch_stop(StopReceiver stop, EventSender events) {
  while (!stop_requested(stop)) {
    const bool more = co_await stop.changed();
    if (!more) break;
  }
  ReadEvent event{true, std::optional<Frame>()};
  co_await events.send(std::move(event));
}

// Frames and the stop signal reach the loop through one queue, in the order they happened, so
// neither can starve the other and a frame is never lost to a race between the two waits.
runtime::Task<runtime::Result<void>> read_loop(const ConnectionContext& ctx, runtime::websocket::Reader reader,
                                               StopReceiver& stop) {
  if (stop_requested(stop)) co_return runtime::Result<void>{};
  auto ex = co_await boost::asio::this_coro::executor;
  auto [events_tx, events_rx] = runtime::bounded_queue<ReadEvent>(1);
  auto frames = runtime::spawn(ex, pump_frames(std::move(reader), events_tx));
  auto stopper = runtime::spawn(ex, watch_stop(stop, events_tx));
  { auto drop = std::move(events_tx); }

  runtime::Result<void> result;
  for (;;) {
    auto event = co_await events_rx.recv();
    if (!event || event->stop) break;
    auto& frame = event->frame;
    if (!frame) {
      result = runtime::fail(frame.error());
      break;
    }
    if (!*frame || (*frame)->kind == runtime::websocket::FrameKind::close) break;
    Frame& f = **frame;
    if (f.kind == runtime::websocket::FrameKind::binary) {
      (void)co_await ctx.live->feed_binary(std::move(f.data));  // what it reports is dropped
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
  frames.abort();
  stopper.abort();
  events_rx.close();
  try {
    co_await frames.join();
  } catch (...) {
  }
  try {
    co_await stopper.join();
  } catch (...) {
  }
  co_return result;
}

runtime::Task<void> join_quietly(runtime::JoinHandle<void> handle) {
  try {
    co_await handle.join();
  } catch (...) {
  }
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

std::string session_rejected_text(const AppHandle& app) {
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

// Bytes taken off the outbound queue and not yet written.
struct Backlog {
  std::atomic<std::size_t> bytes{0};
};

runtime::Task<void> until_true(runtime::WatchReceiver<bool> flag) {
  while (!flag.borrow()) {
    const bool more = co_await flag.changed();
    if (!more) break;
  }
}

// Takes frames off the producers' queue as they come, so that their bytes are counted while the
// socket is slow; more than `max_bytes` waiting closes the connection. Ends with the queue, or
// once the sending side has ended.
runtime::Task<void> drain_outbound(OutboundReceiver* queue, runtime::UnboundedSender<Frame> local,
                                   std::shared_ptr<Backlog> backlog, runtime::websocket::Writer writer,
                                   std::size_t max_bytes, runtime::WatchReceiver<bool> sending_ended) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    std::optional<Frame> frame = queue->try_recv();
    if (!frame) {
      auto next = queue->recv();
      auto ended = until_true(sending_ended);
      auto first = co_await (std::move(next) || std::move(ended));
      if (first.index() == 1) break;
      frame = std::move(std::get<0>(first));
    }
    if (!frame) break;
    const std::size_t size = frame->data.size();
    const std::size_t waiting = backlog->bytes.fetch_add(size) + size;
    if (waiting > max_bytes) {
      // The reader ends too: the connection is lost and made again.
      writer.close("outbound queue exceeds " + std::to_string(max_bytes) + " bytes");
      break;
    }
    if (!local.send(std::move(*frame))) break;
  }
  queue->close();  // later sends fail in their producers
}

runtime::Task<void> send_backlog(runtime::websocket::Writer writer, OutboundReceiver local,
                                 std::shared_ptr<Backlog> backlog, std::shared_ptr<runtime::WatchSender<bool>> ended) {
  for (;;) {
    // A frame already queued is taken without suspending; each is still written on its own.
    std::optional<Frame> frame = local.try_recv();
    if (!frame) frame = co_await local.recv();
    if (!frame) break;
    const std::size_t size = frame->data.size();
    auto sent = co_await writer.send(std::move(*frame));
    backlog->bytes.fetch_sub(size);
    if (!sent) {
      writer.close(sent.error().message());  // the reader ends too: the connection is made again
      break;
    }
  }
  local.close();
  ended->send(true);
}

}  // namespace

runtime::Task<void> write_outbound(runtime::websocket::Writer writer, OutboundReceiver queue,
                                   std::size_t max_queued_bytes) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto backlog = std::make_shared<Backlog>();
  auto ended = std::make_shared<runtime::WatchSender<bool>>(false);
  auto [local_tx, local_rx] = runtime::unbounded_queue<Frame>();
  auto draining = drain_outbound(&queue, std::move(local_tx), backlog, writer, max_queued_bytes, ended->subscribe());
  auto sending = send_backlog(writer, std::move(local_rx), backlog, ended);
  co_await (std::move(draining) && std::move(sending));
  queue.close();
}

runtime::Task<void> handle_message_task(ConnectionContext ctx, std::string text) {
  auto handled = co_await handle_server_message(ctx, text);
  if (!handled) emit_log(ctx.app, "error", handled.error().message());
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
// and the socket and waits for the writer to end.
runtime::Task<void> finish_writer(runtime::JoinHandle<void> writer, runtime::websocket::Writer socket,
                                  std::function<void()> close_queue, std::chrono::milliseconds limit) {
  auto flushed = co_await runtime::with_timeout(limit, join_quietly(writer));
  if (!flushed) {
    close_queue();
    socket.close();
    co_await join_quietly(writer);
  }
}

}  // namespace

runtime::Task<runtime::Result<void>> connect_and_serve(const AppHandle& app, const NodeConfig& config,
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
    if (connected.error().http_status == 401u) co_return runtime::fail(session_rejected_text(app));
    co_return runtime::fail(connected.error().error);
  }

  auto [outbound, queue] = runtime::unbounded_queue<Frame>();
  std::optional<OutboundSender> own_sender(std::move(outbound));

  Inventory inventory = co_await inventory_of(app, config.models);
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

  auto ex = co_await boost::asio::this_coro::executor;
  // The writer runs on the socket's own executor, so each send goes straight to the socket.
  auto socket_ex = connected->writer.executor();
  runtime::websocket::Writer socket = connected->writer;
  auto writer = runtime::spawn(socket_ex, write_outbound(std::move(connected->writer), std::move(queue),
                                                         config.limits.outbound_bytes));
  auto pings = runtime::spawn(ex, send_pings(*own_sender, app.clock, app.machine));
  auto watcher = runtime::spawn(ex, watch_work_gate(std::move(updates), *own_sender));

  // The per-message tasks and the job tasks they start. Graph jobs and model plans take their
  // tokens from the group's (through their registries); the jobs of the common frame don't.
  runtime::TaskGroup tasks;
  std::optional<ConnectionContext> ctx(ConnectionContext{config.models, app, *own_sender,
                                                         CancelRegistry("graph job", tasks.source()),
                                                         CancelRegistry("model plan", tasks.source()), gate,
                                                         std::make_shared<asr_stream::LiveAsrSessions>(gate, *own_sender, app.clock),
                                                         CancelRegistry("tool run"), tasks});
  auto result = co_await read_loop(*ctx, std::move(connected->reader), stop);

  // Teardown: cancel the jobs of this connection, stop its tasks, let go of every sender this
  // connection holds and wait until the writer has sent what is left.
  // Cancelling the group ends its graph jobs and model plans (their pulls, workers and transfers)
  // and those a task still in flight registers from now on. The jobs of the common frame don't
  // look at it: they run to their end and their last messages still go out.
  ctx->graph_jobs.cancel_all();
  ctx->model_plans.cancel_all();
  tasks.cancel();
  co_await ctx->live->cancel_all();
  pings.abort();
  watcher.abort();
  co_await join_quietly(pings);
  co_await join_quietly(watcher);
  ctx.reset();
  // Jobs still running hold copies of the sender and their last messages still go out; one that
  // waits for the gate could hold the queue open for ever, so the flush limit closes it.
  auto close_queue = own_sender->closer();
  own_sender.reset();
  const auto flush_deadline = std::chrono::steady_clock::now() + config.limits.flush;
  co_await finish_writer(std::move(writer), std::move(socket), std::move(close_queue), config.limits.flush);
  // Once the writer has drained the queue every task has let go of its sender, so the group is
  // empty or about to be. What still runs after a failed send or the flush limit (a job waiting
  // for the gate) goes on alone within the same limit: its later sends fail.
  const auto left = std::max(std::chrono::steady_clock::duration::zero(), flush_deadline - std::chrono::steady_clock::now());
  auto real_clock = runtime::system_clock();
  const bool joined = co_await tasks.join_for(*real_clock, left);
  (void)joined;
  co_return result;
}

runtime::Task<void> run_agent(AppHandle app, NodeConfig config, StopReceiver stop, work_gate::DeviceWorkGate gate) {
  const std::string device_id = effective_device_id(config);
  while (!stop_requested(stop)) {
    emit_status(app, false, true, "connecting");
    auto attempt = co_await connect_and_serve(app, config, gate, device_id, stop);
    if (!attempt) {
      const std::string& text = attempt.error().message();
      if (auto reason = refusal_reason(text)) {
        std::error_code ignored;
        std::filesystem::remove(config.token_path, ignored);
        emit_status(app, false, false, *reason, true);
        emit_log(app, "error", *reason);
        break;
      }
      emit_log(app, "error", "connection ended: " + text);
    }
    if (stop_requested(stop)) break;
    emit_status(app, false, true, "reconnecting in 3s");
    co_await wait_or_stop(app.clock, stop, kReconnectDelay);
  }
  emit_status(app, false, false, "stopped");
}

}  // namespace agent
