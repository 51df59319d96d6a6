// Cancel tokens, task groups, and the cancels that the HTTP client and child processes honour.
#include "runtime/cancel.hpp"
#include "runtime/http.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_group.hpp"
#include "support/eventually.hpp"
#include "support/https_fake.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::CancelSource;
using runtime::CancelToken;
using runtime::Task;
using test_support::eventually;
namespace proc = runtime::process;

template <class T>
T on_strand(runtime::Runtime& rt, Task<T> task) {
  return runtime::spawn(rt.executor(), std::move(task)).wait_blocking();
}

using test_support::process_gone;

TEST(CancelToken, SourcesChildrenAndFlags) {
  CancelToken never;
  EXPECT_FALSE(never.cancelled());
  EXPECT_FALSE(never.cancellable());

  CancelSource parent;
  CancelToken token = parent.token();
  CancelSource child = parent.child();
  CancelSource other;
  EXPECT_TRUE(token.cancellable());
  EXPECT_FALSE(token.cancelled());
  child.cancel();  // a child alone leaves its parent alone
  EXPECT_TRUE(child.token().cancelled());
  EXPECT_FALSE(token.cancelled());

  CancelSource second = parent.child();
  auto flag = second.token().flag();
  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(second.cancelled());
  EXPECT_TRUE(flag.borrow());
  EXPECT_TRUE(parent.child().cancelled()) << "a child of a cancelled source starts cancelled";
  EXPECT_FALSE(other.cancelled());

  runtime::WatchSender<bool> watched(false);
  CancelToken from_flag(watched.subscribe());
  EXPECT_FALSE(from_flag.cancelled());
  watched.send(true);
  EXPECT_TRUE(from_flag.cancelled());
}

Task<bool> wait_then_true(CancelToken token) {
  co_await token.wait();
  co_return true;
}

TEST(CancelToken, WaitsAndSleepsEndOnCancel) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  CancelSource source;
  auto waiting = runtime::spawn(rt.executor(), wait_then_true(source.token()));
  auto sleeping = runtime::spawn(rt.executor(), runtime::sleep_for(*clock, 1h, source.token()));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(waiting.finished());
  source.cancel();
  EXPECT_TRUE(waiting.wait_blocking());
  EXPECT_FALSE(sleeping.wait_blocking()) << "cancelled before the hour passed";
  EXPECT_EQ(clock->sleepers(), 0u);

  // The time passing first, and a token that can never be cancelled.
  CancelSource idle;
  auto full = runtime::spawn(rt.executor(), runtime::sleep_for(*clock, 1s, idle.token()));
  auto plain = runtime::spawn(rt.executor(), runtime::sleep_for(*clock, 1s, CancelToken()));
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(1s);
  EXPECT_TRUE(full.wait_blocking());
  EXPECT_TRUE(plain.wait_blocking());

  // A wait on a token that is never cancelled ends only when its own coroutine is cancelled.
  auto never = runtime::spawn(rt.executor(), wait_then_true(CancelToken()));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(never.finished());
  never.abort();
  EXPECT_THROW(never.wait_blocking(), boost::system::system_error);
}

Task<void> until_cancelled(CancelToken token, std::shared_ptr<std::atomic<int>> ended) {
  co_await token.wait();
  ended->fetch_add(1);
}

Task<void> sleeps_on(std::shared_ptr<runtime::Clock> clock, CancelToken token,
                     std::shared_ptr<std::atomic<int>> ended) {
  (void)co_await runtime::sleep_for(*clock, 24h, token);
  ended->fetch_add(1);
}

bool is_set(bool v) { return v; }

Task<void> ignores_the_token(runtime::WatchReceiver<bool> release, std::shared_ptr<std::atomic<int>> ended) {
  (void)co_await release.wait_for(&is_set);
  ended->fetch_add(1);
}

Task<void> throws() {
  co_await runtime::sleep(1ms);
  throw std::runtime_error("a task that fails");
}

Task<bool> join_within(const runtime::TaskGroup& group, std::shared_ptr<runtime::Clock> clock,
                       runtime::Duration limit) {
  co_return co_await group.join_for(*clock, limit);
}

TEST(TaskGroup, CancelReachesEveryTaskThatHonoursItAndJoinReturns) {
  runtime::Runtime rt(4);
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::TaskGroup group;
  auto ended = std::make_shared<std::atomic<int>>(0);
  CancelSource job = group.source().child();  // the token of one job, cancelled with the group
  for (int i = 0; i < 3; ++i) group.spawn(rt.executor(), until_cancelled(group.token(), ended));
  group.spawn(rt.executor(), sleeps_on(clock, job.token(), ended));
  group.spawn(rt.executor(), throws());
  runtime::WatchSender<bool> release(false);
  group.spawn(rt.executor(), ignores_the_token(release.subscribe(), ended));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  ASSERT_TRUE(eventually([&] { return group.running() == 5; })) << "the failing task ended alone";

  group.cancel();
  ASSERT_TRUE(eventually([&] { return ended->load() == 4; }));
  // The task that does not look at the token keeps the group busy: a bounded join says so.
  auto bounded = runtime::spawn(rt.executor(), join_within(group, clock, 5s));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(5s);
  EXPECT_FALSE(bounded.wait_blocking());
  EXPECT_EQ(group.running(), 1u);

  release.send(true);
  auto real = std::shared_ptr<runtime::Clock>(runtime::system_clock());
  EXPECT_TRUE(on_strand(rt, join_within(group, real, 10s)));
  EXPECT_EQ(ended->load(), 5);
  EXPECT_EQ(group.running(), 0u);

  // Tasks started after the cancel see it at once; an empty group joins at once.
  group.spawn(rt.executor(), until_cancelled(group.token(), ended));
  EXPECT_TRUE(on_strand(rt, join_within(group, real, 10s)));
  EXPECT_EQ(ended->load(), 6);
}

Task<bool> close_within(const runtime::TaskGroup& group, std::shared_ptr<runtime::Clock> clock,
                        runtime::Duration limit) {
  co_return co_await group.close(*clock, limit);
}

// How the owning scope ends a group, by the kinds of task in it: closed (cancelled, then awaited
// within a limit) or dropped (cancelled, not awaited). Either way the tasks that honour the token
// end and a stoppable one is stopped where it waits; one that ignores the token goes on until it
// ends by itself, and the handle the tasks hold still works once the owner is gone.
TEST(TaskGroup, TheOwnerEndsItsTasksByCloseOrByDrop) {
  enum class Kind { honours, stoppable, ignores };
  struct Case {
    const char* name;
    std::vector<Kind> tasks;
    bool drop;  // else closed
  };
  const Case cases[] = {
      {"empty, closed", {}, false},
      {"honouring, closed", {Kind::honours, Kind::honours}, false},
      {"stoppable, closed", {Kind::stoppable, Kind::honours}, false},
      {"one ignores the token, closed", {Kind::honours, Kind::ignores, Kind::stoppable}, false},
      {"honouring and stoppable, dropped", {Kind::honours, Kind::stoppable}, true},
      {"one ignores the token, dropped", {Kind::ignores, Kind::honours}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(4);
    auto clock = std::make_shared<runtime::ManualClock>();
    auto ended = std::make_shared<std::atomic<int>>(0);
    runtime::WatchSender<bool> release(false);
    std::optional<runtime::TaskGroup> group(std::in_place);
    const runtime::TaskGroup::Handle handle = group->handle();
    int honouring = 0;
    int ignoring = 0;
    for (Kind kind : c.tasks) {
      switch (kind) {
        case Kind::honours:
          handle.spawn(rt.executor(), until_cancelled(handle.token(), ended));
          ++honouring;
          break;
        case Kind::stoppable:
          // Stopped where it waits, so it never counts itself ended.
          handle.spawn_stoppable(rt.executor(), ignores_the_token(release.subscribe(), ended));
          break;
        case Kind::ignores:
          handle.spawn(rt.executor(), ignores_the_token(release.subscribe(), ended));
          ++ignoring;
          break;
      }
    }
    ASSERT_TRUE(eventually([&] { return handle.running() == c.tasks.size(); }));
    EXPECT_EQ(ended->load(), 0);

    if (c.drop) {
      group.reset();
    } else {
      auto closing = runtime::spawn(rt.executor(), close_within(*group, clock, 5s));
      if (ignoring > 0) {
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(5s);
      }
      EXPECT_EQ(closing.wait_blocking(), ignoring == 0);
    }
    ASSERT_TRUE(eventually([&] { return handle.running() == static_cast<std::size_t>(ignoring); }));
    EXPECT_EQ(ended->load(), honouring);
    EXPECT_TRUE(handle.token().cancelled());

    release.send(true);
    ASSERT_TRUE(eventually([&] { return handle.running() == 0; }));
    EXPECT_EQ(ended->load(), honouring + ignoring);
    // A task started afterwards through the handle sees the group cancelled.
    handle.spawn(rt.executor(), until_cancelled(handle.token(), ended));
    ASSERT_TRUE(eventually([&] { return handle.running() == 0; }));
    EXPECT_EQ(ended->load(), honouring + ignoring + 1);
    group.reset();
  }
}

class TransferCancel : public ::testing::Test {
protected:
  test_support::TestPki pki;
  test_support::HttpsFake fake{pki.loopback};
  runtime::Runtime rt{2};
  runtime::http::Client client{runtime::http::ClientOptions{.trust_anchors_pem = pki.ca.cert_pem()}};
};

TEST_F(TransferCancel, ASlowTransferEndsPromptlyWhenItsTokenIsCancelled) {
  // One byte every 50 ms for about 14 hours: only the cancel can end it.
  fake.push("GET", "/slow", {.body = "x", .zero_fill = 1'000'000, .drip = 50ms});
  CancelSource source;
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  runtime::http::Request request = runtime::http::Request::get(fake.origin() + "/slow");
  request.cancel = source.token();
  request.on_progress = [received](std::uint64_t got, std::uint64_t) {
    received->store(got);
    return true;
  };
  auto transfer = runtime::spawn(rt.executor(), client.send(std::move(request)));
  ASSERT_TRUE(eventually([&] { return received->load() >= 3; }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  source.cancel();
  auto result = transfer.wait_blocking();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "error sending request for url (" + fake.origin() + "/slow): request cancelled");
  EXPECT_TRUE(result.error().is(runtime::ErrorKind::cancelled));

  // A token cancelled before the request starts: nothing is sent.
  const std::size_t before = fake.request_count();
  runtime::http::Request late = runtime::http::Request::get(fake.origin() + "/slow");
  late.cancel = source.token();
  auto refused = rt.block_on(client.send(std::move(late)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().ends_with("request cancelled"));
  EXPECT_TRUE(refused.error().is(runtime::ErrorKind::cancelled));
  EXPECT_EQ(fake.request_count(), before);
}

// A child that blocks for ever with a grandchild in its process group; its first output line is
// the grandchild's pid.
proc::Spec blocked_family() {
  proc::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 1000 & echo $!; sleep 1000; wait"};
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Null;
  return spec;
}

struct Family {
  int child = 0;
  int grandchild = 0;
  std::string error;
  runtime::ErrorKind kind = runtime::ErrorKind::general;
};

// `collect`: true for the collect path, false for Child::wait.
Task<Family> run_cancelled(CancelToken token, std::shared_ptr<std::atomic<int>> started, bool collect) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = proc::spawn(ex, blocked_family());
  Family family;
  if (!child) co_return family;
  family.child = child->pid();
  proc::LineReader lines(*child->stdout_pipe());
  auto first = co_await lines.next();
  if (first && *first) family.grandchild = std::stoi(**first);
  started->store(family.grandchild);
  if (collect) {
    proc::CollectOptions options;
    auto out = co_await proc::collect(*child, options, token);
    family.error = out ? "collected" : out.error().message();
    if (!out) family.kind = out.error().kind();
  } else {
    auto status = co_await child->wait(token);
    family.error = status ? "exited" : status.error().message();
    if (!status) family.kind = status.error().kind();
  }
  co_return family;
}

TEST(ChildCancel, ABlockedChildIsKilledWithItsGroupAndAwaited) {
  runtime::Runtime rt(2);
  for (bool collect : {false, true}) {
    SCOPED_TRACE(collect ? "collect" : "wait");
    CancelSource source;
    auto started = std::make_shared<std::atomic<int>>(0);
    auto run = runtime::spawn(rt.executor(), run_cancelled(source.token(), started, collect));
    ASSERT_TRUE(eventually([&] { return started->load() != 0; }));
    std::this_thread::sleep_for(50ms);  // the wait is under way
    EXPECT_FALSE(run.finished());
    const auto cancelled_at = std::chrono::steady_clock::now();
    source.cancel();
    Family family = run.wait_blocking();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    EXPECT_EQ(family.error, "cancelled");
    EXPECT_EQ(family.kind, runtime::ErrorKind::cancelled);
    // The child was awaited (reaped); the grandchild went with the group.
    EXPECT_TRUE(process_gone(family.child));
    EXPECT_TRUE(eventually([&] { return process_gone(family.grandchild); })) << family.grandchild;
  }
}

Task<std::string> wait_exit(CancelToken token) {
  auto ex = co_await boost::asio::this_coro::executor;
  proc::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exit 4"};
  auto child = proc::spawn(ex, spec);
  if (!child) co_return "not started";
  auto status = co_await child->wait(token);
  co_return status ? status->text() : status.error().message();
}

TEST(ChildCancel, AChildThatEndsFirstGivesItsStatus) {
  runtime::Runtime rt(2);
  CancelSource source;
  EXPECT_EQ(on_strand(rt, wait_exit(source.token())), "exit status: 4");
  EXPECT_EQ(on_strand(rt, wait_exit(CancelToken())), "exit status: 4");
}

}  // namespace
