#pragma once
// Asio error codes to net::Error (inside net/ only).
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "net/error.hpp"

namespace net::detail {

inline Error to_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return Error::io(IoKind::UnexpectedEof, ec.message());
  if (ec == boost::asio::error::operation_aborted) return Error::io(IoKind::Canceled, ec.message());
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  if (ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again ||
      ec == boost::asio::error::no_data)
    return Error::io(IoKind::NotFound, ec.message());
  return Error::io(IoKind::Other, ec.message());
}

}  // namespace net::detail
