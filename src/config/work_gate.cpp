#include "config/work_gate.hpp"

#include <utility>

namespace work_gate {

namespace {
constexpr std::string_view node_control = "node-control";
}

DeviceWorkGate::DeviceWorkGate() : permits_(1), state_(WorkGateState::idle()) {}

runtime::Task<WorkPermit> DeviceWorkGate::acquire(std::string source, std::string label) const {
  // The state's lock is not held while waiting; a cancelled wait publishes nothing.
  runtime::Semaphore::Permit permit = co_await permits_.acquire();
  state_.modify([&](WorkGateState& s) {
    s.source = std::move(source);
    s.label = std::move(label);
    s.busy = true;
  });
  co_return WorkPermit(*this, std::move(permit));
}

std::optional<WorkPermit> DeviceWorkGate::try_acquire(std::string_view source, std::string_view label) const {
  if (!state_.current().accepting) return std::nullopt;
  auto permit = permits_.try_acquire();
  if (!permit) return std::nullopt;
  const bool taken = state_.modify_if([&](WorkGateState& s) {
    // A drain that came in since the first look wins.
    if (!s.accepting) return false;
    s = WorkGateState{std::string(source), std::string(label), true, true};
    return true;
  });
  if (!taken) return std::nullopt;  // the permit goes back with `permit`, unpublished
  return WorkPermit(*this, std::move(*permit));
}

WorkGateState DeviceWorkGate::current() const { return state_.current(); }

GateReceiver DeviceWorkGate::subscribe() const { return state_.subscribe(); }

void DeviceWorkGate::begin_drain() const {
  state_.modify([](WorkGateState& s) {
    s.accepting = false;
    if (!s.busy) {
      s.busy = true;
      s.source = std::string(node_control);
      s.label = "draining";
    }
  });
}

void DeviceWorkGate::resume() const {
  state_.modify([](WorkGateState& s) {
    s.accepting = true;
    if (s.source == node_control) s = WorkGateState::idle();
  });
}

WorkPermit::WorkPermit(DeviceWorkGate gate, runtime::Semaphore::Permit permit)
    : gate_(std::move(gate)), permit_(std::move(permit)) {}

WorkPermit& WorkPermit::operator=(WorkPermit&& other) noexcept {
  if (this != &other) {
    give_back();
    gate_ = std::move(other.gate_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

WorkPermit::~WorkPermit() { give_back(); }

void WorkPermit::give_back() noexcept {
  if (!permit_ || !gate_) return;
  // 1. Publish the release; 2. drop the gate clone; 3. return the permit, which wakes the next
  // waiter, who then publishes itself. Watchers thus see the release before the next holder.
  gate_->state_.modify(
      [](WorkGateState& s) { s = s.accepting ? WorkGateState::idle() : WorkGateState::drained_idle(); });
  gate_.reset();
  permit_.release();
}

}  // namespace work_gate
