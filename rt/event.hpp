#pragma once
// Small synchronisation objects for tasks; all thread-safe, all usable as select branches.
//
// Event: set once, stays set; any number of waiters.
//   ev.set();  co_await ev.wait();  rt::on_set(ev) as a branch;  ev.is_set()
// Notifier: a wake-up source others can trigger (a socket reader, a capture thread, ...).
//   notify() leaves one permit (several notifies before a take collapse into one) and wakes every
//   waiter. rt::notified(n) fires on the permit and consumes it; rt::ready_if(n, pred) fires while
//   pred() is true and uses the notifier only as its wake source (call notify() after changing
//   what pred() reads).
// WaitGroup: add(n) / done() / co_await wait() until the count is back at zero.
#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <utility>

#include "rt/select.hpp"
#include "rt/waker.hpp"

namespace rt {

class Event {
 public:
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  awaitable<void> wait();

  bool poll() { return is_set(); }
  void arm(const WakerPtr& w);

 private:
  std::atomic<bool> set_{false};
  WaitSet waiters_;
};

class Notifier {
 public:
  void notify();
  // Consumes the permit if there is one.
  bool take() { return permit_.exchange(false, std::memory_order_acq_rel); }
  // Waits for a permit and consumes it.
  awaitable<void> wait();

  bool poll() { return take(); }
  void arm(const WakerPtr& w);     // wakes on the permit
  void subscribe(const WakerPtr& w) { waiters_.add(w); }  // wakes on the next notify()

 private:
  std::atomic<bool> permit_{false};
  WaitSet waiters_;
};

class WaitGroup {
 public:
  void add(std::int64_t n = 1) { count_.fetch_add(n, std::memory_order_acq_rel); }
  void done();
  std::int64_t count() const { return count_.load(std::memory_order_acquire); }
  awaitable<void> wait();

  bool poll() { return count() <= 0; }
  void arm(const WakerPtr& w);

 private:
  std::atomic<std::int64_t> count_{0};
  WaitSet waiters_;
};

// Branches.
inline PollBranch<Event> on_set(Event& e) { return PollBranch<Event>(e); }
inline PollBranch<Notifier> notified(Notifier& n) { return PollBranch<Notifier>(n); }
inline PollBranch<WaitGroup> on_zero(WaitGroup& g) { return PollBranch<WaitGroup>(g); }

class ReadyIf : public BranchBase<ReadyIf> {
 public:
  ReadyIf(Notifier& n, std::function<bool()> pred) : n_(&n), pred_(std::move(pred)) {}
  bool poll() { return pred_(); }
  void arm(const WakerPtr& w) {
    n_->subscribe(w);
    if (pred_()) w->wake();
  }

 private:
  Notifier* n_;
  std::function<bool()> pred_;
};

inline ReadyIf ready_if(Notifier& n, std::function<bool()> pred) { return ReadyIf(n, std::move(pred)); }

}  // namespace rt
