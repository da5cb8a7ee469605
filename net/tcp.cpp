#include "net/tcp.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/detail/asio_addr.hpp"
#include "net/detail/asio_error.hpp"
#include "net/detail/tcp_socket.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Error no_stream() { return Error::io(IoKind::NotConnected, "the TCP stream is empty"); }

Task<Result<size_t>> read_on(std::shared_ptr<detail::TcpSocket> s, std::span<uint8_t> buf) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!s) co_return rt::fail(no_stream());
  error_code ec;
  size_t n = co_await s->sock.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return rt::fail(detail::to_error(ec));
  co_return n;
}

Task<Result<size_t>> write_on(std::shared_ptr<detail::TcpSocket> s, std::span<const uint8_t> data) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!s) co_return rt::fail(no_stream());
  if (s->send_shut) co_return rt::fail(Error::io(IoKind::BrokenPipe, "the sending direction is shut down"));
  error_code ec;
  size_t n = co_await s->sock.async_write_some(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return rt::fail(detail::to_error(ec));
  co_return n;
}

Result<void> shut(detail::TcpSocket* s) {
  if (!s) return rt::fail(no_stream());
  if (s->send_shut) return net::ok();
  s->send_shut = true;
  error_code ec;
  s->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return rt::fail(detail::to_error(ec));
  return net::ok();
}

}  // namespace

Task<Result<size_t>> TcpReadHalf::read(std::span<uint8_t> buf) { return read_on(s_, buf); }

TcpWriteHalf& TcpWriteHalf::operator=(TcpWriteHalf&& o) noexcept {
  if (this != &o) {
    if (s_) (void)shut(s_.get());
    s_ = std::move(o.s_);
  }
  return *this;
}

TcpWriteHalf::~TcpWriteHalf() {
  if (s_) (void)shut(s_.get());
}

Task<Result<size_t>> TcpWriteHalf::write(std::span<const uint8_t> data) { return write_on(s_, data); }
Result<void> TcpWriteHalf::shutdown() { return shut(s_.get()); }

Result<void> TcpStream::set_nodelay(bool on) {
  if (!s_) return rt::fail(no_stream());
  error_code ec;
  s_->sock.set_option(tcp::no_delay(on), ec);
  if (ec) return rt::fail(detail::to_error(ec));
  return net::ok();
}

Result<SocketAddr> TcpStream::local_addr() const {
  if (!s_) return rt::fail(no_stream());
  error_code ec;
  auto ep = s_->sock.local_endpoint(ec);
  if (ec) return rt::fail(detail::to_error(ec));
  return detail::from_endpoint(ep);
}

Result<SocketAddr> TcpStream::peer_addr() const {
  if (!s_) return rt::fail(no_stream());
  error_code ec;
  auto ep = s_->sock.remote_endpoint(ec);
  if (ec) return rt::fail(detail::to_error(ec));
  return detail::from_endpoint(ep);
}

Task<Result<size_t>> TcpStream::read(std::span<uint8_t> buf) { return read_on(s_, buf); }
Task<Result<size_t>> TcpStream::write(std::span<const uint8_t> data) { return write_on(s_, data); }
Result<void> TcpStream::shutdown_send() { return shut(s_.get()); }

std::pair<TcpReadHalf, TcpWriteHalf> TcpStream::split() && {
  auto s = std::move(s_);
  return {TcpReadHalf(s), TcpWriteHalf(s)};
}

Task<Result<void>> write_all(TcpWriteHalf& w, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await w.write(data);
    if (!n) co_return n.failure();
    if (*n == 0) co_return rt::fail(Error::io(IoKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(*n);
  }
  co_return net::ok();
}

}  // namespace net
