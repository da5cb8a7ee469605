#include "rt/pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <stdexcept>
#include <thread>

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

}  // namespace
