#pragma once
// Waiting for the first of several things, without losing any of them.
//
//   auto key   = rt::recv_some(keyframe_rx);            // an item (a closed channel never fires)
//   auto clip  = rt::tick(clipboard_ticker).when(sync_on);
//   auto frame = rt::notified(socket_readable);
//   switch (co_await rt::select_biased(key, clip, frame)) {
//     case 0: use(*key.item); break;
//     case 1: ...
//   }
//
// `select_biased` checks the branches in the order given on every pass and takes the first ready
// one; `select_random` does the same starting at a branch chosen at random on each call (so no
// branch is always preferred). Both return the index of the branch taken. Only that branch has
// taken something (its item, tick or permit, stored in the branch object); every other branch is
// left untouched, so nothing is lost, also when the select is cancelled.
//
// How it waits: it polls every enabled branch; when none is ready it creates one Waker, arms every
// enabled branch with it, suspends until the first of them wakes it, and polls again. No
// operation is ever started and then cancelled.
//
// A branch is any object with
//   bool enabled() const;          // switched-off branches are skipped for this call
//   bool poll();                   // when ready: take (store the result) and return true
//   void arm(const WakerPtr& w);   // wake `w` once poll() may succeed (at once if it may now)
// The branches below cover channels, tickers, deadlines, events, notifiers and predicates.
// Branch objects are passed by reference: temporaries live until the co_await completes.
// If every branch is switched off (or can never fire), the select waits until cancelled.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "rt/channel.hpp"
#include "rt/waker.hpp"

namespace rt {

// Switching a branch on and off: `rt::recv(rx).when(flag)`.
template <class Derived>
class BranchBase {
 public:
  bool enabled() const { return on_; }
  Derived& when(bool on) & {
    on_ = on;
    return static_cast<Derived&>(*this);
  }
  Derived&& when(bool on) && {
    on_ = on;
    return static_cast<Derived&&>(*this);
  }

 private:
  bool on_ = true;
};

// A channel receive. `recv(rx)` fires on an item or on the end of the channel (`item` stays empty);
// `recv_some(rx)` fires only on an item, so a closed and drained channel is simply never ready.
template <class T>
class RecvBranch : public BranchBase<RecvBranch<T>> {
 public:
  RecvBranch(Receiver<T>& rx, bool items_only) : rx_(&rx), items_only_(items_only) {}
  bool poll() {
    auto p = rx_->poll();
    if (p.item) {
      item = std::move(p.item);
      return true;
    }
    closed = p.closed;
    return p.closed && !items_only_;
  }
  void arm(const WakerPtr& w) {
    if (items_only_ && rx_->is_closed()) return;
    rx_->arm(w);
  }

  std::optional<T> item;  // the item taken, if any
  bool closed = false;    // the channel had ended when last polled

 private:
  Receiver<T>* rx_;
  bool items_only_;
};

template <class T>
RecvBranch<T> recv(Receiver<T>& rx) {
  return RecvBranch<T>(rx, false);
}
template <class T>
RecvBranch<T> recv_some(Receiver<T>& rx) {
  return RecvBranch<T>(rx, true);
}

// Any primitive with `bool poll()` / `void arm(const WakerPtr&)` of its own.
template <class P>
class PollBranch : public BranchBase<PollBranch<P>> {
 public:
  explicit PollBranch(P& p) : p_(&p) {}
  bool poll() { return p_->poll(); }
  void arm(const WakerPtr& w) { p_->arm(w); }

 private:
  P* p_;
};

namespace detail {

struct BranchRef {
  void* obj;
  bool (*enabled)(void*);
  bool (*poll)(void*);
  void (*arm)(void*, const WakerPtr&);
};

template <class B>
BranchRef make_ref(B& b) {
  return BranchRef{
      &b,
      [](void* o) { return static_cast<B*>(o)->enabled(); },
      [](void* o) { return static_cast<B*>(o)->poll(); },
      [](void* o, const WakerPtr& w) { static_cast<B*>(o)->arm(w); },
  };
}

std::size_t random_index(std::size_t n);  // uniform in [0, n)
void throw_if_cancelled(bool cancelled);

template <std::size_t N>
awaitable<std::size_t> select_from(std::array<BranchRef, N> refs, std::size_t start) {
  for (;;) {
    for (std::size_t k = 0; k < N; ++k) {
      auto& r = refs[(start + k) % N];
      if (r.enabled(r.obj) && r.poll(r.obj)) co_return (start + k) % N;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto w = Waker::make(ex);
    RetireOnExit retire(w);
    for (auto& r : refs)
      if (r.enabled(r.obj)) r.arm(r.obj, w);
    co_await until_woken(w);
    // A cancelled select takes nothing, even when a branch became ready meanwhile.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    throw_if_cancelled(cs.cancelled() != boost::asio::cancellation_type::none);
  }
}

}  // namespace detail

// Fixed order: the first ready branch in argument order wins. Returns its index.
template <class... B>
awaitable<std::size_t> select_biased(B&&... b) {
  static_assert(sizeof...(B) > 0);
  return detail::select_from<sizeof...(B)>({detail::make_ref(b)...}, 0);
}

// Like select_biased, but the order starts at a random branch on each call (then wraps around).
template <class... B>
awaitable<std::size_t> select_random(B&&... b) {
  static_assert(sizeof...(B) > 0);
  return detail::select_from<sizeof...(B)>({detail::make_ref(b)...}, detail::random_index(sizeof...(B)));
}

}  // namespace rt
