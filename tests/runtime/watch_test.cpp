/*
 * Exercises a watch channel, which keeps one latest value and lets each receiver ask whether
 * something it has not seen was published. Tests without a runtime poll has_changed() directly;
 * the rest drive small coroutines through block_on or spawn and compare what they return.
 * Receivers are subscribed before the send or close under test, so the expected result holds
 * whether or not the spawned task has started waiting.
 */
#include "runtime/watch.hpp"
#include "runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

runtime::Task<std::optional<int>> next_value(runtime::WatchReceiver<int> rx) {
  const bool changed = co_await rx.changed();
  if (!changed) co_return std::nullopt;
  co_return rx.borrow();
}

// Counts how many wake-ups a receiver gets until the value reaches `last`.
runtime::Task<int> count_wakeups(runtime::WatchReceiver<int> rx, int last) {
  int n = 0;
  for (;;) {
    const bool changed = co_await rx.changed();
    if (!changed) break;
    ++n;
    // Stops without another changed(), which would wait forever while the sender is alive and
    // silent.
    if (rx.borrow() == last) break;
  }
  co_return n;
}

TEST(Watch, NewReceiverCountsTheCurrentValueAsSeen) {
  runtime::WatchSender<int> tx(7);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 7);
  tx.send(8);
  EXPECT_TRUE(rx.has_changed());
  // Subscribed after send(8), so 8 counts as seen here while it is still pending for rx.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 8);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, EveryPublicationWakesEveryReceiverEvenWithTheSameValue) {
  runtime::Runtime rt(3);
  runtime::WatchSender<int> tx(1);
  std::vector<runtime::JoinHandle<std::optional<int>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(runtime::spawn(rt.executor(), next_value(tx.subscribe())));
  tx.send(1);  // unchanged value: still a publication
  for (auto& h : waiting) EXPECT_EQ(h.wait_blocking(), 1);
}

TEST(Watch, UnseenPublicationsMerge) {
  runtime::Runtime rt(2);
  runtime::WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(1);
  tx.send(2);
  // All sends precede the first changed(), so borrow() already gives 3 on the first wake-up and
  // the loop ends with n = 1.
  tx.send(3);
  // Three publications, one wake-up, the latest value.
  EXPECT_EQ(rt.block_on(count_wakeups(rx, 3)), 1);
}

TEST(Watch, ClosedSenderIsObservableAfterUnseenValues) {
  runtime::Runtime rt(2);
  std::optional<runtime::WatchSender<std::string>> tx(std::in_place, "a");
  auto rx = tx->subscribe();
  auto copy = *tx;
  tx->send("b");
  tx.reset();
  EXPECT_FALSE(rx.is_closed());  // a copy of the sender is still alive
  copy.send("c");
  { auto gone = std::move(copy); }
  EXPECT_TRUE(rx.is_closed());
  // Takes the receiver by reference so that both calls advance the same rx: the first consumes
  // "c", the second finds only the close.
  auto probe = [](runtime::WatchReceiver<std::string>& r) -> runtime::Task<bool> { co_return co_await r.changed(); };
  EXPECT_TRUE(rt.block_on(probe(rx)));  // the unseen "c" comes first
  EXPECT_EQ(rx.borrow(), "c");
  EXPECT_FALSE(rt.block_on(probe(rx)));
}

TEST(Watch, ClosingWakesAParkedReceiver) {
  runtime::Runtime rt(2);
  runtime::WatchSender<int> tx(0);
  auto h = runtime::spawn(rt.executor(), next_value(tx.subscribe()));
  tx.close();
  EXPECT_EQ(h.wait_blocking(), std::nullopt);
}

runtime::Task<std::optional<int>> wait_at_least(runtime::WatchReceiver<int> rx, int n) {
  // Testing with >= rather than == lets the wait succeed even if merged publications skip the
  // exact value n.
  co_return co_await rx.wait_for([n](const int& v) { return v >= n; });
}

TEST(Watch, ConcurrentModifiesAreNeverLostAndWaitForSeesTheResult) {
  runtime::Runtime rt(4);
  runtime::WatchSender<int> tx(0);
  constexpr int threads = 4, each = 2000;
  auto waiter = runtime::spawn(rt.executor(), wait_at_least(tx.subscribe(), threads * each));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // The increment runs inside modify, so reading and writing are one step; 4 threads of 2000
      // must give exactly 8000.
      for (int i = 0; i < each; ++i) tx.modify([](int& v) { ++v; });
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(tx.current(), threads * each);
  EXPECT_EQ(waiter.wait_blocking(), threads * each);
}

TEST(Watch, WaitForEndsWithNoneWhenTheSenderClosesFirst) {
  runtime::Runtime rt(2);
  std::optional<runtime::WatchSender<int>> tx(std::in_place, 0);
  auto waiter = runtime::spawn(rt.executor(), wait_at_least(tx->subscribe(), 10));
  // 3 is below the limit of 10, so the waiter keeps waiting until reset() destroys the only
  // sender.
  tx->send(3);
  tx.reset();
  EXPECT_EQ(waiter.wait_blocking(), std::nullopt);
}

TEST(Watch, ModifyIfPublishesOnlyWhenAsked) {
  runtime::WatchSender<int> tx(1);
  auto rx = tx.subscribe();
  EXPECT_FALSE(tx.modify_if([](int&) { return false; }));
  EXPECT_FALSE(rx.has_changed());
  // The returned bool decides: ++v makes 2, and 2 > 0 publishes it.
  EXPECT_TRUE(tx.modify_if([](int& v) { return ++v > 0; }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
}

TEST(Watch, ModifyReturnsTheFunctionsResult) {
  runtime::WatchSender<int> tx(5);
  auto rx = tx.subscribe();
  // Returns 5 * 2 = 10 without assigning to v, so the stored value stays 5.
  EXPECT_EQ(tx.modify([](int& v) { return v * 2; }), 10);
  EXPECT_TRUE(rx.has_changed());  // a publication even though the value is unchanged
}

}  // namespace
