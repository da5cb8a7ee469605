#include "rt/spawn.hpp"

#include <atomic>
#include <cstdio>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "rt/event.hpp"
#include "rt/pool.hpp"

namespace rt {

namespace asio = boost::asio;

struct TaskHandle::State {
  asio::any_io_executor ex;
  asio::cancellation_signal sig;
  Event done;
  std::atomic<bool> aborted{false};
};

void TaskHandle::abort() {
  if (!st_ || st_->done.is_set() || st_->aborted.exchange(true)) return;
  // The signal belongs to the task's executor; emit it there.
  asio::post(st_->ex, [st = st_] {
    if (!st->done.is_set()) st->sig.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !st_ || st_->done.is_set(); }

awaitable<void> TaskHandle::join() {
  if (st_) co_await st_->done.wait();
}

TaskHandle spawn(const asio::any_io_executor& ex, awaitable<void> task,
                 std::function<void(const std::string&)> on_error) {
  auto st = std::make_shared<TaskHandle::State>();
  st->ex = ex;
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->sig.slot(), [st, on_error = std::move(on_error)](std::exception_ptr e) {
                   if (e && !st->aborted.load()) {
                     std::string what;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       what = x.what();
                     } catch (...) {
                       what = kUnknownException;
                     }
                     try {
                       if (on_error)
                         on_error(task_failed_text(what));
                       else
                         std::fprintf(stderr, "%s\n", task_failed_text(what).c_str());
                     } catch (...) {
                     }
                   }
                   st->done.set();
                 }));
  return TaskHandle(st);
}

}  // namespace rt
