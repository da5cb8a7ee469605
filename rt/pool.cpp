#include "rt/pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace rt {

namespace asio = boost::asio;

std::string task_failed_text(const std::string& what) { return "task failed: " + what; }

struct BlockingPool::Impl {
  explicit Impl(std::size_t n) : pool(n ? n : 1) {}
  asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}
BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->pool.join(); }

asio::any_io_executor BlockingPool::executor() { return impl_->pool.get_executor(); }

void BlockingPool::post(std::function<void()> job) {
  asio::post(impl_->pool, [job = std::move(job)] {
    try {
      job();
    } catch (...) {
    }
  });
}

awaitable<void> BlockingPool::run_erased(std::function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler, std::function<void()> job) {
        // Keeps the caller's io_context running while the job is away.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(impl_->pool, [h = std::move(handler), job = std::move(job), home]() mutable {
          job();
          asio::post(home, [h = std::move(h)]() mutable { std::move(h)(); });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace rt
