#pragma once
// The wake-up every rt primitive is built on.
//
// A coroutine that has to wait for one of several things (a channel item, a tick, an event, ...)
// creates one Waker on its executor, registers it with each primitive ("arm"), and suspends in
// `until_woken`. The first primitive that becomes ready calls `wake()`; later calls do nothing.
// The coroutine then polls the primitives again and takes what is ready. Nothing is ever handed
// over through the wake-up itself, so a wake-up that is lost to a cancellation loses no data.
//
// GCC 12 note for every coroutine here: keep co_await out of expressions that also build
// temporaries with destructors (`f(co_await x, [p] {...})`); GCC may destroy such a temporary twice.
//
// `wake()` is thread-safe and never runs the waiting coroutine inline: the resumption is posted to
// the coroutine's executor. A pending wait keeps its io_context busy (counts as outstanding work),
// honours per-operation cancellation, and is destroyed with the io_context if never completed.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace rt {

template <class T>
using awaitable = boost::asio::awaitable<T>;

class Waker {
 public:
  static std::shared_ptr<Waker> make(const boost::asio::any_io_executor& ex);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe, idempotent.
  void wake() noexcept;
  // Called by the waiting side once it no longer waits: later wakes do nothing, and the waker
  // lets go of its executor (primitives may hold a retired waker after the io_context is gone).
  void retire() noexcept;
  bool woken() const noexcept { return woken_.load(std::memory_order_acquire); }

 private:
  struct Impl;
  explicit Waker(std::unique_ptr<Impl> impl);
  friend awaitable<void> until_woken(std::shared_ptr<Waker> w);
  std::mutex m_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> woken_{false};
};

using WakerPtr = std::shared_ptr<Waker>;

// Completes once `w` has been woken (at once when it already was). Throws
// boost::system::system_error when the awaiting coroutine is cancelled first.
awaitable<void> until_woken(WakerPtr w);

// Marks a waker as finished when it goes out of scope, so primitives drop it from their lists.
class RetireOnExit {
 public:
  explicit RetireOnExit(WakerPtr w) : w_(std::move(w)) {}
  ~RetireOnExit() { w_->retire(); }
  RetireOnExit(const RetireOnExit&) = delete;
  RetireOnExit& operator=(const RetireOnExit&) = delete;

 private:
  WakerPtr w_;
};

// The wakers registered with one primitive. Thread-safe.
class WaitSet {
 public:
  void add(WakerPtr w) {
    std::lock_guard lk(m_);
    std::erase_if(w_, [](const WakerPtr& x) { return x->woken(); });
    w_.push_back(std::move(w));
  }
  void wake_all() {
    std::vector<WakerPtr> v;
    {
      std::lock_guard lk(m_);
      v.swap(w_);
    }
    for (auto& w : v) w->wake();
  }

 private:
  std::mutex m_;
  std::vector<WakerPtr> w_;
};

// Wakes every waker in `v` (used by primitives after releasing their own lock).
inline void wake_all(std::vector<WakerPtr>& v) {
  for (auto& w : v) w->wake();
  v.clear();
}

}  // namespace rt
