#include "rt/pool.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/thread.hpp"

namespace rt {

namespace asio = boost::asio;

std::string task_failed_text(const std::string& what) { return "task failed: " + what; }

// The threads run one io_context (rather than an asio::thread_pool) so that each starts named.
struct BlockingPool::Impl {
  Impl(std::size_t n, std::size_t l, std::string r, const std::string& name)
      : work(asio::make_work_guard(ctx)), limit(l), refusal(std::move(r)) {
    try {
      for (std::size_t i = 0; i < (n ? n : 1); ++i) threads.push_back(start_thread(name, [this] { ctx.run(); }));
    } catch (...) {
      join();
      throw;
    }
  }
  // Lets the threads end once the queue is empty, and waits for them.
  void join() {
    std::lock_guard lock(joining);
    work.reset();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::mutex joining;
  const std::size_t limit;
  const std::string refusal;
  std::atomic<std::size_t> pending{0};
};

BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : BlockingPool(threads, 0, "queue full", std::move(name)) {}
BlockingPool::BlockingPool(std::size_t threads, std::size_t limit, std::string refusal, std::string name)
    : impl_(std::make_unique<Impl>(threads, limit, std::move(refusal), name)) {}
BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->join(); }

asio::any_io_executor BlockingPool::executor() { return impl_->ctx.get_executor(); }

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
  asio::post(impl_->ctx, [job = std::move(job), impl = impl_.get()] {
    try {
      job();
    } catch (...) {
    }
    impl->pending.fetch_sub(1);
  });
}

bool BlockingPool::try_post(std::function<void()> job) {
  if (!reserve()) return false;
  asio::post(impl_->ctx, [job = std::move(job), impl = impl_.get()] {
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
        asio::post(impl_->ctx, [h = std::move(handler), job = std::move(job), home, impl = impl_.get()]() mutable {
          job();
          impl->pending.fetch_sub(1);
          asio::post(home, [h = std::move(h)]() mutable { std::move(h)(); });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace rt
