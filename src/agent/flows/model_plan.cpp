#include "agent/flows/model_plan.hpp"

#include "model_plan/model_plan.hpp"
#include "zivodov/inventory.hpp"

namespace agent {

namespace {

using protocol::AgentMessage;

struct ToModelPlanEvent {
  std::string plan_id;
  std::uint32_t attempt = 0;
  AgentMessage operator()(model_plan::ModelPlanProgress item) const {
    return AgentMessage{AgentMessage::ModelPlanEvent{plan_id, attempt, std::move(item.model_id), std::move(item.state),
                                                     std::move(item.message)}};
  }
};

runtime::Task<JobOutcome> model_plan_work(AgentServices app, protocol::ServerMessage::ModelPlanRequest request,
                                          OutboundSender outbound, runtime::CancelToken cancel,
                                          runtime::CancelToken ended) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [progress_tx, forwarder] =
      start_forwarder<model_plan::ModelPlanProgress>(ex, outbound, ToModelPlanEvent{request.plan_id, request.attempt});
  const zivodov::Engine& engine = zivodov::Engine::of(app.engine);
  auto work = model_plan::execute(engine, request.model_ids, request.accept_model_licenses, std::move(cancel),
                                  std::move(progress_tx), ended);
  auto results = co_await std::move(work);
  // Every event of the plan is queued before its result.
  co_await join_quietly(std::move(forwarder));
  auto installed = co_await zivodov::installed_models(engine, ended);
  co_return JobOutcome{AgentMessage{AgentMessage::ModelPlanResult{request.plan_id, request.attempt, std::move(results),
                                                                  std::move(installed)}},
                       true};
}

}  // namespace

runtime::Task<void> run_model_plan_job(AgentServices app, protocol::ServerMessage::ModelPlanRequest request,
                                       OutboundSender outbound, work_gate::DeviceWorkGate gate,
                                       runtime::CancelToken cancel, CancelRegistry registry,
                                       runtime::CancelToken ended) {
  JobStart start;
  start.label = "model-plan:" + request.plan_id;
  start.started = nlohmann::json{{"job_id", request.plan_id},
                                 {"kind", "model-plan"},
                                 {"state", "started"},
                                 {"model_count", request.model_ids.size()}};
  start.abandon = ended;
  start.on_end = [registry, id = request.plan_id] { registry.remove(id); };
  auto work = model_plan_work(app, std::move(request), outbound, std::move(cancel), std::move(ended));
  // A closed queue drops the result.
  (void)co_await run_in_job_frame(app, gate, outbound, std::move(start), std::move(work));
}

}  // namespace agent
