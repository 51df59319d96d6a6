// Cancellation that reaches work in progress from outside it.
//
//   runtime::CancelSource source;                  // kept by whoever may cancel
//   runtime::CancelToken token = source.token();   // handed to the work; copies are cheap
//   source.cancel();                               // every token of it sees this, for good
//   if (token.cancelled()) ...                     // poll (curl callbacks, loops between steps)
//   co_await token.wait();                         // completes once cancelled (race it: select)
//   bool slept = co_await runtime::sleep_for(*clock, 5s, token);   // false: cancelled first
//
// A child source (`source.child()`) is cancelled together with its parent, or alone. A default
// token is never cancelled. A token also reads as a watched flag (`flag()`: true = cancelled) for
// code that waits on one, and a watched flag can be turned into a token.
//
// What honours a token: runtime::http::Request::cancel (the transfer ends with "request
// cancelled"), runtime::process (the child's process group is killed and awaited, then the wait
// fails with kCancelled), the sleeps below and runtime::TaskGroup's tasks that look at it.
// Everything here is thread-safe; tokens and sources may be copied and used from any thread.
#pragma once

#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace runtime {

// The error text (kind cancelled) of work that ended because its token was cancelled.
inline constexpr std::string_view kCancelled = "cancelled";

class CancelToken {
public:
  // A token that is never cancelled.
  CancelToken();
  // A token that is cancelled once `flag` reads true.
  explicit CancelToken(WatchReceiver<bool> flag);

  bool cancelled() const { return flag_.borrow(); }
  // False for a token that can never be cancelled (the default one): waiting on it is pointless.
  bool cancellable() const noexcept { return cancellable_; }

  // Completes once the token is cancelled (at once when it is already); never when it cannot be
  // cancelled any more. Cancelling the awaiting coroutine ends the wait (operation_aborted).
  Task<void> wait() const;

  // The token as a watched flag (true = cancelled), for code that waits on one.
  WatchReceiver<bool> flag() const { return flag_; }

private:
  // Only ever read (copied, borrowed): copies made on several threads at once are safe.
  WatchReceiver<bool> flag_;
  bool cancellable_ = true;
};

namespace detail {
struct CancelState {
  WatchSender<bool> flag{false};
  std::mutex mu;
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelState>> children;
};
}  // namespace detail

class CancelSource {
public:
  CancelSource();

  CancelToken token() const;
  // Cancels this source and every child of it; idempotent.
  void cancel() const;
  bool cancelled() const;
  // A new source that is cancelled when this one is (at once when this one already is).
  CancelSource child() const;

private:
  explicit CancelSource(std::shared_ptr<detail::CancelState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::CancelState> st_;
};

// A stop signal: a watched boolean, true meaning "stop", for loops that run until told (the node's
// agent and supervisor). Unlike a token's source, a sender that is gone counts as "stop", so that
// no loop spins on a closed signal.
using StopSender = WatchSender<bool>;
using StopReceiver = WatchReceiver<bool>;
// Whether `stop` says stop: true, or its sender gone.
bool stop_requested(const StopReceiver& stop);

// Sleeps `d` on `clock` unless `token` is cancelled first. True when the whole time passed.
Task<bool> sleep_for(Clock& clock, Duration d, CancelToken token);
// The same on the real clock.
Task<bool> sleep(Duration d, CancelToken token);

}  // namespace runtime
