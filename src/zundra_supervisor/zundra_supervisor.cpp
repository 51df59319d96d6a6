#include "zundra_supervisor/zundra_supervisor.hpp"

#include "node_lifecycle.hpp"

namespace zundra_supervisor {

namespace {
constexpr std::size_t kMaxDiagnostics = 120;
constexpr std::size_t kDiagnosticsDropped = 20;
}  // namespace

std::vector<std::string> ZundraSupervisorState::diagnostics() const {
  std::lock_guard lock(inner_->diagnostics_mutex);
  return inner_->diagnostic_lines;
}

void ZundraSupervisorState::push_diagnostic(std::string line) const {
  std::lock_guard lock(inner_->diagnostics_mutex);
  auto& lines = inner_->diagnostic_lines;
  lines.push_back(std::move(line));
  if (lines.size() > kMaxDiagnostics)
    lines.erase(lines.begin(), lines.begin() + kDiagnosticsDropped);
}

runtime::Task<void> run_supervisor(node::App app, ZundraSupervisorState state,
                                   work_gate::DeviceWorkGate, runtime::WatchReceiver<bool> stop) {
  // No executor cycles in this build: wait for the stop signal (or its sender's end).
  co_await stop.wait_for([](bool v) { return v; });
  state.supervisor_running() = false;
  node::emit_json(*app.shell, "node:zundra-status",
                  {{"message", "Zundra executor stopped"},
                   {"pairedProjects", 0},
                   {"phase", "stopped"},
                   {"running", false}});
}

}  // namespace zundra_supervisor
