#pragma once
// One operation run on another executor (typically a strand), the caller resumed on its own.
//
//   auto frame = co_await rt::on(strand, read_on_strand(impl));
//
// The caller's cancellation is not passed on to the operation, which always runs to its end: the
// operations run this way must end by themselves (their own time limits, or a socket closed under
// them). Boost 1.81's co_spawn would forward a cancellation by dispatching the emit to the other
// executor, and that emit can run after the spawned coroutine has completed and its signal has been
// freed.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/waker.hpp"

namespace rt {

template <class T>
awaitable<T> on(boost::asio::any_io_executor ex, awaitable<T> op) {
  return boost::asio::co_spawn(std::move(ex), std::move(op),
                               boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                   boost::asio::use_awaitable));
}

}  // namespace rt
