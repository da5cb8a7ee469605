#pragma once
// A FIFO async mutex: waiters get the lock in the order they asked for it (the unlocking task
// hands it straight to the first waiter, so nobody can barge in). Holding it across co_await is
// fine; that is what it is for.
//
//   auto guard = co_await m.lock();   // released when `guard` goes
//
// A lock() cancelled while waiting leaves the queue without taking the lock (or passes it on if
// it was handed over at the same moment). Thread-safe.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/waker.hpp"

namespace rt {

class Mutex;

class [[nodiscard]] MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }
  void unlock();
  bool owns_lock() const { return m_ != nullptr; }

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* m) : m_(m) {}
  Mutex* m_ = nullptr;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  bool is_locked() const;

 private:
  friend class MutexGuard;
  struct Waiter {
    WakerPtr w;
    bool granted = false;
  };
  void unlock();

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A value that is only reachable through the FIFO mutex.
//   rt::Locked<std::optional<rt::Sender<X>>> slot;  auto g = co_await slot.lock();  (*g)->...
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... a) : v_(std::forward<A>(a)...) {}

  class Guard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    friend class Locked;
    Guard(MutexGuard g, T* v) : g_(std::move(g)), v_(v) {}
    MutexGuard g_;
    T* v_;
  };

  awaitable<Guard> lock() {
    auto g = co_await m_.lock();
    co_return Guard(std::move(g), &v_);
  }
  std::optional<Guard> try_lock() {
    auto g = m_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &v_);
  }

 private:
  Mutex m_;
  T v_;
};

}  // namespace rt
