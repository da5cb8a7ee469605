#pragma once
// Running one coroutine to completion in a test, on a single-threaded io_context.
//
// run: returns as soon as the coroutine has completed; whatever else is queued on the io_context
// (agents, readers it spawned) stays there for the next run.
// run_until_idle: returns once the coroutine has completed and the io_context has no work left,
// so everything it spawned has ended too.
// Both give the coroutine's value or rethrow its exception, and throw std::runtime_error when that
// has not happened within 20 s or the io_context ran out of work first.
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace testkit {

inline constexpr std::chrono::seconds kRunLimit{20};

namespace run_detail {

namespace asio = boost::asio;

// Shared with the spawned coroutine, which may outlive a run that gave up on it.
template <class T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Outcome<void> {
  bool done = false;
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class T>
std::shared_ptr<Outcome<T>> spawn(asio::io_context& io, asio::awaitable<T> a) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](asio::awaitable<T> a, std::shared_ptr<Outcome<T>> out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) co_await std::move(a);
    else out->value.emplace(co_await std::move(a));
  };
  asio::co_spawn(io, body(std::move(a), out), [out](std::exception_ptr e) {
    out->error = e;
    out->done = true;
  });
  io.restart();
  return out;
}

[[noreturn]] inline void fail(const char* who, asio::io_context& io) {
  throw std::runtime_error(std::string(who) + (io.stopped()
                                                    ? ": the io_context ran out of work before the coroutine completed"
                                                    : ": the coroutine did not complete within 20 s"));
}

}  // namespace run_detail

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto out = run_detail::spawn(io, std::move(a));
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (!out->done && io.run_one_until(deadline) > 0) {
  }
  if (!out->done) run_detail::fail("testkit::run", io);
  return out->take();
}

template <class T>
T run_until_idle(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto out = run_detail::spawn(io, std::move(a));
  io.run_for(kRunLimit);
  if (!out->done) run_detail::fail("testkit::run_until_idle", io);
  if (!out->error && !io.stopped())
    throw std::runtime_error("testkit::run_until_idle: the coroutine completed, but work was still left after 20 s");
  return out->take();
}

// `make()` gives the awaitable: a coroutine lambda, or one that calls a coroutine.
template <class F>
  requires std::invocable<F&>
auto run_until_idle(boost::asio::io_context& io, F&& make) {
  return run_until_idle(io, make());
}

// On an io_context of its own.
template <class F>
  requires std::invocable<F&>
auto run_until_idle(F&& make) {
  boost::asio::io_context io;
  return run_until_idle(io, make());
}

}  // namespace testkit
