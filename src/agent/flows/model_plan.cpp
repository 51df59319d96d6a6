#include "agent/flows/model_plan.hpp"

#include "agent/dispatch.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "zivodov/inventory.hpp"

namespace agent {

runtime::Task<void> forward_model_plan_progress(std::string plan_id, std::uint32_t attempt,
                                                model_plan::ProgressReceiver progress, OutboundSender outbound) {
  for (;;) {
    auto item = co_await progress.recv();
    if (!item) co_return;
    protocol::AgentMessage message{protocol::AgentMessage::ModelPlanEvent{plan_id, attempt, std::move(item->model_id),
                                                                          std::move(item->state),
                                                                          std::move(item->message)}};
    if (!queue_message(outbound, message)) co_return;  // the receiver goes with this frame
  }
}

runtime::Task<void> run_model_plan_job(AgentServices app, protocol::ServerMessage::ModelPlanRequest request,
                                       OutboundSender outbound, work_gate::DeviceWorkGate gate,
                                       runtime::CancelToken cancel, CancelRegistry registry,
                                       runtime::CancelToken ended) {
  // A closed gate only delays the plan; nothing is reported before the permit is held. A plan
  // that still waits when its connection ends is dropped: nobody is left to tell.
  std::string label = "model-plan:" + request.plan_id;
  auto waiting = runtime::select(gate.acquire("relay", std::move(label)), ended.wait());
  auto first = co_await std::move(waiting);
  if (first.index() == 1) {
    registry.remove(request.plan_id);
    co_return;
  }
  auto permit = std::move(std::get<0>(first));
  emit(app, "node:job",
       nlohmann::json{{"job_id", request.plan_id},
                      {"kind", "model-plan"},
                      {"state", "started"},
                      {"model_count", request.model_ids.size()}});

  auto [progress_tx, progress_rx] = runtime::unbounded_queue<model_plan::ModelPlanProgress>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto forwarder = runtime::spawn(ex, forward_model_plan_progress(request.plan_id, request.attempt,
                                                                  std::move(progress_rx), outbound));
  const zivodov::Engine& engine = zivodov::Engine::of(app.engine);
  auto work = model_plan::execute(engine, request.model_ids, request.accept_model_licenses, cancel.flag(),
                                  std::move(progress_tx), ended);
  auto results = co_await std::move(work);
  // Every event of the plan is queued before its result.
  try {
    co_await forwarder.join();
  } catch (...) {
  }
  auto installed = co_await zivodov::installed_models(engine, ended);
  registry.remove(request.plan_id);
  protocol::AgentMessage message{protocol::AgentMessage::ModelPlanResult{request.plan_id, request.attempt,
                                                                         std::move(results), std::move(installed)}};
  (void)queue_message(outbound, message);  // a closed queue drops the result
  // The permit goes back only now, after the result is queued.
  { auto release = std::move(permit); }
}

}  // namespace agent
