// The Zundra supervisor: its shared state, its events, one executor cycle, the activity poll and
// the loop the node task runs beside the relay agent.
//
// While the node runs, the supervisor reads the credential file on every pass, makes sure a
// verified executor is installed, and runs the executor once per cycle while it holds the device
// work gate (owner "zundra", label "zundra-cycle-{n}"). After a failed cycle it pauses until the
// page asks for a restart. Beside it a task polls the service's activity list every 5 s.
//
// The node never ends a running executor: a node stop waits, through the work gate, until the
// current cycle's executor has exited. Only what it leaves behind is bounded: its output readers
// get a short grace after its exit, then its pipes are closed and the rest of its process group
// is ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/services.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"
#include "runtime/watch.hpp"
#include "config/work_gate.hpp"
#include "zundra/zundra.hpp"

namespace zundra_supervisor {

// A shared handle, cheap to copy; every copy sees the same flags, counter and lines. It lives until
// the program ends and keeps its values across node stops and starts.
class ZundraSupervisorState {
public:
  ZundraSupervisorState() : shared_(std::make_shared<Shared>()) {}

  std::atomic<bool>& supervisor_running() const noexcept { return shared_->supervisor_running; }
  std::atomic<bool>& paused_after_failure() const noexcept { return shared_->paused_after_failure; }
  std::atomic<bool>& restart_requested() const noexcept { return shared_->restart_requested; }
  std::atomic<std::uint64_t>& cycle_counter() const noexcept { return shared_->cycle_counter; }

  // A copy of the diagnostic lines, oldest first.
  std::vector<std::string> diagnostics() const;

  // Appends one line; past 120 lines the 20 oldest are dropped.
  void push_diagnostic(std::string line) const;

  std::shared_ptr<runtime::Clock> clock() const { return shared_->clock; }
  void set_clock(std::shared_ptr<runtime::Clock> clock) const { shared_->clock = std::move(clock); }
  std::chrono::milliseconds output_grace() const { return shared_->output_grace; }
  void set_output_grace(std::chrono::milliseconds grace) const { shared_->output_grace = grace; }

private:
  // What every copy of the handle shares.
  struct Shared {
    std::atomic<bool> supervisor_running{false};
    std::atomic<bool> paused_after_failure{false};
    std::atomic<bool> restart_requested{false};
    std::atomic<std::uint64_t> cycle_counter{0};

    std::mutex diagnostics_mutex;
    std::vector<std::string> diagnostic_lines;  // oldest first

    // Waits between passes and polls (tests pass a manual clock), and how long the output readers
    // may read on after the executor's exit. Set before the node starts.
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
    std::chrono::milliseconds output_grace{std::chrono::seconds(2)};
  };

  std::shared_ptr<Shared> shared_;
};

// ---- events ------------------------------------------------------------------------------------

struct SupervisorStatus {
  bool running = false;
  std::string phase;
  std::string message;
  std::uint64_t pairedProjects = 0;
};
const runtime::json::Record<SupervisorStatus>& json_record(std::type_identity<SupervisorStatus>);

// "node:zundra-status" with "running" read from the state now. Failures are ignored.
void emit_status(const core::Services& app, const ZundraSupervisorState& state, std::string_view phase,
                 std::string_view message, std::uint64_t paired);
// "node:log" {"level", "message"}. Failures are ignored.
void emit_log(const core::Services& app, std::string_view level, std::string_view message);

// ---- executor cycle ----------------------------------------------------------------------------

// The executor the last installation check found.
struct RememberedExecutor {
  std::filesystem::path path;
  std::string version;
  bool from_environment = false;
};

// `line` with every non-empty pairing credential replaced by "[redacted]", then cut to 2000
// characters.
std::string redact(std::string_view line, const zundra::ExecutorCredentials& credentials);
// One run of the executor while the caller holds the work-gate permit, to the executor's own end:
// its activity lines go out as "node:activity", other output lines as warnings, its error lines
// redacted as "node:log" errors. Nothing after exit status 0; otherwise the failure text.
runtime::Task<runtime::Result<void>> run_companion_cycle(core::Services app, ZundraSupervisorState state,
                                                         RememberedExecutor executor,
                                                         std::filesystem::path credential_path,
                                                         zundra::ExecutorCredentials credentials);

// ---- activity reconciliation -------------------------------------------------------------------

// Polls the service's activity list every 5 s, following its cursor, and emits each reply as
// "node:activity-snapshot"; each new failure text is logged once as a warning. Ends when the stop
// signal is true, a request in progress included (the signal cancels it).
runtime::Task<void> reconcile_activity(core::Services app, std::string base_url, runtime::StopReceiver stop,
                                       std::shared_ptr<runtime::Clock> clock);

// ---- the loop ----------------------------------------------------------------------------------

// Waits `seconds`, or less when the stop signal or the gate publishes anew.
runtime::Task<void> wait_for_next_cycle(std::uint64_t seconds, runtime::StopReceiver& stop,
                                        work_gate::GateReceiver& gate, runtime::Clock& clock);

// The supervisor loop: runs until the stop signal is true (or its sender is gone), then clears
// `supervisor_running`, emits "node:zundra-status" with the phase "stopped" and ends. Never fails.
runtime::Task<void> run_supervisor(core::Services app, ZundraSupervisorState state, work_gate::DeviceWorkGate gate,
                                   runtime::StopReceiver stop);

}  // namespace zundra_supervisor
