#include "rt/pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/spawn.hpp"
#include "rt/thread.hpp"
#include "tools/testkit/run.hpp"

namespace {

namespace asio = boost::asio;
using testkit::run;

TEST(BlockingPool, ValuesComeBackAndThrowingJobsBecomeTheFailureText) {
  asio::io_context ctx;
  rt::BlockingPool pool(2);
  auto home = std::this_thread::get_id();
  run(ctx, [&]() -> rt::awaitable<void> {
    std::thread::id job_thread;
    auto v = co_await pool.run([&] {
      job_thread = std::this_thread::get_id();
      return std::string("feito");
    });
    EXPECT_NE(job_thread, home);
    EXPECT_EQ(std::this_thread::get_id(), home);  // resumed on the caller's executor
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(*v, "feito");
    }

    auto e = co_await pool.run([]() -> int { throw std::runtime_error("disk full"); });
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_EQ(e.error(), "task failed: disk full");
    }

    auto u = co_await pool.run([] { throw 42; });
    EXPECT_FALSE(u);
    if (!u) {
      EXPECT_EQ(u.error(), "task failed: unknown exception");
    }

    auto ok = co_await pool.run([] {});
    EXPECT_TRUE(ok);
  }());
}

TEST(BlockingPool, JobsFeedABoundedChannelWithBlockingSends) {
  asio::io_context ctx;
  rt::BlockingPool pool(2);
  auto [tx, rx] = rt::channel<int>(4);
  run(ctx, [&, tx = std::move(tx)]() mutable -> rt::awaitable<void> {
    pool.post([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 100; ++i) (void)tx.send_blocking(i);
    });
    int expect = 0;
    while (auto v = co_await rx.recv()) EXPECT_EQ(*v, expect++);
    EXPECT_EQ(expect, 100);
  }());
}

TEST(BlockingPool, ABoundedPoolRefusesPastItsBoundAtOnceAndTakesJobsAgainOnceTheyEnd) {
  asio::io_context ctx;
  rt::BlockingPool pool(1, 3, "cheio");
  std::promise<void> solta;
  std::shared_future<void> pode = solta.get_future().share();
  std::atomic<int> feitos{0};
  // One job runs and two wait: the pool is full.
  ASSERT_TRUE(pool.try_post([pode, &feitos] {
    pode.wait();
    ++feitos;
  }));
  ASSERT_TRUE(pool.try_post([&feitos] { ++feitos; }));
  run(ctx, [&]() -> rt::awaitable<void> {
    // An awaited job counts as much as a posted one; the refusal comes at once, with the pool's text.
    auto esperando = rt::spawn(ctx.get_executor(), [&]() -> rt::awaitable<void> {
      auto r = co_await pool.run([] { return 7; });
      EXPECT_TRUE(r);
    });
    co_await asio::post(ctx, asio::use_awaitable);
    EXPECT_EQ(pool.pending(), 3u);
    auto recusado = co_await pool.run([] { return 8; });
    EXPECT_FALSE(recusado);
    if (!recusado) EXPECT_EQ(recusado.error(), "cheio");
    EXPECT_FALSE(pool.try_post([&feitos] { feitos += 100; }));
    EXPECT_EQ(pool.pending(), 3u);
    solta.set_value();
    co_await esperando.join();
  }());
  pool.join();
  EXPECT_EQ(feitos.load(), 2);
  EXPECT_EQ(pool.pending(), 0u);
}

TEST(Spawn, ExceptionsAreCaughtAndAbortEndsATask) {
  asio::io_context ctx;
  std::vector<std::string> errors;
  auto report = [&](const std::string& e) { errors.push_back(e); };
  rt::spawn(ctx.get_executor(), []() -> rt::awaitable<void> {
    throw std::runtime_error("it broke");
    co_return;
  }(), report);
  auto [tx, rx] = rt::unbounded_channel<int>();
  bool after = false;
  auto h = rt::spawn(ctx.get_executor(), [&rx = rx, &after]() -> rt::awaitable<void> {
    co_await rx.recv();
    after = true;
  }, report);
  EXPECT_NO_THROW(ctx.poll());
  EXPECT_FALSE(h.finished());
  h.abort();
  run(ctx, h.join());
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(after);
  EXPECT_EQ(errors, std::vector<std::string>{"task failed: it broke"});
  ASSERT_TRUE(tx.try_send(1));  // the aborted task took nothing
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(ThreadName, ShortenedToFifteenBytesOnACharacterBoundary) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"tarvonic-agente", "tarvonic-agente"}, Case{"tarvonic-atualizacao", "tarvonic-atuali"},
                 Case{"abcdefghijklmnç", "abcdefghijklmn"}, Case{"", ""}}) {
    EXPECT_EQ(rt::short_thread_name(c.in), c.out);
  }
  char name[32] = {};
  auto t = rt::start_thread("tarvonic-atualizacao", [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  t.join();
  EXPECT_STREQ(name, "tarvonic-atuali");
  std::promise<void> named;
  std::thread plain([f = named.get_future()]() mutable { f.wait(); });
  rt::set_thread_name(plain, "tarvonic-bandeja-de-sistema");
  char got[32] = {};
  pthread_getname_np(plain.native_handle(), got, sizeof got);
  named.set_value();
  plain.join();
  EXPECT_STREQ(got, "tarvonic-bandej");
}

TEST(ThreadName, EveryThreadOfAPoolCarriesItsName) {
  struct Case {
    std::optional<std::string> name;
    const char* shown;
  };
  for (const auto& c : {Case{std::nullopt, "tarvonic-pool"}, Case{"tarvonic-descargas", "tarvonic-descar"}}) {
    auto pool = c.name ? std::make_unique<rt::BlockingPool>(2, *c.name) : std::make_unique<rt::BlockingPool>(2);
    // Both jobs hold their thread until the other has started, so each runs on a thread of its own.
    std::latch both(2);
    std::string seen[2];
    for (auto& s : seen) {
      pool->post([&both, &s] {
        both.arrive_and_wait();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        s = name;
      });
    }
    pool->join();
    EXPECT_EQ(seen[0], c.shown);
    EXPECT_EQ(seen[1], c.shown);
  }
}

}  // namespace
