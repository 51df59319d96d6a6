#include "agent/job_frame.hpp"

#include "runtime/select.hpp"

namespace agent {

runtime::Task<runtime::Result<void>> run_in_job_frame(const AgentServices& app, const work_gate::DeviceWorkGate& gate,
                                                      const OutboundSender& outbound, JobStart start,
                                                      runtime::Task<JobOutcome> work) {
  std::optional<work_gate::WorkPermit> permit;
  if (!start.abandon.cancellable()) {
    permit.emplace(co_await gate.acquire("relay", start.label));
  } else {
    // A closed gate only delays the job; nothing is reported before the permit is held.
    auto waiting = runtime::select(gate.acquire("relay", start.label), start.abandon.wait());
    auto first = co_await std::move(waiting);
    if (first.index() == 1) {
      if (start.on_end) start.on_end();
      co_return runtime::Result<void>{};
    }
    permit.emplace(std::move(std::get<0>(first)));
  }
  emit(app, "node:job", start.started);
  JobOutcome outcome = co_await std::move(work);
  if (start.on_end) start.on_end();
  // The queue is closed only by the teardown's flush limit (a lost connection still takes frames):
  // the message is dropped, but the page still learns how the job ended.
  auto queued = queue_message(outbound, outcome.message);
  if (start.report_end) {
    nlohmann::json finished{{"job_id", start.started["job_id"]},
                            {"kind", start.started["kind"]},
                            {"state", outcome.success ? "done" : "failed"}};
    emit(app, "node:job", finished);
  }
  // The work's cleanup goes with `outcome`, before the permit.
  { auto done = std::move(outcome); }
  permit.reset();
  co_return queued;
}

}  // namespace agent
