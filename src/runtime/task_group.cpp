#include "runtime/task_group.hpp"

#include "runtime/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace runtime {

namespace {

// Runs `task` until it ends or `token` is cancelled; the task is then stopped where it waits.
Task<void> until_cancelled(Task<void> task, CancelToken token) {
  auto stopped = token.wait();
  (void)co_await select(std::move(task), std::move(stopped));
}

}  // namespace

void TaskGroup::Handle::spawn(Executor ex, Task<void> task) const {
  {
    std::lock_guard lock(st_->mu);
    ++st_->running;
  }
  // The completion runs once the task's frame is gone, so whatever the task held (copies of a
  // queue's sender, say) has been let go when the group counts it ended.
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task), [st = st_](std::exception_ptr e) {
    report_background_failure(e);
    std::lock_guard lock(st->mu);
    if (--st->running == 0) st->joiners.wake_all();
  });
}

void TaskGroup::Handle::spawn_stoppable(Executor ex, Task<void> task) const {
  spawn(std::move(ex), until_cancelled(std::move(task), token()));
}

std::size_t TaskGroup::Handle::running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

TaskGroup::TaskGroup() : handle_(std::make_shared<detail::TaskGroupState>()) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::cancel() const { handle_.st_->source.cancel(); }

Task<void> TaskGroup::join() const {
  auto st = handle_.st_;
  detail::TaskGroupState* raw = st.get();
  co_await detail::park(st, st->mu, st->joiners, [raw] { return raw->running == 0; });
}

Task<bool> TaskGroup::join_for(Clock& clock, Duration limit) const {
  co_return co_await with_timeout(clock, limit, join());
}

Task<void> TaskGroup::close() const {
  cancel();
  co_await join();
}

Task<bool> TaskGroup::close(Clock& clock, Duration limit) const {
  cancel();
  co_return co_await join_for(clock, limit);
}

}  // namespace runtime
