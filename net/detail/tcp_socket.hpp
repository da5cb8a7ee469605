#pragma once
// The socket shared by a TcpStream's halves (inside net/ only).
#include <boost/asio/ip/tcp.hpp>

namespace net::detail {

struct TcpSocket {
  explicit TcpSocket(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
  boost::asio::ip::tcp::socket sock;
  bool send_shut = false;
};

}  // namespace net::detail
