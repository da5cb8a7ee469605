#pragma once
// A plain sleep for the network tests, and the runner they use: testkit::run_until_idle, which
// returns once the test's coroutine and everything it spawned have ended.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "tools/testkit/run.hpp"

namespace nettest {

namespace asio = boost::asio;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace nettest
