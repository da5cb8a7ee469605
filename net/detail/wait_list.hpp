#pragma once
// A thread-safe wake-up for coroutines (inside net/ only). The owner keeps a WaitList under its own
// mutex; a coroutine that finds nothing to do registers a Waiter under that mutex, releases it and
// awaits the Waiter. A notification that comes between the release and the await is not lost. The
// wait supports per-operation cancellation (awaitable operators) and always resumes on the
// awaiting coroutine's executor.
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace net::detail {

struct WaiterState;
using Waiter = std::shared_ptr<WaiterState>;

class WaitList {
 public:
  // Both under the owner's mutex.
  Waiter add();
  void notify_all();

 private:
  std::vector<Waiter> waiters_;
};

// Success when notified, operation_aborted when the wait was cancelled.
boost::asio::awaitable<std::tuple<boost::system::error_code>> wait(Waiter w);

}  // namespace net::detail
