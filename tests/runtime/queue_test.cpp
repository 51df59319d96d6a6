/*
 * Checks the unbounded and bounded queues through what their two ends observe: the order of items,
 * how a stream ends, and what a send reports once the other side has closed or gone. Tests that
 * must suspend start a Runtime and run coroutines on it through block_on or spawn; the others call
 * the non-waiting operations straight from the test thread. The shared reader, drain, stops only
 * when recv yields nothing, so a test has to close the queue or destroy every sender before it
 * waits for the result.
 */
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

template <class T>
runtime::Task<std::vector<T>> drain(runtime::QueueReceiver<T>& rx) {
  std::vector<T> out;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

TEST(UnboundedQueue, KeepsOrderAndEndsWhenEverySenderIsGone) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::unbounded_queue<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2.send("b"));
  { auto gone = std::move(tx); }
  // Moving tx into a scoped local destroyed that sender at the brace, but the copy tx2 still keeps
  // the queue open. Only when tx2 goes the same way can drain finish.
  EXPECT_TRUE(tx2.send("c"));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UnboundedQueue, ExplicitCloseEndsTheReceiverAfterQueuedItems) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::unbounded_queue<int>();
  tx.send(1);
  tx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rt.block_on(drain(rx)), std::vector<int>{1});
}

TEST(UnboundedQueue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = runtime::unbounded_queue<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
}

TEST(UnboundedQueue, ManyProducersKeepTheirOwnOrder) {
  runtime::Runtime rt(3);
  auto [tx, rx] = runtime::unbounded_queue<std::pair<int, int>>();
  // The receiver is a by-value parameter, so it lives in the coroutine frame and the reference
  // given to drain stays valid. The lambda captures nothing, so its temporary closure may die
  // before the coroutine runs.
  auto received = runtime::spawn(rt.executor(),
                                 [](runtime::QueueReceiver<std::pair<int, int>> r)
                                     -> runtime::Task<std::vector<std::pair<int, int>>> {
                                   co_return co_await drain(r);
                                 }(std::move(rx)));
  constexpr int producers = 4, each = 1000;
  {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([p, sender = tx] {
        for (int i = 0; i < each; ++i) sender.send({p, i});
      });
    for (auto& t : threads) t.join();
    // The threads' copies are gone after the joins, so this is the last sender. If it survived the
    // block, wait_blocking below would never return.
    auto gone = std::move(tx);
  }
  auto items = received.wait_blocking();
  ASSERT_EQ(items.size(), static_cast<size_t>(producers * each));
  // next[p] is the number expected next from producer p. Producers may interleave: (0,0), (2,0),
  // (0,1) passes, while (0,1) ahead of (0,0) fails.
  std::vector<int> next(producers, 0);
  for (auto [p, i] : items) EXPECT_EQ(i, next[p]++);
}

// The writer's way of taking: everything at once, with every item counted as it is queued
// (the items queued before the count started included).
TEST(UnboundedQueue, TakeAllGetsEverythingQueuedAndOnPushCountsEachItemOnce) {
  auto [tx, rx] = runtime::unbounded_queue<std::string>();
  tx.send("a");
  tx.send("bb");
  std::size_t counted = 0;
  // Installing the callback runs it for "a" and "bb" at once, giving 1 + 2 = 3; "ccc" then brings
  // the count to 6.
  rx.on_push([&counted](const std::string& s) { counted += s.size(); });
  EXPECT_EQ(counted, 3u);
  tx.send("ccc");
  EXPECT_EQ(counted, 6u);
  std::deque<std::string> out{"kept"};
  EXPECT_TRUE(rx.take_all(out));
  EXPECT_EQ(out, (std::deque<std::string>{"kept", "a", "bb", "ccc"}));
  EXPECT_FALSE(rx.take_all(out));
  EXPECT_FALSE(rx.senders_closed());
  rx.on_push({});
  tx.send("d");
  EXPECT_EQ(counted, 6u);
  { auto gone = std::move(tx); }
  // This turns true while "d" is still queued, so a reader that sees it must take once more before
  // stopping.
  EXPECT_TRUE(rx.senders_closed());
  std::deque<std::string> last;
  EXPECT_TRUE(rx.take_all(last));
  EXPECT_EQ(last, (std::deque<std::string>{"d"}));
}

TEST(BoundedQueue, TrySendNeverWaitsAndKeepsARefusedValue) {
  auto [tx, rx] = runtime::bounded_queue<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(std::move(first)), runtime::TrySend::sent);
  // std::move is only a cast here: the pointer is taken only when the result is sent, so second
  // still owns its 2 and can be offered again.
  EXPECT_EQ(tx.try_send(std::move(second)), runtime::TrySend::full);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(std::move(second)), runtime::TrySend::sent);
  rx.close();
  auto third = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(std::move(third)), runtime::TrySend::closed);
  EXPECT_TRUE(third);
  EXPECT_EQ(**rx.try_recv(), 2);  // still receivable after close
}

runtime::Task<bool> send_one(runtime::BoundedSender<int> tx, int v) { co_return co_await tx.send(v); }

TEST(BoundedQueue, SendWaitsForRoomAndFailsWhenTheReceiverCloses) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::bounded_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), runtime::TrySend::sent);
  auto waiting = runtime::spawn(rt.executor(), send_one(tx, 2));
  EXPECT_EQ(rt.block_on(rx.recv()), 1);
  EXPECT_TRUE(waiting.wait_blocking());
  EXPECT_EQ(rx.try_recv(), 2);

  ASSERT_EQ(tx.try_send(3), runtime::TrySend::sent);
  // The close may find this send parked or not yet started; both must give false, so no wait is
  // needed in between.
  auto refused = runtime::spawn(rt.executor(), send_one(tx, 4));
  rx.close();
  EXPECT_FALSE(refused.wait_blocking());
}

TEST(BoundedQueue, CancelledReceiverLeavesTheQueueAsItWas) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::bounded_queue<int>(4);
  auto pending = runtime::spawn(rt.executor(), [](runtime::QueueReceiver<int>& r) -> runtime::Task<std::optional<int>> {
    co_return co_await r.recv();
  }(rx));
  pending.abort();
  EXPECT_THROW(pending.wait_blocking(), boost::system::system_error);
  // A cancelled receive that stayed registered could take this 5, and try_recv would then find
  // nothing.
  ASSERT_EQ(tx.try_send(5), runtime::TrySend::sent);
  EXPECT_EQ(rx.try_recv(), 5);
}

}  // namespace
