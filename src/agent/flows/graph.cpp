// The graph job task. run_graph_job is declared with the other detached job tasks in dispatch.hpp.
#include "agent/flows/graph.hpp"

#include "agent/dispatch.hpp"
#include "graph/graph.hpp"
#include "runtime/spawn.hpp"

namespace agent {

runtime::Task<void> forward_graph_events(std::string job_id, std::string owner_user_id,
                                         runtime::QueueReceiver<nlohmann::json> events, OutboundSender outbound) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    protocol::AgentMessage message{protocol::AgentMessage::GraphEvent{job_id, owner_user_id, std::move(*event)}};
    // A closed relay connection ends the forwarder; dropping the receiver then stops the run.
    if (auto queued = queue_message(outbound, message); !queued) co_return;
  }
}

void send_graph_completion(const CancelRegistry& registry, const OutboundSender& outbound, const std::string& job_id,
                           const protocol::AgentMessage& message) {
  registry.remove(job_id);
  (void)queue_message(outbound, message);
}

runtime::Task<void> run_graph_job(AgentServices app, protocol::ServerMessage::GraphRequest request,
                                  OutboundSender outbound, work_gate::DeviceWorkGate gate, runtime::CancelToken cancel,
                                  CancelRegistry registry) {
  auto permit = co_await gate.acquire("relay", request.job_id);
  emit(app, "node:job",
       nlohmann::json{
           {"job_id", request.job_id}, {"kind", "graph"}, {"state", "started"}, {"client_id", request.client_id}});

  auto [events_tx, events_rx] = runtime::unbounded_queue<nlohmann::json>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto forwarder =
      runtime::spawn(ex, forward_graph_events(request.job_id, request.owner_user_id, std::move(events_rx), outbound));

  auto run = co_await graph::execute(zivodov::Engine::of(app.engine), request.job_id, std::move(request.bundle_files),
                                     request.upload_url_base, cancel.flag(), std::move(events_tx), app.downloads);
  try {
    co_await forwarder.join();
  } catch (...) {
    // An abnormal end of the forwarder changes nothing about the job's outcome.
  }

  protocol::AgentMessage message =
      run ? protocol::AgentMessage{protocol::AgentMessage::GraphResult{request.job_id, request.owner_user_id,
                                                                       std::move(run->run_manifest),
                                                                       std::move(run->artifacts), run->metrics}}
          : protocol::AgentMessage{
                protocol::AgentMessage::GraphError{request.job_id, request.owner_user_id, run.error().message()}};
  send_graph_completion(registry, outbound, request.job_id, message);
  // The permit goes first, so the final message is queued before the availability report.
  { auto released = std::move(permit); }
  co_return;
}

}  // namespace agent
