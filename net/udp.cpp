#include "net/udp.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/detail/asio_addr.hpp"
#include "net/detail/asio_error.hpp"
#include "net/interfaces.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

class UdpConn final : public Conn {
 public:
  UdpConn(udp::socket sock, SocketAddr local) : sock_(std::move(sock)), local_(local) {}

  Task<Result<void>> connect(SocketAddr peer) override {
    if (!sock_.is_open()) co_return rt::fail(Error::closed_conn());
    error_code ec;
    sock_.connect(detail::to_endpoint<udp::endpoint>(peer), ec);
    if (ec) co_return rt::fail(detail::to_error(ec));
    peer_ = peer;
    co_return net::ok();
  }

  Task<Result<size_t>> recv(std::span<uint8_t> buf) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!sock_.is_open()) co_return rt::fail(Error::closed_conn());
    error_code ec;
    size_t n = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return rt::fail(detail::to_error(ec));
    co_return n;
  }

  Task<Result<Received>> recv_from(std::span<uint8_t> buf) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!sock_.is_open()) co_return rt::fail(Error::closed_conn());
    error_code ec;
    udp::endpoint from;
    size_t n = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return rt::fail(detail::to_error(ec));
    co_return Received{n, detail::from_endpoint(from)};
  }

  Task<Result<size_t>> send(std::span<const uint8_t> data) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!sock_.is_open()) co_return rt::fail(Error::closed_conn());
    if (!peer_) co_return rt::fail(Error::not_connected());
    error_code ec;
    size_t n = co_await sock_.async_send(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return rt::fail(detail::to_error(ec));
    co_return n;
  }

  Task<Result<size_t>> send_to(std::span<const uint8_t> data, SocketAddr to) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!sock_.is_open()) co_return rt::fail(Error::closed_conn());
    if (to.ip.family() != local_.ip.family())
      co_return rt::fail(Error::io(IoKind::InvalidInput, "address family mismatch: " + to.to_string()));
    error_code ec;
    size_t n = co_await sock_.async_send_to(asio::buffer(data.data(), data.size()), detail::to_endpoint<udp::endpoint>(to),
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return rt::fail(detail::to_error(ec));
    co_return n;
  }

  Result<SocketAddr> local_addr() const override {
    if (!sock_.is_open()) return rt::fail(Error::closed_conn());
    return local_;
  }

  std::optional<SocketAddr> remote_addr() const override { return peer_; }

  Task<Result<void>> close() override {
    if (sock_.is_open()) {
      error_code ec;
      sock_.close(ec);  // pending operations complete with operation_aborted
    }
    co_return net::ok();
  }

 private:
  udp::socket sock_;
  SocketAddr local_;
  std::optional<SocketAddr> peer_;
};

// fe80::/10 without a zone cannot be bound on Linux; use the interface that holds the address.
uint32_t scope_for(const SocketAddr& a) {
  if (a.scope_id != 0 || !a.ip.is_v6() || !a.ip.is_link_local()) return a.scope_id;
  auto ifs = system_interfaces();
  if (!ifs) return 0;
  for (const auto& i : *ifs)
    for (const auto& ip : i.addrs)
      if (ip == a.ip) return i.index;
  return 0;
}

}  // namespace

Task<Result<std::shared_ptr<Conn>>> bind_udp(SocketAddr local) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  error_code ec;
  sock.open(local.ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (ec) co_return rt::fail(detail::to_error(ec));
  if (local.ip.is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
  local.scope_id = scope_for(local);
  sock.bind(detail::to_endpoint<udp::endpoint>(local), ec);
  if (ec) co_return rt::fail(detail::to_error(ec));
  auto bound = sock.local_endpoint(ec);
  if (ec) co_return rt::fail(detail::to_error(ec));
  std::shared_ptr<Conn> conn = std::make_shared<UdpConn>(std::move(sock), detail::from_endpoint(bound));
  co_return conn;
}

}  // namespace net
