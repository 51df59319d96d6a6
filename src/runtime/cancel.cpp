#include "runtime/cancel.hpp"

#include "runtime/select.hpp"

namespace runtime {

namespace {

WatchReceiver<bool> never_flag() {
  // Never sent and never closed: receivers of it wait until their own coroutine is cancelled.
  static const WatchSender<bool> never(false);
  return never.subscribe();
}

bool is_set(bool value) { return value; }

Task<void> wait_forever() {
  WatchReceiver<bool> rx = never_flag();
  for (;;) (void)co_await rx.changed();
}

}  // namespace

CancelToken::CancelToken() : flag_(never_flag()), cancellable_(false) {}

CancelToken::CancelToken(WatchReceiver<bool> flag) : flag_(std::move(flag)) {}

Task<void> CancelToken::wait() const {
  if (!cancellable_) {
    co_await wait_forever();
    co_return;
  }
  // A copy of our own: a receiver is meant for one coroutine at a time.
  WatchReceiver<bool> rx = flag_;
  const std::optional<bool> seen = co_await rx.wait_for(&is_set);
  // No value: every source is gone while the flag was false, so no cancel can come.
  if (!seen) co_await wait_forever();
}

CancelSource::CancelSource() : st_(std::make_shared<detail::CancelState>()) {}

CancelToken CancelSource::token() const { return CancelToken(st_->flag.subscribe()); }

bool CancelSource::cancelled() const {
  std::lock_guard lock(st_->mu);
  return st_->cancelled;
}

void CancelSource::cancel() const {
  std::vector<std::shared_ptr<detail::CancelState>> children;
  {
    std::lock_guard lock(st_->mu);
    if (st_->cancelled) return;
    st_->cancelled = true;
    for (auto& weak : st_->children)
      if (auto child = weak.lock()) children.push_back(std::move(child));
    st_->children.clear();
  }
  st_->flag.send(true);
  // Outside the lock: a child takes its own.
  for (auto& child : children) CancelSource(std::move(child)).cancel();
}

CancelSource CancelSource::child() const {
  CancelSource out;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->cancelled) {
      // Children that are gone are dropped here, so a long-lived parent does not grow.
      std::erase_if(st_->children, [](const std::weak_ptr<detail::CancelState>& w) { return w.expired(); });
      st_->children.push_back(out.st_);
      return out;
    }
  }
  out.cancel();
  return out;
}

bool stop_requested(const StopReceiver& stop) { return stop.is_closed() || stop.borrow(); }

Task<bool> sleep_for(Clock& clock, Duration d, CancelToken token) {
  if (token.cancelled()) co_return false;
  if (!token.cancellable()) {
    co_await clock.sleep_for(d);
    co_return true;
  }
  auto slept = clock.sleep_for(d);
  auto cancelled = token.wait();
  auto first = co_await select(std::move(slept), std::move(cancelled));
  co_return first.index() == 0;
}

Task<bool> sleep(Duration d, CancelToken token) {
  auto clock = system_clock();
  co_return co_await sleep_for(*clock, d, std::move(token));
}

}  // namespace runtime
