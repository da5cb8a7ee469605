#pragma once
// Channels between tasks and threads: bounded (capacity >= 1) or unbounded, many senders, one
// receiver.
//
//   auto [tx, rx] = rt::channel<Msg>(4);         // bounded at 4
//   auto [tx, rx] = rt::unbounded_channel<Msg>();
//
// Lifetimes:
// - The channel closes when the last Sender is gone, or on Sender::close() / Receiver::close().
//   Items already buffered are still delivered; after them the receiver sees the end
//   (`recv()` yields std::nullopt).
// - Once the Receiver is gone (or the channel is closed) every send fails and hands the item back
//   in the error. Items still buffered when the Receiver goes are destroyed with it.
// Sending:
// - `try_send` never waits; when the channel is full the item is refused and counted in
//   `dropped()` (a counter shared by every handle of the channel).
// - `co_await send(x)` waits for room; `send_blocking(x)` waits for room on a plain std::thread
//   (never call it on an executor thread: it blocks the thread).
// Receiving: `co_await rx.recv()`, `rx.try_recv()`, or as a branch of rt::select_* (rt::recv).
// Every operation is thread-safe; senders may live on any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "rt/result.hpp"
#include "rt/waker.hpp"

namespace rt {

// Why a send failed; the item comes back.
template <class T>
struct SendError {
  T item;
};

template <class T>
struct TrySendError {
  enum Kind { full, closed };
  Kind kind;
  T item;
  bool is_full() const { return kind == full; }
  bool is_closed() const { return kind == closed; }
};

namespace detail {

template <class T>
struct ChanState {
  explicit ChanState(std::size_t c) : cap(c) {}

  std::mutex m;
  std::deque<T> q;
  const std::size_t cap;  // 0: unbounded
  std::size_t senders = 1;
  bool rx_alive = true;
  bool closed = false;
  std::size_t blocked = 0;  // plain threads waiting in send_blocking
  std::atomic<std::uint64_t> dropped{0};
  WakerPtr rx_waker;
  std::vector<WakerPtr> tx_wakers;
  std::condition_variable room;
  std::condition_variable_any ready;  // a receiver on a plain thread (recv_for)

  bool has_room() const { return cap == 0 || q.size() < cap; }
  bool refuses() const { return closed || !rx_alive; }

  // Called with the lock held; the wakers are woken by the caller after unlocking.
  void take_rx_waker(std::vector<WakerPtr>& out) {
    if (rx_waker) out.push_back(std::move(rx_waker));
    rx_waker.reset();
  }
  void take_tx_wakers(std::vector<WakerPtr>& out) {
    for (auto& w : tx_wakers) out.push_back(std::move(w));
    tx_wakers.clear();
  }

  // Pushes `v`; returns false (leaving `v` untouched) when refused or full.
  enum class Push { ok, full, closed };
  Push push(T& v) {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lk(m);
      if (refuses()) return Push::closed;
      if (!has_room()) return Push::full;
      q.push_back(std::move(v));
      take_rx_waker(wake);
    }
    ready.notify_all();
    wake_all(wake);
    return Push::ok;
  }

  void close() {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lk(m);
      if (closed) return;
      closed = true;
      take_rx_waker(wake);
      take_tx_wakers(wake);
    }
    room.notify_all();
    ready.notify_all();
    wake_all(wake);
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Gives up this handle now (the channel closes if it was the last sender).
  void reset() { release(); }
  explicit operator bool() const { return s_ != nullptr; }

  Result<void, TrySendError<T>> try_send(T v) {
    switch (s_->push(v)) {
      case detail::ChanState<T>::Push::ok:
        return {};
      case detail::ChanState<T>::Push::full:
        s_->dropped.fetch_add(1, std::memory_order_relaxed);
        return fail(TrySendError<T>{TrySendError<T>::full, std::move(v)});
      default:
        return fail(TrySendError<T>{TrySendError<T>::closed, std::move(v)});
    }
  }

  // Waits for room. Fails (item back) when the receiver is gone or the channel is closed.
  awaitable<Result<void, SendError<T>>> send(T v) {
    auto s = s_;
    for (;;) {
      WakerPtr w;
      {
        std::vector<WakerPtr> wake;
        std::unique_lock lk(s->m);
        if (s->refuses()) co_return fail(SendError<T>{std::move(v)});
        if (s->has_room()) {
          s->q.push_back(std::move(v));
          s->take_rx_waker(wake);
          lk.unlock();
          s->ready.notify_all();
          wake_all(wake);
          co_return Result<void, SendError<T>>{};
        }
        lk.unlock();
        auto ex = co_await boost::asio::this_coro::executor;
        w = Waker::make(ex);
        lk.lock();
        if (s->refuses() || s->has_room()) continue;
        std::erase_if(s->tx_wakers, [](const WakerPtr& x) { return x->woken(); });
        s->tx_wakers.push_back(w);
      }
      RetireOnExit retire(w);
      co_await until_woken(w);
    }
  }

  // For plain threads: blocks until there is room.
  Result<void, SendError<T>> send_blocking(T v) {
    std::vector<WakerPtr> wake;
    {
      std::unique_lock lk(s_->m);
      ++s_->blocked;
      s_->room.wait(lk, [&] { return s_->refuses() || s_->has_room(); });
      --s_->blocked;
      if (s_->refuses()) return fail(SendError<T>{std::move(v)});
      s_->q.push_back(std::move(v));
      s_->take_rx_waker(wake);
    }
    s_->ready.notify_all();
    wake_all(wake);
    return {};
  }

  // Closes the channel for every sender; the receiver still gets what is buffered.
  void close() { s_->close(); }
  // True when sends can no longer succeed (receiver gone or channel closed).
  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->refuses();
  }
  std::uint64_t dropped() const { return s_->dropped.load(std::memory_order_relaxed); }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->close();
    s_.reset();
  }

  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  void reset() { release(); }
  explicit operator bool() const { return s_ != nullptr; }

  // The next item; std::nullopt once the channel is closed and drained.
  awaitable<std::optional<T>> recv() {
    for (;;) {
      auto p = poll();
      if (p.item || p.closed) co_return std::move(p.item);
      auto ex = co_await boost::asio::this_coro::executor;
      auto w = Waker::make(ex);
      RetireOnExit retire(w);
      arm(w);
      co_await until_woken(w);
    }
  }

  std::optional<T> try_recv() { return std::move(poll().item); }

  // True when no item will ever come: closed and drained.
  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->q.empty() && s_->closed;
  }
  std::size_t size() const {
    std::lock_guard lk(s_->m);
    return s_->q.size();
  }
  // Refuses further sends; what is buffered can still be received.
  void close() { s_->close(); }
  std::uint64_t dropped() const { return s_->dropped.load(std::memory_order_relaxed); }

  // Readiness interface (used by rt::select_*).
  struct Polled {
    std::optional<T> item;
    bool closed = false;  // no item and none will come
  };
  Polled poll() {
    Polled r;
    std::vector<WakerPtr> wake;
    bool notify = false;
    {
      std::lock_guard lk(s_->m);
      if (!s_->q.empty()) {
        r.item.emplace(std::move(s_->q.front()));
        s_->q.pop_front();
        s_->take_tx_wakers(wake);
        notify = s_->blocked > 0;
      } else {
        r.closed = s_->closed;
      }
    }
    if (notify) s_->room.notify_all();
    wake_all(wake);
    return r;
  }
  // For plain threads: waits at most `limit` for an item. Returns at once when the channel is
  // closed and drained (`closed`) or when `stop` is requested (neither item nor closed).
  template <class Rep, class Period>
  Polled recv_for(std::stop_token stop, std::chrono::duration<Rep, Period> limit) {
    {
      std::unique_lock lk(s_->m);
      s_->ready.wait_for(lk, stop, limit, [&] { return !s_->q.empty() || s_->closed; });
    }
    return poll();
  }
  // Wakes `w` once an item is buffered or the channel is closed (at once if so already).
  void arm(const WakerPtr& w) {
    bool now;
    {
      std::lock_guard lk(s_->m);
      now = !s_->q.empty() || s_->closed;
      if (!now) s_->rx_waker = w;
    }
    if (now) w->wake();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::deque<T> gone;
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lk(s_->m);
      s_->rx_alive = false;
      gone.swap(s_->q);
      s_->take_tx_wakers(wake);
      s_->rx_waker.reset();
    }
    s_->room.notify_all();
    wake_all(wake);
    s_.reset();
  }

  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t cap) {
  auto s = std::make_shared<detail::ChanState<T>>(cap);
  return {Sender<T>(s), Receiver<T>(s)};
}

// Bounded channel; `capacity` is at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace rt
