#pragma once
// Awaiting an operation with a time limit.
//
//   auto r = co_await rt::timeout(8s, connect(url));
//   if (!r) co_return rt::fail(std::format("no answer within {}s", 8));
//
// When the limit passes first, the operation is cancelled (Asio per-operation cancellation,
// terminal) and awaited until it has really finished; only then does timeout() return. Its result
// is Elapsed only when the operation produced no value: an operation that completed at the same
// moment (for instance a channel receive that had already taken its item) returns its value, so
// nothing taken is ever dropped. An exception from the operation that is not caused by the
// cancellation is rethrown. Run it on a strand or a single-threaded io_context.
//
// For the rt primitives themselves a select is simpler and just as lossless:
//   rt::Deadline dl(ex, 5s);  auto item = rt::recv_some(rx);  auto t = rt::expired(dl);
//   if (co_await rt::select_biased(item, t) == 1) { /* no answer in time */ }
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/clock.hpp"
#include "rt/event.hpp"
#include "rt/result.hpp"
#include "rt/select.hpp"

namespace rt {

struct Elapsed {};

inline PollBranch<Deadline> expired(Deadline& d) { return PollBranch<Deadline>(d); }

namespace detail {

template <class T>
struct TimeoutState {
  boost::asio::cancellation_signal sig;
  Event done;
  std::exception_ptr err;
  std::optional<T> value;  // for awaitable<void>: engaged on success
};

// Waits for `st->done` or the limit; on the limit (or when the caller is cancelled) cancels the
// operation and waits for it to finish. Returns true when the limit passed first.
// co_spawn wants a default-constructible result; Result<T> is not.
template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
  co_return co_await std::move(op);
}

// `st` is borrowed: the caller's frame owns it.
template <class T>
awaitable<bool> await_with_limit(TimeoutState<T>* st, Clock::duration limit, Clock& clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  Deadline dl(ex, limit, clock);
  bool elapsed = false;
  std::exception_ptr outer;
  try {
    auto done = on_set(st->done);
    auto late = expired(dl);
    elapsed = co_await select_biased(done, late) == 1;
  } catch (...) {
    outer = std::current_exception();  // we were cancelled ourselves: cancel the operation too
  }
  if (elapsed || outer) {
    st->sig.emit(boost::asio::cancellation_type::terminal);
    if (outer) co_await boost::asio::this_coro::reset_cancellation_state();
    co_await st->done.wait();
  }
  if (outer) std::rethrow_exception(outer);
  co_return elapsed;
}

}  // namespace detail

template <class T>
awaitable<Result<T, Elapsed>> timeout(Clock::duration limit, awaitable<T> op, Clock& clock = steady_clock()) {
  auto st = std::make_shared<detail::TimeoutState<T>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, detail::as_optional(std::move(op)),
                        boost::asio::bind_cancellation_slot(st->sig.slot(), [st](std::exception_ptr e,
                                                                                 std::optional<T> v) {
                          if (e)
                            st->err = e;
                          else
                            st->value = std::move(v);
                          st->done.set();
                        }));
  bool elapsed = co_await detail::await_with_limit(st.get(), limit, clock);
  if (st->value) co_return std::move(*st->value);
  if (elapsed) co_return fail(Elapsed{});
  std::rethrow_exception(st->err);
}

inline awaitable<Result<void, Elapsed>> timeout(Clock::duration limit, awaitable<void> op,
                                                Clock& clock = steady_clock()) {
  auto st = std::make_shared<detail::TimeoutState<bool>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, std::move(op),
                        boost::asio::bind_cancellation_slot(st->sig.slot(), [st](std::exception_ptr e) {
                          if (e)
                            st->err = e;
                          else
                            st->value.emplace(true);
                          st->done.set();
                        }));
  bool elapsed = co_await detail::await_with_limit(st.get(), limit, clock);
  if (st->value) co_return Result<void, Elapsed>{};
  if (elapsed) co_return fail(Elapsed{});
  std::rethrow_exception(st->err);
}

}  // namespace rt
