#include "rt/mutex.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "rt/event.hpp"

namespace {

namespace asio = boost::asio;

TEST(Mutex, WaitersAreServedInArrivalOrderAndCancelledOnesLeaveTheQueue) {
  asio::io_context ctx;
  rt::Mutex m;
  rt::Event release;
  std::vector<int> order;
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
    auto g = co_await m.lock();
    order.push_back(0);
    co_await release.wait();  // held across a suspension
  }, asio::detached);
  ctx.poll();
  asio::cancellation_signal sig;
  for (int i = 1; i <= 5; ++i) {
    auto body = [&, i]() -> rt::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    };
    if (i == 3)
      asio::co_spawn(ctx, body, asio::bind_cancellation_slot(sig.slot(), asio::detached));
    else
      asio::co_spawn(ctx, body, asio::detached);
    ctx.poll();  // each one queues before the next arrives
  }
  EXPECT_FALSE(m.try_lock());  // no barging past the queue
  sig.emit(asio::cancellation_type::terminal);
  ctx.poll();
  release.set();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(Mutex, LockedValueAcrossThreads) {
  asio::io_context ctx;
  rt::Locked<int> counter(0);
  constexpr int tasks = 4, rounds = 500;
  for (int t = 0; t < tasks; ++t)
    asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
      for (int i = 0; i < rounds; ++i) {
        auto g = co_await counter.lock();
        int v = *g;
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);  // yield while holding
        *g = v + 1;
      }
    }, asio::detached);
  std::vector<std::thread> th;
  for (int i = 0; i < 3; ++i) th.emplace_back([&] { ctx.run(); });
  for (auto& x : th) x.join();
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, tasks * rounds);
}

}  // namespace
