#pragma once
// Runs coroutines to completion on a single-threaded io_context, for the network tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>

namespace nettest {

namespace asio = boost::asio;

// Runs `make()` (a callable returning an awaitable) and everything it spawned until the
// io_context runs out of work; fails the test by exception if the main coroutine did not end.
template <class F>
auto run(asio::io_context& io, F&& make) {
  auto fut = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
  io.restart();
  io.run_for(std::chrono::seconds(20));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish");
  return fut.get();
}

template <class F>
auto run(F&& make) {
  asio::io_context io;
  return run(io, std::forward<F>(make));
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace nettest
