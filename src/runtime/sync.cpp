#include "runtime/sync.hpp"

namespace runtime {

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<State>()) { st_->permits = permits; }

Task<Semaphore::Permit> Semaphore::acquire() const {
  auto st = st_;
  State* raw = st.get();
  // A waiter woken by give_back() has been handed its permit already (the count was not raised),
  // so nobody can slip in between the release and the longest waiter.
  co_await detail::park(st, st->mu, st->waiters, [raw] {
    if (!raw->waiters.empty() || raw->permits == 0) return false;
    --raw->permits;
    return true;
  });
  co_return Permit(std::move(st));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(st_->mu);
  if (!st_->waiters.empty() || st_->permits == 0) return std::nullopt;
  --st_->permits;
  return Permit(st_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->waiters.size();
}

void Semaphore::give_back(State& st) noexcept {
  std::lock_guard lock(st.mu);
  // Hand the permit straight to the longest waiter, if any.
  if (!st.waiters.wake_front()) ++st.permits;
}

}  // namespace runtime
