#include "zundra_supervisor/zundra_supervisor.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"

namespace zundra_supervisor {

namespace {

constexpr std::size_t kMaxDiagnostics = 120;
constexpr std::size_t kDiagnosticsDropped = 20;
constexpr auto kRecheckAfter = std::chrono::seconds(3600);

std::uint64_t enabled_pairings(const zundra::ExecutorCredentials& record) {
  std::uint64_t n = 0;
  for (const auto& p : record.pairings)
    if (p.status == "enabled") ++n;
  return n;
}

runtime::Task<void> sleep_on(std::shared_ptr<runtime::Clock> clock, runtime::Duration d) {
  co_await clock->sleep_for(d);
}

runtime::Task<void> next_publication(runtime::StopReceiver* rx) {
  const bool more = co_await rx->changed();
  // A closed sender wakes at once; that counts as a stop too, so nothing waits on it again.
  (void)more;
}

runtime::Task<void> next_gate_publication(work_gate::GateReceiver* rx) {
  const bool more = co_await rx->changed();
  (void)more;
}

runtime::Task<void> stop_or_gate(runtime::StopReceiver* stop, work_gate::GateReceiver* gate) {
  auto a = next_publication(stop);
  auto b = next_gate_publication(gate);
  co_await runtime::select(std::move(a), std::move(b));
}

}  // namespace

std::vector<std::string> ZundraSupervisorState::diagnostics() const {
  std::lock_guard lock(shared_->diagnostics_mutex);
  return shared_->diagnostic_lines;
}

void ZundraSupervisorState::push_diagnostic(std::string line) const {
  std::lock_guard lock(shared_->diagnostics_mutex);
  auto& lines = shared_->diagnostic_lines;
  lines.push_back(std::move(line));
  if (lines.size() > kMaxDiagnostics) lines.erase(lines.begin(), lines.begin() + kDiagnosticsDropped);
}

const runtime::json::Record<SupervisorStatus>& json_record(std::type_identity<SupervisorStatus>) {
  using S = SupervisorStatus;
  using runtime::json::written;
  // clang-format off
  static const runtime::json::Record<S> record("struct SupervisorStatus", {
      written<&S::running>("running"),
      written<&S::phase>("phase"),
      written<&S::message>("message"),
      written<&S::pairedProjects>("pairedProjects"),
  });
  // clang-format on
  return record;
}

void emit_status(const core::Services& app, const ZundraSupervisorState& state, std::string_view phase,
                 std::string_view message, std::uint64_t paired) {
  SupervisorStatus status{state.supervisor_running().load(), std::string(phase), std::string(message), paired};
  try {
    app.shell->emit("node:zundra-status", runtime::json::compact_text(status));
  } catch (...) {
  }
}

void emit_log(const core::Services& app, std::string_view level, std::string_view message) {
  core::emit_log(*app.shell, level, message);
}

runtime::Task<void> reconcile_activity(core::Services app, std::string base_url, runtime::StopReceiver stop,
                                       std::shared_ptr<runtime::Clock> clock) {
  std::optional<std::uint64_t> cursor;
  std::string last_error;
  // The stop ends a request in progress as well as the pause.
  const runtime::CancelToken stopping(stop);
  for (;;) {
    if (runtime::stop_requested(stop)) co_return;
    auto reply = co_await zundra::fetch_activity(app, base_url, cursor, stopping);
    if (runtime::stop_requested(stop)) co_return;
    if (reply) {
      if (reply->is_object()) {
        auto it = reply->find("cursor");
        if (it != reply->end() && it->is_number_unsigned()) cursor = it->get<std::uint64_t>();
      }
      core::emit_json(*app.shell, "node:activity-snapshot", *reply);
      last_error.clear();
    } else if (reply.error().message() != last_error) {
      last_error = reply.error().message();
      emit_log(app, "warn", fmt::format("Zundra activity reconciliation: {}", last_error));
    }
    auto pause = sleep_on(clock, std::chrono::seconds(5));
    auto woken = next_publication(&stop);
    co_await runtime::select(std::move(pause), std::move(woken));
  }
}

runtime::Task<void> wait_for_next_cycle(std::uint64_t seconds, runtime::StopReceiver& stop,
                                        work_gate::GateReceiver& gate, runtime::Clock& clock) {
  if (stop.has_changed() || stop.is_closed() || gate.has_changed()) {
    if (gate.has_changed()) gate.borrow_and_update();
    co_return;
  }
  auto pause = clock.sleep_for(std::chrono::seconds(seconds));
  auto woken = stop_or_gate(&stop, &gate);
  co_await runtime::select(std::move(pause), std::move(woken));
}

runtime::Task<void> run_supervisor(core::Services app, ZundraSupervisorState state, work_gate::DeviceWorkGate gate,
                                   runtime::StopReceiver stop) {
  state.supervisor_running() = true;
  work_gate::GateReceiver gate_rx = gate.subscribe();
  auto clock = state.clock();
  const config::NodePreferences prefs = config::load_preferences(app);
  auto ex = co_await boost::asio::this_coro::executor;
  auto reconciler = runtime::spawn(ex, reconcile_activity(app, prefs.zundraUrl, stop, clock));

  std::optional<RememberedExecutor> remembered;
  // None: never checked, so the first pass that gets that far checks.
  std::optional<runtime::SteadyTime> last_check;

  for (;;) {
    std::uint64_t wait_seconds = 0;
    // Marks the stop publication that ends a wait as seen, so the next wait is a full one.
    stop.borrow_and_update();
    if (runtime::stop_requested(stop)) break;

    if (state.restart_requested().exchange(false)) {
      remembered.reset();
      last_check.reset();
    } else if (state.paused_after_failure().load()) {
      emit_status(app, state, "executor-error",
                  "Zundra execution is paused after an executor failure; restart after reviewing diagnostics", 0);
      co_await wait_for_next_cycle(3, stop, gate_rx, *clock);
      continue;
    }

    auto credentials = zundra::credentials_for_supervisor(app);
    if (!credentials) {
      const std::string text = credentials.error().message();
      // The diagnostic first, so that a page reacting to the status finds it.
      state.push_diagnostic(text);
      emit_status(app, state, "credential-error", text, 0);
      co_await wait_for_next_cycle(5, stop, gate_rx, *clock);
      continue;
    }
    const std::filesystem::path& credential_path = credentials->first;
    const zundra::ExecutorCredentials& record = credentials->second;
    const std::uint64_t n = enabled_pairings(record);
    if (n == 0) {
      emit_status(app, state, "idle", "No enabled Zundra projects", 0);
      co_await wait_for_next_cycle(5, stop, gate_rx, *clock);
      continue;
    }
    if (!gate.current().accepting) {
      emit_status(app, state, "draining", "Finishing active work; no new Zundra jobs will be claimed", n);
      co_await wait_for_next_cycle(30, stop, gate_rx, *clock);
      continue;
    }
    if (!remembered || !last_check || clock->steady_now() - *last_check >= kRecheckAfter) {
      emit_status(app, state, "runtime-check", "Checking the Zundra executor", n);
      auto checked = co_await zundra::ensure_runtime(app, record.base_url);
      if (!checked) {
        const std::string text = checked.error().message();
        state.push_diagnostic(text);
        emit_status(app, state, "missing-runtime", text, n);
        co_await wait_for_next_cycle(15, stop, gate_rx, *clock);
        continue;
      }
      // Compact, in the record's own key order.
      try {
        app.shell->emit("node:zundra-runtime", runtime::json::compact_text(checked->second));
      } catch (...) {
      }
      remembered = RememberedExecutor{checked->first, checked->second.version, checked->second.source == "environment"};
      last_check = clock->steady_now();
    }

    std::optional<work_gate::WorkPermit> permit;
    {
      std::string source = "zundra";
      std::string label = fmt::format("zundra-cycle-{}", state.cycle_counter().load());
      auto granted = co_await gate.acquire(std::move(source), std::move(label));
      permit.emplace(std::move(granted));
    }
    if (!gate.current().accepting) {
      permit.reset();
      // The supervisor's own acquisition and release do not end its next wait.
      gate_rx.borrow_and_update();
      continue;
    }
    emit_status(app, state, "polling", "Checking paired project queues", n);
    auto cycle = co_await run_companion_cycle(app, state, *remembered, credential_path, record);
    permit.reset();
    gate_rx.borrow_and_update();
    if (cycle) {
      emit_status(app, state, "idle", "Waiting for Zundra work", n);
      wait_seconds = 3;
    } else {
      const std::string text = cycle.error().message();
      state.push_diagnostic(text);
      emit_log(app, "error", text);
      state.paused_after_failure() = true;
      emit_status(app, state, "executor-error", "Zundra execution paused after an executor failure", n);
      wait_seconds = 3;
    }
    co_await wait_for_next_cycle(wait_seconds, stop, gate_rx, *clock);
  }

  // The poll ends on the same signal at once: its pause wakes, and its request in progress is
  // cancelled through the token.
  co_await reconciler.wait();
  state.supervisor_running() = false;
  emit_status(app, state, "stopped", "Zundra executor stopped", 0);
}

}  // namespace zundra_supervisor
