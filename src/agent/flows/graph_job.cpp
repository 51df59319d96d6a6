#include "agent/flows/graph_job.hpp"

#include "graph/graph.hpp"

namespace agent {

namespace {

using protocol::AgentMessage;

// Every worker event becomes a "graph_event"; a closed relay connection ends the forwarder, and
// dropping its receiver then stops the run.
struct ToGraphEvent {
  std::string job_id;
  std::string owner_user_id;
  AgentMessage operator()(nlohmann::json event) const {
    return AgentMessage{AgentMessage::GraphEvent{job_id, owner_user_id, std::move(event)}};
  }
};

runtime::Task<JobOutcome> graph_work(AgentServices app, protocol::ServerMessage::GraphRequest request,
                                     OutboundSender outbound, runtime::CancelToken cancel) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [events_tx, forwarder] = start_forwarder<nlohmann::json>(ex, outbound,
                                                                ToGraphEvent{request.job_id, request.owner_user_id});

  auto run = co_await graph::execute(zivodov::Engine::of(app.engine), request.job_id, std::move(request.bundle_files),
                                     request.upload_url_base, std::move(cancel), std::move(events_tx), app.downloads);
  co_await join_quietly(std::move(forwarder));

  if (!run)
    co_return JobOutcome{AgentMessage{
                             AgentMessage::GraphError{request.job_id, request.owner_user_id, run.error().message()}},
                         false};
  co_return JobOutcome{AgentMessage{AgentMessage::GraphResult{request.job_id, request.owner_user_id,
                                                              std::move(run->run_manifest), std::move(run->artifacts),
                                                              run->metrics}},
                       true};
}

}  // namespace

runtime::Task<void> run_graph_job(AgentServices app, protocol::ServerMessage::GraphRequest request,
                                  OutboundSender outbound, work_gate::DeviceWorkGate gate, runtime::CancelToken cancel,
                                  CancelRegistry registry) {
  JobStart start;
  start.label = request.job_id;
  start.started = nlohmann::json{{"job_id", request.job_id},
                                 {"kind", "graph"},
                                 {"state", "started"},
                                 {"client_id", request.client_id}};
  start.on_end = [registry, id = request.job_id] { registry.remove(id); };
  auto work = graph_work(app, std::move(request), outbound, std::move(cancel));
  // A closed queue drops the final message.
  (void)co_await run_in_job_frame(app, gate, outbound, std::move(start), std::move(work));
}

}  // namespace agent
