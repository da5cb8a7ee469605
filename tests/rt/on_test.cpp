#include "rt/on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "rt/spawn.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Stands for a read on a socket's strand: it waits until something on that strand ends it.
rt::awaitable<int> esperar(std::shared_ptr<asio::steady_timer> t, std::atomic<bool>& comecou) {
  comecou = true;
  auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? 1 : 0;
}

rt::awaitable<void> chamar(asio::any_io_executor strand, std::shared_ptr<asio::steady_timer> t,
                           std::atomic<bool>& comecou, std::atomic<int>& voltas) {
  (void)co_await rt::on(strand, esperar(t, comecou));
  ++voltas;
  co_return;
}

// The teardown of a connection: the socket is closed on its strand while the task reading from it
// is aborted on the connection's own. Whichever comes first, nothing is touched after it was freed
// (the sanitizer build reports it), and every caller ends.
TEST(On, TheCallerAbortedWhileItsOperationIsEndedOnTheOtherStrandLeavesNothingDangling) {
  asio::io_context io;
  auto guarda = asio::make_work_guard(io);
  std::vector<std::thread> fios;
  for (int i = 0; i < 4; ++i) fios.emplace_back([&io] { io.run(); });
  auto conexao = asio::make_strand(io);
  auto soquete = asio::make_strand(io);

  std::atomic<int> voltas{0};
  for (int i = 0; i < 2000; ++i) {
    auto t = std::make_shared<asio::steady_timer>(soquete, 30s);
    std::atomic<bool> comecou{false};
    rt::TaskHandle h = rt::spawn(conexao, chamar(soquete, t, comecou, voltas));
    while (!comecou) std::this_thread::yield();
    asio::post(soquete, [t] { t->cancel(); });
    h.abort();
    const auto limite = std::chrono::steady_clock::now() + 30s;
    while (!h.finished() && std::chrono::steady_clock::now() < limite) std::this_thread::yield();
    ASSERT_TRUE(h.finished()) << "volta " << i;
  }
  guarda.reset();
  for (auto& f : fios) f.join();
  // The operation always runs to its end; the caller may then be cancelled before it counts.
  EXPECT_LE(voltas.load(), 2000);
}

}  // namespace
