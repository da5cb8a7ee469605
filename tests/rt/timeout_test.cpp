#include "rt/timeout.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/detached.hpp>

#include "tools/testkit/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Timeout, LimitPassesFirstAndTheLateItemStaysInTheChannel) {
  asio::io_context ctx;
  rt::FakeClock clock;
  auto [tx, rx] = rt::unbounded_channel<int>();
  std::optional<rt::Result<std::optional<int>, rt::Elapsed>> r;
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> { r.emplace(co_await rt::timeout(8s, rx.recv(), clock)); },
                 asio::detached);
  ctx.poll();
  clock.advance(7s);
  ctx.poll();
  EXPECT_FALSE(r);
  clock.advance(1s);
  ctx.run();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Timeout, ValueInTimeAndValueAtTheSameMomentAreKept) {
  for (bool same_moment : {false, true}) {
    SCOPED_TRACE(same_moment);
    asio::io_context ctx;
    rt::FakeClock clock;
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::optional<rt::Result<std::optional<int>, rt::Elapsed>> r;
    asio::co_spawn(ctx, [&]() -> rt::awaitable<void> { r.emplace(co_await rt::timeout(1s, rx.recv(), clock)); },
                   asio::detached);
    ctx.poll();
    ASSERT_TRUE(tx.try_send(9));
    if (same_moment) clock.advance(1s);  // both wake-ups are queued before anything runs
    ctx.run();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, 9);
  }
}

TEST(Timeout, VoidOperationsAndErrors) {
  asio::io_context ctx;
  rt::FakeClock clock;
  auto ok = testkit::run(ctx, rt::timeout(1s, []() -> rt::awaitable<void> { co_return; }(), clock));
  EXPECT_TRUE(ok);
  EXPECT_THROW((void)testkit::run(ctx, rt::timeout(1s, []() -> rt::awaitable<int> {
                                   throw std::runtime_error("boom");
                                   co_return 1;
                                 }(), clock)),
               std::runtime_error);
  rt::Event never;
  std::optional<rt::Result<void, rt::Elapsed>> r;
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> { r.emplace(co_await rt::timeout(2s, never.wait(), clock)); },
                 asio::detached);
  ctx.restart();
  ctx.poll();
  clock.advance(2s);
  ctx.run();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Timeout, RealClock) {
  asio::io_context ctx;
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto r = testkit::run(ctx, rt::timeout(10ms, rx.recv()));
  EXPECT_FALSE(r);
}

}  // namespace
