#pragma once
// A one-shot cancel flag that coroutines can await. Copies share one state, so the caller keeps one
// copy and hands another to the operation it may want to stop (for example `MdnsConn::query`).
// Thread-safe: `cancel` may be called from any thread.
#include <memory>

#include "net/conn.hpp"

namespace net {

class Cancel {
 public:
  Cancel();

  // Idempotent; wakes every waiter.
  void cancel() const;
  bool cancelled() const;
  // Completes once `cancel` has been called (at once if it already was). Supports per-operation
  // cancellation: a cancelled wait just returns.
  Task<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace net
