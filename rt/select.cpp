#include "rt/select.hpp"

#include <random>

#include <boost/asio/error.hpp>

namespace rt::detail {

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

void throw_if_cancelled(bool cancelled) {
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted, "select");
}

}  // namespace rt::detail
