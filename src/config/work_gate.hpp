// The device work gate: one piece of work on the machine at a time.
//
//   work_gate::DeviceWorkGate gate;                                  // one permit, idle
//   work_gate::WorkPermit p = co_await gate.acquire("relay", job_id); // waits, first come first served
//   auto maybe = gate.try_acquire("relay", session_id);              // never waits
//   gate.begin_drain(); gate.resume();                               // close / reopen
//   auto rx = gate.subscribe();                                      // woken by every publication
//
// A one-permit fair semaphore beside a watched WorkGateState. Closing the gate ("draining") stops
// no work and does not keep `acquire` from succeeding; it is a signal (the relay sees "busy", the
// supervisor claims no new cycle, live transcription refuses via `try_acquire`).
//
// Publication rules:
// - Every operation that changes the state publishes, even when the new value equals the old one;
//   receivers merge publications they have not looked at yet.
// - `acquire`: waits for the permit (accepting is not looked at), then publishes the caller's
//   source and label, busy, accepting unchanged. A waiter cancelled while queued publishes nothing
//   and leaves the queue.
// - `try_acquire`: none when not accepting or when the permit is not free this instant (nothing
//   published); accepting is checked again under the state's lock once the permit is held, and a
//   drain that came in between wins (the permit goes back, nothing published).
// - `begin_drain`: accepting false; an idle gate also becomes "node-control"/"draining", busy.
// - `resume`: accepting true; a gate held or closed by "node-control" becomes idle.
// - Dropping a WorkPermit publishes idle (or, while closed, "node-control"/"draining", busy) before
//   the permit returns to the semaphore, so watchers see the release before the next holder.
// Each publication is one read-modify-write under the state's lock, which is never held while
// waiting for the permit, so a drain racing an acquisition is never lost.
//
// Copies of a DeviceWorkGate share the permit and the state. Thread-safe.
#pragma once

#include "runtime/async.hpp"
#include "runtime/sync.hpp"
#include "runtime/watch.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace work_gate {

struct WorkGateState {
  std::string source;  // "relay", "zundra", "node-control"; empty when idle
  std::string label;   // the job id, "model-plan:{}", "zundra-cycle-{}", "stop-after-current", "draining"
  bool busy = false;   // a permit is held, or node-control closed an idle gate
  bool accepting = true;

  // Source and label empty, not busy, accepting (also the initial value).
  static WorkGateState idle() { return WorkGateState{}; }
  // "node-control", "draining", busy, not accepting.
  static WorkGateState drained_idle() { return WorkGateState{"node-control", "draining", true, false}; }

  friend bool operator==(const WorkGateState&, const WorkGateState&) = default;
};

using GateReceiver = runtime::WatchReceiver<WorkGateState>;

class WorkPermit;

class DeviceWorkGate {
public:
  // One permit; the state idle.
  DeviceWorkGate();

  // Waits for the permit (first come, first served) whether or not the gate is open, then
  // publishes `source` and `label` as the holder. Throws
  // boost::system::system_error(operation_aborted) when cancelled while waiting.
  runtime::Task<WorkPermit> acquire(std::string source, std::string label) const;

  // The permit only when the gate is open and the permit free at this instant.
  std::optional<WorkPermit> try_acquire(std::string_view source, std::string_view label) const;

  // A copy of the current state.
  WorkGateState current() const;

  // A receiver that counts the current state as seen: woken by every later publication.
  GateReceiver subscribe() const;

  // Closes the gate (one publication).
  void begin_drain() const;

  // Reopens the gate (one publication).
  void resume() const;

  // Coroutines waiting in `acquire` now (diagnostics and tests).
  std::size_t waiting() const { return permits_.waiting(); }

private:
  friend class WorkPermit;
  runtime::Semaphore permits_;
  runtime::WatchSender<WorkGateState> state_;
};

// Held while one piece of work runs; movable between tasks. Dropping it gives the gate back.
class WorkPermit {
public:
  WorkPermit(WorkPermit&& other) noexcept = default;
  WorkPermit& operator=(WorkPermit&& other) noexcept;
  ~WorkPermit();

private:
  friend class DeviceWorkGate;
  WorkPermit(DeviceWorkGate gate, runtime::Semaphore::Permit permit);
  void give_back() noexcept;

  std::optional<DeviceWorkGate> gate_;
  runtime::Semaphore::Permit permit_;
};

}  // namespace work_gate
