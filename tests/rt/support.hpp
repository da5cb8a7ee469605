#pragma once
// Running coroutines to completion in tests.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/waker.hpp"

namespace rt_test {

namespace asio = boost::asio;

// Runs `a` on `ctx` until it completes (and whatever else it needs). Rethrows its exception.
template <class T>
T run(asio::io_context& ctx, rt::awaitable<T> a) {
  std::exception_ptr err;
  std::optional<T> out;
  bool done = false;
  auto wrapped = [](rt::awaitable<T> a) -> rt::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  asio::co_spawn(ctx, wrapped(std::move(a)), [&](std::exception_ptr e, std::optional<T> v) {
    err = e;
    if (!e) out = std::move(v);
    done = true;
  });
  ctx.restart();
  while (!done && ctx.run_one_for(std::chrono::seconds(20)) > 0) {
  }
  if (!done) throw std::runtime_error("coroutine did not complete");
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void run(asio::io_context& ctx, rt::awaitable<void> a) {
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  ctx.restart();
  while (!done && ctx.run_one_for(std::chrono::seconds(20)) > 0) {
  }
  if (!done) throw std::runtime_error("coroutine did not complete");
  if (err) std::rethrow_exception(err);
}

}  // namespace rt_test
