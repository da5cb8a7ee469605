#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/testkit/run.hpp"

namespace {

namespace asio = boost::asio;
using testkit::run;

struct Cap {
  const char* name;
  std::size_t cap;  // 0 = unbounded
};

std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> make(std::size_t cap) {
  return cap ? rt::channel<std::string>(cap) : rt::unbounded_channel<std::string>();
}

TEST(Channel, CloseDeliversBufferedItemsFirst) {
  for (auto c : {Cap{"cap1", 1}, Cap{"cap4", 4}, Cap{"unbounded", 0}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    // The last sender going away closes; an explicit close with a sender still alive closes too.
    for (bool explicit_close : {false, true}) {
      auto [tx, rx] = make(c.cap);
      auto keep = tx;
      std::size_t n = c.cap ? c.cap : 3;
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send("m" + std::to_string(i)));
      if (explicit_close) {
        tx.close();
        EXPECT_TRUE(keep.is_closed());
        auto r = keep.try_send("late");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_closed());
        EXPECT_EQ(r.error().item, "late");
      } else {
        tx.reset();
        EXPECT_FALSE(rx.is_closed());  // one sender still holds it open
        keep.reset();
      }
      EXPECT_FALSE(rx.is_closed());  // items are still buffered
      auto got = run(ctx, [&]() -> rt::awaitable<std::vector<std::string>> {
        std::vector<std::string> v;
        while (auto m = co_await rx.recv()) v.push_back(*m);
        co_return v;
      }());
      ASSERT_EQ(got.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
      EXPECT_TRUE(rx.is_closed());
      EXPECT_EQ(rx.try_recv(), std::nullopt);
    }
  }
}

TEST(Channel, ReceiverCloseRefusesSendsButKeepsTheBuffer) {
  auto [tx, rx] = rt::channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.try_send(2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
  EXPECT_FALSE(rx.is_closed());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, RecvWakesWhenLastSenderGoesWhileWaiting) {
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<int>(1);
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.reset();
  });
  auto r = run(ctx, rx.recv());
  t.join();
  EXPECT_EQ(r, std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndGivesItemBack) {
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("buffered"));
  // One coroutine waits for room, one plain thread blocks for room; dropping the receiver
  // releases both with their items.
  std::optional<rt::Result<void, rt::SendError<std::string>>> coro_result;
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> { coro_result.emplace(co_await tx.send("waiting")); },
                 asio::detached);
  std::optional<rt::Result<void, rt::SendError<std::string>>> thread_result;
  auto tx2 = tx;
  std::thread t([&] { thread_result.emplace(tx2.send_blocking("blocked")); });
  ctx.poll();
  EXPECT_FALSE(coro_result.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(thread_result.has_value());
  rx.reset();
  t.join();
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(coro_result && thread_result);
  ASSERT_FALSE(*coro_result);
  EXPECT_EQ(coro_result->error().item, "waiting");
  ASSERT_FALSE(*thread_result);
  EXPECT_EQ(thread_result->error().item, "blocked");
  auto r = tx.try_send("after");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
  EXPECT_EQ(r.error().item, "after");
  EXPECT_EQ(tx.dropped(), 0u);  // refusals by a closed channel are not drops
  auto s = run(ctx, tx.send("after2"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().item, "after2");
}

TEST(Channel, TrySendCountsDropsWhenFull) {
  auto [tx, rx] = rt::channel<int>(2);
  auto tx2 = tx;
  int full = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = (i % 2 ? tx2 : tx).try_send(i);
    if (!r) {
      EXPECT_TRUE(r.error().is_full());
      EXPECT_EQ(r.error().item, i);
      ++full;
    }
  }
  EXPECT_EQ(full, 3);
  EXPECT_EQ(tx.dropped(), 3u);
  EXPECT_EQ(rx.dropped(), 3u);
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_TRUE(tx.try_send(9));  // room again
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 9);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(rx.dropped(), 3u);
}

TEST(Channel, BlockingSendWaitsForRoomAndKeepsOrder) {
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<int>(4);
  constexpr int n = 200;
  std::atomic<int> sent{0};
  std::thread t([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(tx.send_blocking(i));
      sent.fetch_add(1);
    }
  });
  auto got = run(ctx, [&]() -> rt::awaitable<std::vector<int>> {
    std::vector<int> v;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (auto m = co_await rx.recv()) {
      // The sender can be at most the buffer ahead of what was taken.
      EXPECT_LE(sent.load(), static_cast<int>(v.size()) + 1 + 4);
      v.push_back(*m);
      if (v.size() % 50 == 0) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return v;
  }());
  t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, AwaitableSendWaitsForRoomWithCapacityOne) {
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<int>(1);
  std::vector<int> order;  // >= 0: sent, < 0: received (negated - 1)
  asio::co_spawn(ctx, [&, tx = std::move(tx)]() mutable -> rt::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      order.push_back(i);
    }
  }, asio::detached);
  run(ctx, [&]() -> rt::awaitable<void> {
    while (auto m = co_await rx.recv()) order.push_back(-*m - 1);
  }());
  // With capacity 1 the sender is never more than one item ahead of the receiver.
  int ahead = 0;
  for (int x : order) {
    ahead += x >= 0 ? 1 : -1;
    EXPECT_LE(ahead, 1);
    EXPECT_GE(ahead, 0);
  }
  EXPECT_EQ(order.size(), 6u);
}

TEST(Channel, ItemsLeftWhenReceiverGoesAreReleased) {
  auto obj = std::make_shared<int>(1);
  {
    auto [tx, rx] = rt::unbounded_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.try_send(obj));
    EXPECT_EQ(obj.use_count(), 2);
    rx.reset();
    EXPECT_EQ(obj.use_count(), 1);
  }
}

}  // namespace

// A plain thread waiting with a limit: an item, the limit, the end of the channel and a stop
// request each end the wait, the last two at once.
TEST(Channel, RecvForOnAPlainThread) {
  using namespace std::chrono_literals;
  auto [tx, rx] = rt::unbounded_channel<int>();
  std::stop_source stop;

  auto t0 = std::chrono::steady_clock::now();
  auto p = rx.recv_for(stop.get_token(), 30ms);
  EXPECT_FALSE(p.item);
  EXPECT_FALSE(p.closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  std::thread sender([&, tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.try_send(7);
  });
  p = rx.recv_for(stop.get_token(), 10s);
  ASSERT_TRUE(p.item);
  EXPECT_EQ(*p.item, 7);
  sender.join();  // the last sender is gone: the channel ends
  t0 = std::chrono::steady_clock::now();
  p = rx.recv_for(stop.get_token(), 10s);
  EXPECT_TRUE(p.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto [tx2, rx2] = rt::unbounded_channel<int>();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  p = rx2.recv_for(stop.get_token(), 10s);
  EXPECT_FALSE(p.item);
  EXPECT_FALSE(p.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  stopper.join();
}

namespace {

// Frames are destroyed with their io_context, after the channel service has abandoned its waits:
// a sender going then wakes a receiver whose wait is gone. The wake-up must be dropped, not sent
// into the abandoned wait.
TEST(ChannelTeardown, ASenderDroppedWhileTheRuntimeEndsWakesNothing) {
  for (int i = 0; i < 20; ++i) {
    auto ch = rt::unbounded_channel<int>();
    {
      asio::io_context io;
      asio::co_spawn(
          io, [rx = std::move(ch.second)]() mutable -> asio::awaitable<void> { (void)co_await rx.recv(); },
          asio::detached);
      asio::co_spawn(
          io,
          [tx = std::move(ch.first)]() mutable -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
          },
          asio::detached);
      io.run_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace
