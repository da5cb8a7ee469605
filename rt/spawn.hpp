#pragma once
// Detached tasks. Every task spawned here catches its exceptions at the top: nothing escapes into
// io_context::run. An exception is reported through `on_error` (default: one line on standard
// error); a task ended by abort() reports nothing.
//
//   rt::TaskHandle h = rt::spawn(ex, audio_sender(std::move(rx)));
//   h.abort();          // cancels it at its current or next co_await (terminal cancellation)
//   co_await h.join();  // waits until it has ended
// Dropping the handle leaves the task running.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>

#include "rt/waker.hpp"

namespace rt {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Thread-safe; does nothing once the task has ended.
  void abort();
  bool finished() const;
  awaitable<void> join();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn(const boost::asio::any_io_executor&, awaitable<void>,
                          std::function<void(const std::string&)>);
  explicit TaskHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

TaskHandle spawn(const boost::asio::any_io_executor& ex, awaitable<void> task,
                 std::function<void(const std::string&)> on_error = {});

// Takes the function that makes the coroutine (a lambda with captures) and keeps it alive for the
// whole run of the task: `rt::spawn(ex, [rx = std::move(rx)]() mutable -> rt::awaitable<void> {...})`.
template <class F>
  requires std::is_invocable_r_v<awaitable<void>, F&>
TaskHandle spawn(const boost::asio::any_io_executor& ex, F make,
                 std::function<void(const std::string&)> on_error = {}) {
  auto keep = [](F f) -> awaitable<void> { co_await f(); };
  return spawn(ex, keep(std::move(make)), std::move(on_error));
}

}  // namespace rt
