#include "rt/pool.hpp"

#include <atomic>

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
  Impl(std::size_t n, std::size_t l, std::string r) : pool(n ? n : 1), limit(l), refusal(std::move(r)) {}
  asio::thread_pool pool;
  const std::size_t limit;
  const std::string refusal;
  std::atomic<std::size_t> pending{0};
};

BlockingPool::BlockingPool(std::size_t threads) : BlockingPool(threads, 0, "queue full") {}
BlockingPool::BlockingPool(std::size_t threads, std::size_t limit, std::string refusal)
    : impl_(std::make_unique<Impl>(threads, limit, std::move(refusal))) {}
BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->pool.join(); }

asio::any_io_executor BlockingPool::executor() { return impl_->pool.get_executor(); }

std::size_t BlockingPool::pending() const { return impl_->pending.load(); }
const std::string& BlockingPool::refusal() const { return impl_->refusal; }

bool BlockingPool::reserve() {
  std::size_t n = impl_->pending.load();
  do {
    if (impl_->limit != 0 && n >= impl_->limit) return false;
  } while (!impl_->pending.compare_exchange_weak(n, n + 1));
  return true;
}

void BlockingPool::post(std::function<void()> job) {
  impl_->pending.fetch_add(1);
  asio::post(impl_->pool, [job = std::move(job), impl = impl_.get()] {
    try {
      job();
    } catch (...) {
    }
    impl->pending.fetch_sub(1);
  });
}

bool BlockingPool::try_post(std::function<void()> job) {
  if (!reserve()) return false;
  asio::post(impl_->pool, [job = std::move(job), impl = impl_.get()] {
    try {
      job();
    } catch (...) {
    }
    impl->pending.fetch_sub(1);
  });
  return true;
}

awaitable<void> BlockingPool::run_erased(std::function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler, std::function<void()> job) {
        // Keeps the caller's io_context running while the job is away.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(impl_->pool, [h = std::move(handler), job = std::move(job), home, impl = impl_.get()]() mutable {
          job();
          impl->pending.fetch_sub(1);
          asio::post(home, [h = std::move(h)]() mutable { std::move(h)(); });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace rt
