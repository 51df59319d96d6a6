// The Zundra supervisor: its shared state and the loop the node task runs beside the relay agent.
//
// This build has no companion-service support yet: `run_supervisor` only waits for the stop
// signal and then reports itself stopped. The state is complete, because the shell registers it
// at start-up and two commands (restart, diagnostics) use it whether or not a supervisor ran.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/watch.hpp"
#include "work_gate.hpp"

namespace node {
struct App;
}

namespace zundra_supervisor {

struct ZundraSupervisorInner {
  std::atomic<bool> supervisor_running{false};
  std::atomic<bool> paused_after_failure{false};
  std::atomic<bool> restart_requested{false};
  std::atomic<std::uint64_t> cycle_counter{0};

  std::mutex diagnostics_mutex;
  std::vector<std::string> diagnostic_lines;  // oldest first
};

// A shared handle, cheap to copy; every copy sees the same flags, counter and lines. It lives until
// the program ends and keeps its values across node stops and starts.
class ZundraSupervisorState {
public:
  ZundraSupervisorState() : inner_(std::make_shared<ZundraSupervisorInner>()) {}

  std::atomic<bool>& supervisor_running() const noexcept { return inner_->supervisor_running; }
  std::atomic<bool>& paused_after_failure() const noexcept { return inner_->paused_after_failure; }
  std::atomic<bool>& restart_requested() const noexcept { return inner_->restart_requested; }
  std::atomic<std::uint64_t>& cycle_counter() const noexcept { return inner_->cycle_counter; }

  // A copy of the diagnostic lines, oldest first.
  std::vector<std::string> diagnostics() const;

  // Appends one line; past 120 lines the 20 oldest are dropped.
  void push_diagnostic(std::string line) const;

private:
  std::shared_ptr<ZundraSupervisorInner> inner_;
};

// The supervisor loop: runs until the stop signal is true (or its sender is gone), then clears
// `supervisor_running`, emits "node:zundra-status" with the phase "stopped" and ends. Never fails.
runtime::Task<void> run_supervisor(node::App app, ZundraSupervisorState state,
                                   work_gate::DeviceWorkGate gate,
                                   runtime::WatchReceiver<bool> stop);

}  // namespace zundra_supervisor
