// Tasks owned together: started into one group, cancelled together, awaited together.
//
//   runtime::TaskGroup group;
//   group.spawn(ex, work(group.token()));             // each on a strand of its own
//   group.cancel();                                   // cancels group.token() and its children
//   bool all = co_await group.join_for(*clock, 5s);   // false: some still run (and go on)
//
// `cancel` is cooperative: it cancels the group's token, and with it every source made from it
// (`source().child()`), so transfers, children and sleeps that honour those tokens end early. A
// task that never looks at the token runs to its end; that is how a task says its work must not
// be cut short. `join` waits for every task of the group, those started while it waits included.
// A task's exception is logged to stderr (as runtime::spawn_detached does) and ends that task only.
// Copies share one group. Thread-safe.
#pragma once

#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/wait_list.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

namespace runtime {

class TaskGroup {
public:
  TaskGroup();

  // Starts `task` in the group, on a new strand of `ex`.
  void spawn(Executor ex, Task<void> task) const;

  // Cancels the group's token (see above); tasks started afterwards see it cancelled too.
  void cancel() const;
  CancelToken token() const { return st_->source.token(); }
  // For tokens of single tasks that the group's cancel reaches too: `source().child()`.
  const CancelSource& source() const noexcept { return st_->source; }

  // Tasks started and not yet ended.
  std::size_t running() const;

  // Waits until no task of the group runs. Cancelling the awaiting coroutine ends the wait, not
  // the tasks.
  Task<void> join() const;
  // The same for at most `limit` of `clock`'s time: whether the group became empty.
  Task<bool> join_for(Clock& clock, Duration limit) const;

private:
  struct State {
    CancelSource source;
    mutable std::mutex mu;
    std::size_t running = 0;
    detail::WaitList<> joiners;
  };
  std::shared_ptr<State> st_;
};

}  // namespace runtime
