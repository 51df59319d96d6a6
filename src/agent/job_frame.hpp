// The shape every relay job shares: the work gate, "started", the work, its one final message,
// then the gate goes back; and the forwarder that turns a job's progress channel into relay
// messages while the work runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/session.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"

namespace agent {

// The one message a job's work ends with, and whether it is the success message.
struct JobOutcome {
  protocol::AgentMessage message;
  bool success = false;
  // Let go once the message is queued (a generation job's work folder is removed then).
  std::shared_ptr<void> cleanup;
};

// How one job enters and leaves its frame.
struct JobStart {
  // The holder the gate names while the job runs.
  std::string label;
  // The "node:job" event emitted once the permit is held.
  nlohmann::json started;
  // Whether "done" or "failed" follows the final message (the kinds whose cancel stops nothing).
  bool report_end = false;
  // Once cancelled, a job still waiting for the gate is dropped: no event, no message.
  runtime::CancelToken abandon;
  // Runs right before the final message is queued, and when the job is dropped (the registry
  // entry of a cancellable job goes then).
  std::function<void()> on_end;
};

// Runs `work` while holding the gate. The final message is queued even after the connection is
// lost (the queue then takes it and drops it) and, once the teardown's flush limit has closed the
// queue, the end is still reported; the permit goes back last, so the message is queued before
// the availability report that announces the free node. The result is that of queueing the
// message (a dropped job succeeds).
runtime::Task<runtime::Result<void>> run_in_job_frame(const AgentServices& app, const work_gate::DeviceWorkGate& gate,
                                                      const OutboundSender& outbound, JobStart start,
                                                      runtime::Task<JobOutcome> work);

namespace detail {
template <class T, class ToMessage>
runtime::Task<void> forward_items(runtime::QueueReceiver<T> items, OutboundSender outbound, ToMessage to_message) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item) co_return;
    protocol::AgentMessage message = to_message(std::move(*item));
    // The receiver goes with this frame: the work's later items are dropped (a graph run then stops).
    if (!queue_message(outbound, message)) co_return;
  }
}
}  // namespace detail

// A job's progress channel: the sending side for the work, and the task that forwards what it
// sends (await it with `join_quietly` once the work has dropped the sender).
template <class T>
struct Forwarder {
  runtime::UnboundedSender<T> items;
  runtime::JoinHandle<void> task;
};

// Queues the message `to_message` makes of each item (in order) until the channel is closed and
// empty, or at the first message that cannot be encoded or queued.
template <class T, class ToMessage>
Forwarder<T> start_forwarder(runtime::Executor ex, OutboundSender outbound, ToMessage to_message) {
  auto [items, received] = runtime::unbounded_queue<T>();
  auto task = runtime::spawn(ex,
                             detail::forward_items(std::move(received), std::move(outbound), std::move(to_message)));
  return Forwarder<T>{std::move(items), std::move(task)};
}

}  // namespace agent
