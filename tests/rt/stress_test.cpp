// Many threads and coroutines on one channel pair; run under the sanitizers to catch races.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "rt/channel.hpp"
#include "rt/select.hpp"

namespace {

namespace asio = boost::asio;

struct Item {
  int producer;
  int seq;
};

TEST(Stress, ThreadsAndCoroutinesSendLosingNothing) {
  constexpr int threads = 3, coros = 2, per = 3000, tries = 3000;
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<Item>(8);
  auto [dtx, drx] = rt::channel<Item>(2);  // fed by try_send: drops are counted, never lost
  std::vector<std::thread> pool;
  for (int p = 0; p < threads; ++p)
    pool.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < per; ++i) ASSERT_TRUE(tx.send_blocking({p, i}));
    });
  std::atomic<int> try_ok{0};
  pool.emplace_back([&, dtx = std::move(dtx)]() mutable {
    for (int i = 0; i < tries; ++i) {
      if (dtx.try_send({100, i})) try_ok.fetch_add(1);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  for (int c = 0; c < coros; ++c)
    asio::co_spawn(asio::make_strand(ctx), [c, tx = tx]() mutable -> rt::awaitable<void> {
      for (int i = 0; i < per; ++i) {
        // Each co_await in a statement of its own: GCC 12 miscompiles one inside an expression
        // that also builds temporaries (here the assertion's), corrupting the item sent.
        Item item{threads + c, i};
        auto sent = co_await tx.send(item);
        EXPECT_TRUE(sent.ok());
      }
    }, asio::detached);
  tx.reset();

  std::map<int, int> next;
  int from_try = 0;
  bool done = false;
  asio::co_spawn(asio::make_strand(ctx), [&]() -> rt::awaitable<void> {
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      auto a = rt::recv(rx).when(a_open);
      auto b = rt::recv(drx).when(b_open);
      auto k = co_await rt::select_random(a, b);
      auto& br = k == 0 ? a : b;
      if (!br.item) {
        (k == 0 ? a_open : b_open) = false;
        continue;
      }
      if (k == 1) {
        // try_send drops some when full: increasing, with gaps
        EXPECT_GE(br.item->seq, next[100]);
        next[100] = br.item->seq + 1;
        ++from_try;
      } else {
        EXPECT_EQ(br.item->seq, next[br.item->producer]++);
      }
    }
    done = true;
  }, asio::detached);

  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { ctx.run(); });
  for (auto& t : pool) t.join();
  for (auto& t : runners) t.join();
  ASSERT_TRUE(done);
  for (int p = 0; p < threads + coros; ++p) EXPECT_EQ(next[p], per) << p;
  EXPECT_EQ(from_try, try_ok.load());
  EXPECT_EQ(static_cast<std::uint64_t>(from_try) + drx.dropped(), static_cast<std::uint64_t>(tries));
}

}  // namespace
