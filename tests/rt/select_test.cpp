#include "rt/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "rt/event.hpp"
#include "tools/testkit/run.hpp"

namespace {

namespace asio = boost::asio;
using testkit::run;

TEST(Select, BiasedTakesFirstReadyInOrderAndLosesNothing) {
  asio::io_context ctx;
  auto [ta, ra] = rt::unbounded_channel<int>();
  auto [tb, rb] = rt::unbounded_channel<int>();
  auto [tc, rc] = rt::unbounded_channel<int>();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ta.try_send(100 + i));
    ASSERT_TRUE(tb.try_send(200 + i));
    ASSERT_TRUE(tc.try_send(300 + i));
  }
  auto got = run(ctx, [&]() -> rt::awaitable<std::vector<int>> {
    std::vector<int> v;
    for (int pass = 0; pass < 9; ++pass) {
      auto a = rt::recv_some(ra);
      auto b = rt::recv_some(rb);
      auto c = rt::recv_some(rc);
      switch (co_await rt::select_biased(a, b, c)) {
        case 0: v.push_back(*a.item); EXPECT_FALSE(b.item || c.item); break;
        case 1: v.push_back(*b.item); EXPECT_FALSE(a.item || c.item); break;
        case 2: v.push_back(*c.item); EXPECT_FALSE(a.item || b.item); break;
      }
      if (pass == 1) {
        EXPECT_TRUE(tb.try_send(299));  // b stays behind a while a has items
      }
    }
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector<int>{100, 101, 102, 200, 201, 202, 299, 300, 301}));
  EXPECT_EQ(rc.try_recv(), 302);
}

TEST(Select, WaitsForAnItemSentFromAnotherThread) {
  asio::io_context ctx;
  auto [ta, ra] = rt::channel<int>(1);
  auto [tb, rb] = rt::channel<int>(1);
  std::thread t([tb = std::move(tb)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(tb.send_blocking(7));
  });
  auto [idx, val] = run(ctx, [&]() -> rt::awaitable<std::pair<std::size_t, int>> {
    auto a = rt::recv_some(ra);
    auto b = rt::recv_some(rb);
    auto i = co_await rt::select_biased(a, b);
    co_return std::pair{i, b.item.value_or(-1)};
  }());
  t.join();
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(val, 7);
}

TEST(Select, ClosedChannelFiresOnlyForRecvAndSwitchedOffBranchesAreSkipped) {
  asio::io_context ctx;
  auto [ta, ra] = rt::unbounded_channel<int>();
  auto [tb, rb] = rt::unbounded_channel<int>();
  ta.reset();  // a is closed and empty
  ASSERT_TRUE(tb.try_send(5));
  run(ctx, [&]() -> rt::awaitable<void> {
    {  // recv_some skips the closed channel and goes on with the next branch
      auto a = rt::recv_some(ra);
      auto b = rt::recv_some(rb).when(false);
      EXPECT_TRUE(tb.try_send(6));
      auto c = rt::recv_some(rb);
      EXPECT_EQ(co_await rt::select_biased(a, b, c), 2u);
      EXPECT_TRUE(a.closed);
      EXPECT_EQ(c.item, 5);
    }
    {  // recv reports the end of the channel
      auto a = rt::recv(ra);
      auto b = rt::recv(rb);
      EXPECT_EQ(co_await rt::select_biased(a, b), 0u);
      EXPECT_FALSE(a.item);
      EXPECT_TRUE(a.closed);
      EXPECT_EQ(rb.try_recv(), 6);  // untouched
    }
  }());
}

// A select cancelled while an item arrives either returns the item or leaves it in the channel,
// whichever of the two reached it first; the item is never lost.
TEST(Select, CancellationRacingAnItemLosesNothing) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first);
    asio::io_context ctx;
    auto [tx, rx] = rt::unbounded_channel<int>();
    asio::cancellation_signal sig;
    std::optional<int> returned;
    std::exception_ptr err;
    bool finished = false;
    asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
      auto b = rt::recv_some(rx);
      co_await rt::select_biased(b);
      returned = b.item;
    }, asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
      finished = true;
      err = e;
    }));
    ctx.poll();
    if (cancel_first) sig.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(tx.try_send(1));
    if (!cancel_first) sig.emit(asio::cancellation_type::terminal);
    ctx.run();
    EXPECT_TRUE(finished);
    auto left = rx.try_recv();
    if (cancel_first) {
      EXPECT_TRUE(err);
      EXPECT_EQ(left, 1);
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(returned, 1);
      EXPECT_EQ(left, std::nullopt);
    }
  }
}

TEST(Select, RandomStartIsFair) {
  asio::io_context ctx;
  constexpr int rounds = 3000;
  auto [ta, ra] = rt::unbounded_channel<int>();
  auto [tb, rb] = rt::unbounded_channel<int>();
  auto [tc, rc] = rt::unbounded_channel<int>();
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(ta.try_send(i));
    ASSERT_TRUE(tb.try_send(i));
    ASSERT_TRUE(tc.try_send(i));
  }
  auto counts = run(ctx, [&]() -> rt::awaitable<std::array<int, 3>> {
    std::array<int, 3> n{};
    std::array<int, 3> next{};
    for (int i = 0; i < rounds; ++i) {
      auto a = rt::recv_some(ra);
      auto b = rt::recv_some(rb);
      auto c = rt::recv_some(rc);
      auto k = co_await rt::select_random(a, b, c);
      ++n[k];
      auto& item = k == 0 ? a.item : k == 1 ? b.item : c.item;
      EXPECT_EQ(*item, next[k]++);  // each channel's items in order, none skipped
    }
    co_return n;
  }());
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(counts[k], rounds / 3 - rounds / 10) << k;
    EXPECT_LT(counts[k], rounds / 3 + rounds / 10) << k;
  }
}

TEST(Select, EventsNotifiersPredicatesAndWaitGroups) {
  asio::io_context ctx;
  rt::Event ev;
  rt::Notifier readable;
  rt::WaitGroup wg;
  int level = 0;
  wg.add(2);
  std::vector<std::size_t> v;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      auto e = rt::on_set(ev).when(v.size() == 3);
      auto n = rt::notified(readable);
      auto p = rt::ready_if(readable, [&] { return level > 0; });
      auto g = rt::on_zero(wg).when(v.size() == 2);
      auto k = co_await rt::select_biased(e, n, p, g);
      if (k == 1) level = 1;
      if (k == 2) level = 0;
      v.push_back(k);
    }
    co_await ev.wait();  // stays set
    co_await wg.wait();
    done = true;
  }, asio::detached);
  ctx.poll();
  EXPECT_TRUE(v.empty());
  std::thread([&] {
    readable.notify();
    readable.notify();  // collapses into one permit
  }).join();
  ctx.poll();
  EXPECT_EQ(v, (std::vector<std::size_t>{1, 2}));
  std::thread([&] { wg.done(); }).join();
  ctx.poll();
  EXPECT_EQ(v.size(), 2u);
  std::thread([&] { wg.done(); }).join();
  ctx.poll();
  EXPECT_EQ(v.size(), 3u);
  std::thread([&] { ev.set(); }).join();
  ctx.run();
  EXPECT_EQ(v, (std::vector<std::size_t>{1, 2, 3, 0}));
  EXPECT_TRUE(done);
  EXPECT_FALSE(readable.take());
}

TEST(Select, EventWakesManyWaiters) {
  asio::io_context ctx;
  rt::Event ev;
  int woke = 0;
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
      co_await ev.wait();
      ++woke;
    }, asio::detached);
  ctx.poll();
  EXPECT_EQ(woke, 0);
  std::thread([&] { ev.set(); }).join();
  ctx.run();
  EXPECT_EQ(woke, 5);
}

// A waiting select keeps the io_context running, and a context destroyed while a select waits
// frees everything (the leak checker would flag a cycle through the suspended coroutine).
TEST(Select, PendingWaitCountsAsWorkAndDiesWithTheContext) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, [&rx = rx]() -> rt::awaitable<void> { co_await rx.recv(); }, asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ctx.stopped());  // run_for would have returned early and stopped without work
  }
  ASSERT_TRUE(tx.try_send(1));
}

}  // namespace
