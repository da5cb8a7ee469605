#pragma once
// The blocking pool: a fixed set of threads for work that blocks (encoding, files, the desktop).
//
//   rt::Result<std::string> r = co_await pool.run([&] { return list_folder(path); });
//
// The awaiting coroutine resumes on its own executor once the job is done. A job that throws
// comes back as the error "task failed: {}" with the exception's message. A running job cannot
// be cancelled: the awaiting coroutine waits for it (it borrows the coroutine's frame).
// The destructor waits for the jobs already queued.
//
// A pool may bound the jobs it holds at once (queued and running): past the bound `run` answers
// with the pool's refusal text at once and `try_post` refuses, so a flood of requests costs
// neither threads nor memory.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>

#include "rt/result.hpp"
#include "rt/waker.hpp"

namespace rt {

// "task failed: {}" with `what` in the braces. The agent writes its own Portuguese text for a
// failed job ("tarefa falhou: {}"); the runtime's stays English.
std::string task_failed_text(const std::string& what);

// The `what` of an exception that is not a std::exception.
inline constexpr const char* kUnknownException = "unknown exception";

namespace detail {
template <class R, class F>
Result<R> call_catching(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Result<void>{};
    } else {
      return Result<R>(fn());
    }
  } catch (const std::exception& e) {
    return fail(task_failed_text(e.what()));
  } catch (...) {
    return fail(task_failed_text(kUnknownException));
  }
}
}  // namespace detail

// The thread name of a pool that was not given one.
inline constexpr const char* kPoolThreadName = "tarvonic-pool";

class BlockingPool {
 public:
  // `name` is the name each of the pool's threads carries (see rt/thread.hpp).
  explicit BlockingPool(std::size_t threads = 4, std::string name = kPoolThreadName);
  // At most `limit` jobs at once (0: no bound); `refusal` is the error text past it.
  BlockingPool(std::size_t threads, std::size_t limit, std::string refusal, std::string name = kPoolThreadName);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  awaitable<Result<std::invoke_result_t<F&>>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    std::optional<Result<R>> out;
    if (!reserve()) co_return fail(refusal());
    co_await run_erased([&out, &fn] { out.emplace(detail::call_catching<R>(fn)); });
    co_return std::move(*out);
  }

  // Fire and forget; an exception from `job` is swallowed.
  void post(std::function<void()> job);
  // The same within the bound: false (and `job` dropped) when the pool is full.
  bool try_post(std::function<void()> job);
  // Jobs held now, queued and running.
  std::size_t pending() const;
  const std::string& refusal() const;
  boost::asio::any_io_executor executor();
  // Waits for every queued job and stops the threads.
  void join();

 private:
  bool reserve();
  // Runs a job that reserve() admitted.
  awaitable<void> run_erased(std::function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt
