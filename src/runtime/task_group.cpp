#include "runtime/task_group.hpp"

#include "runtime/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace runtime {

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {}

void TaskGroup::spawn(Executor ex, Task<void> task) const {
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

void TaskGroup::cancel() const { st_->source.cancel(); }

std::size_t TaskGroup::running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

Task<void> TaskGroup::join() const {
  auto st = st_;
  State* raw = st.get();
  co_await detail::park(st, st->mu, st->joiners, [raw] { return raw->running == 0; });
}

Task<bool> TaskGroup::join_for(Clock& clock, Duration limit) const {
  co_return co_await with_timeout(clock, limit, join());
}

}  // namespace runtime
