// Tasks owned together: started into one group, cancelled together, awaited together.
//
//   runtime::TaskGroup group;                         // owned by one scope (a connection, say)
//   group.spawn(ex, work(group.token()));             // each on a strand of its own
//   ConnectionContext ctx{..., group.handle()};       // tasks start more through copies of it
//   group.cancel();                                   // cancels group.token() and its children
//   bool all = co_await group.close(*clock, 5s);      // cancels, then waits; false: some still run
//
// `cancel` is cooperative: it cancels the group's token, and with it every source made from it
// (`source().child()`), so transfers, children and sleeps that honour those tokens end early. A
// task that never looks at the token runs to its end; that is how a task says its work must not
// be cut short. A task started with `spawn_stoppable` is stopped where it waits instead (a loop
// that only ends when told). `join` waits for every task of the group, those started while it
// waits included. A task's exception is logged to stderr (as runtime::spawn_detached does) and
// ends that task only.
//
// The group is owned by one scope, which ends it with an awaited `close`: a destructor cannot
// wait. A group dropped without it is cancelled all the same, so nothing it started keeps
// working for a scope that has gone; the tasks then end on their own (each holds what it uses).
// Copies of `handle()` start tasks into the group from anywhere and may outlive it (a task then
// sees its token cancelled). Thread-safe.
#pragma once

#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/wait_list.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

namespace runtime {

namespace detail {
struct TaskGroupState {
  CancelSource source;
  mutable std::mutex mu;
  std::size_t running = 0;
  WaitList<> joiners;
};
}  // namespace detail

class TaskGroup {
public:
  // What the group's tasks are handed: starting more tasks into it, and its token.
  class Handle {
  public:
    // Starts `task` in the group, on a new strand of `ex`.
    void spawn(Executor ex, Task<void> task) const;
    // The same, and the group's cancel stops the task where it waits (terminal cancellation).
    void spawn_stoppable(Executor ex, Task<void> task) const;

    CancelToken token() const { return st_->source.token(); }
    // For tokens of single tasks that the group's cancel reaches too: `source().child()`.
    const CancelSource& source() const noexcept { return st_->source; }
    // Tasks started and not yet ended.
    std::size_t running() const;

  private:
    friend class TaskGroup;
    explicit Handle(std::shared_ptr<detail::TaskGroupState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::TaskGroupState> st_;
  };

  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group (see above); its tasks go on until they end.
  ~TaskGroup();

  Handle handle() const { return handle_; }
  void spawn(Executor ex, Task<void> task) const { handle_.spawn(std::move(ex), std::move(task)); }
  void spawn_stoppable(Executor ex, Task<void> task) const { handle_.spawn_stoppable(std::move(ex), std::move(task)); }
  CancelToken token() const { return handle_.token(); }
  const CancelSource& source() const noexcept { return handle_.source(); }
  std::size_t running() const { return handle_.running(); }

  // Cancels the group's token (see above); tasks started afterwards see it cancelled too.
  void cancel() const;

  // Waits until no task of the group runs. Cancelling the awaiting coroutine ends the wait, not
  // the tasks.
  Task<void> join() const;
  // The same for at most `limit` of `clock`'s time: whether the group became empty.
  Task<bool> join_for(Clock& clock, Duration limit) const;
  // The end of the owning scope: cancels, then waits as `join` does.
  Task<void> close() const;
  // The same for at most `limit`, as `join_for` does.
  Task<bool> close(Clock& clock, Duration limit) const;

private:
  Handle handle_;
};

}  // namespace runtime
