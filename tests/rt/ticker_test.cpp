#include "rt/ticker.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/detached.hpp>

#include "rt/timeout.hpp"
#include "tools/testkit/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::run;

std::vector<rt::Clock::duration> take_due(rt::Ticker& t, rt::Clock::time_point t0) {
  std::vector<rt::Clock::duration> v;
  while (auto at = t.try_tick()) v.push_back(*at - t0);
  return v;
}

TEST(Ticker, MissedTickPolicies) {
  using D = std::vector<rt::Clock::duration>;
  struct Case {
    rt::MissedTick policy;
    D late;                      // ticks taken at once after being busy until 350 ms
    rt::Clock::duration next;    // when the following tick is due
  };
  for (auto c : {Case{rt::MissedTick::burst, D{100ms, 200ms, 300ms}, 400ms},
                 Case{rt::MissedTick::skip, D{100ms}, 400ms},
                 Case{rt::MissedTick::delay, D{100ms}, 450ms}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    asio::io_context ctx;
    rt::FakeClock clock;
    auto t0 = clock.now();
    rt::Ticker t(ctx.get_executor(), 100ms, c.policy, clock);
    EXPECT_EQ(take_due(t, t0), D{0ms});  // the first tick is due at once
    EXPECT_EQ(take_due(t, t0), D{});
    clock.advance(350ms);
    EXPECT_EQ(take_due(t, t0), c.late);
    EXPECT_EQ(t.next() - t0, c.next);
    clock.advance(c.next - 350ms - 1ms);
    EXPECT_EQ(take_due(t, t0), D{});
    clock.advance(1ms);
    EXPECT_EQ(take_due(t, t0), D{c.next});
  }
}

TEST(Ticker, SlightlyLateTickKeepsTheSchedule) {
  asio::io_context ctx;
  rt::FakeClock clock;
  auto t0 = clock.now();
  rt::Ticker t(ctx.get_executor(), 100ms, rt::MissedTick::delay, clock);
  ASSERT_TRUE(t.try_tick());
  clock.advance(102ms);  // within the tolerance: timer latency, not a missed tick
  ASSERT_TRUE(t.try_tick());
  EXPECT_EQ(t.next() - t0, 200ms);
}

// A tick moved earlier comes then, one moved later not before; the period goes on from there.
TEST(Ticker, DueAtMovesTheNextTickEitherWay) {
  asio::io_context ctx;
  rt::FakeClock clock;
  auto t0 = clock.now();
  rt::Ticker t(ctx.get_executor(), 100ms, rt::MissedTick::delay, clock);
  ASSERT_TRUE(t.try_tick());
  t.due_at(t0 + 1s);
  clock.advance(999ms);
  EXPECT_FALSE(t.try_tick()) << "the planned instant no longer counts";
  t.due_at(t0 + 500ms);  // already passed: due at once
  EXPECT_EQ(t.try_tick(), t0 + 500ms);
  EXPECT_EQ(t.next() - t0, 999ms + 100ms) << "taken late: the next comes a period after it";
}

TEST(Ticker, AwaitedTicksFollowTheFakeClock) {
  asio::io_context ctx;
  rt::FakeClock clock;
  auto t0 = clock.now();
  std::vector<rt::Clock::duration> got;
  rt::Ticker t(ctx.get_executor(), 300ms, rt::MissedTick::skip, clock);
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await t.tick() - t0);
  }, asio::detached);
  ctx.poll();
  EXPECT_EQ(got.size(), 1u);
  clock.advance(299ms);
  ctx.poll();
  EXPECT_EQ(got.size(), 1u);
  clock.advance(1ms);
  ctx.poll();
  EXPECT_EQ(got.size(), 2u);
  clock.advance(300ms);
  ctx.poll();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], 600ms);
  EXPECT_TRUE(ctx.stopped() || ctx.poll() == 0);
}

TEST(Ticker, RealClockTicks) {
  asio::io_context ctx;
  rt::Ticker t(ctx.get_executor(), 5ms, rt::MissedTick::burst);
  auto start = std::chrono::steady_clock::now();
  run(ctx, [&]() -> rt::awaitable<void> {
    for (int i = 0; i < 4; ++i) co_await t.tick();
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TEST(Deadline, SelectWithALimitLeavesTheItemInTheChannel) {
  asio::io_context ctx;
  rt::FakeClock clock;
  auto [tx, rx] = rt::unbounded_channel<int>();
  std::optional<std::size_t> which;
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::Deadline dl(ex, 5s, clock);
    auto item = rt::recv_some(rx);
    auto late = rt::expired(dl);
    which = co_await rt::select_biased(item, late);
  }, asio::detached);
  ctx.poll();
  clock.advance(5s);
  ctx.poll();
  EXPECT_EQ(which, 1u);
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 3);
}

}  // namespace
