#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "net/run.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using net::IpAddr;
using net::SocketAddr;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused
    uint16_t port;
  } cases[] = {
      {"stun.example.org:3478", "stun.example.org", 3478},
      {"10.0.0.1:19302", "10.0.0.1", 19302},
      {"[2001:db8::1]:5349", "2001:db8::1", 5349},
      {"2001:db8::1:5349", nullptr, 0},
      {"host", nullptr, 0},
      {"host:", nullptr, 0},
      {":80", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:12x", nullptr, 0},
      {"[::1]80", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto hp = net::split_host_port(c.in);
    if (!c.host) {
      EXPECT_FALSE(hp) << c.in;
      continue;
    }
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(RealNet, InterfacesListLoopbackAndResolutionPicksTheFamily) {
  auto n = net::real_net();
  EXPECT_FALSE(n->is_virtual());
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto ifs = co_await n->interfaces();
    EXPECT_TRUE(ifs);
    bool lo = false;
    for (const auto& i : *ifs)
      if (i.name == "lo") {
        lo = i.loopback && i.index != 0 &&
             std::find(i.addrs.begin(), i.addrs.end(), IpAddr::v4(127, 0, 0, 1)) != i.addrs.end();
      }
    EXPECT_TRUE(lo);

    auto literal = co_await n->resolve("[::1]:3478");
    EXPECT_EQ(literal.value().at(0).to_string(), "[::1]:3478");
    auto v4 = co_await n->resolve_first("localhost:3478", IpAddr::Family::V4);
    EXPECT_EQ(v4.value().to_string(), "127.0.0.1:3478");
    auto none = co_await n->resolve_first("127.0.0.1:1", IpAddr::Family::V6);
    EXPECT_FALSE(none);
    auto bad = co_await n->resolve("no-port");
    EXPECT_FALSE(bad);
    auto unknown = co_await n->resolve("nao-existe.invalid:80");
    EXPECT_FALSE(unknown);
  });
}

TEST(RealNet, TcpConnectNoDelaySplitAndHalfClose) {
  auto n = net::real_net();
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    SocketAddr server(IpAddr::v4(127, 0, 0, 1), acc.local_endpoint().port());

    auto stream = co_await n->connect_tcp(server, std::chrono::seconds(5));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    tcp::socket peer = co_await acc.async_accept(asio::use_awaitable);
    EXPECT_TRUE(stream->set_nodelay(true));
    EXPECT_EQ(stream->peer_addr().value(), server);
    EXPECT_EQ(stream->local_addr()->port, peer.remote_endpoint().port());

    auto [rd, wr] = std::move(*stream).split();
    EXPECT_FALSE(*stream);
    EXPECT_TRUE(co_await net::write_all(wr, bytes("pedido")));
    EXPECT_TRUE(wr.shutdown());  // the server sees the end of the stream...
    std::string got;
    std::vector<char> buf(64);
    for (;;) {
      boost::system::error_code ec;
      size_t k = co_await peer.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      got.append(buf.data(), k);
    }
    EXPECT_EQ(got, "pedido");
    EXPECT_FALSE(co_await wr.write(bytes("x")));

    // ...while the other direction still works, until the server closes it.
    co_await asio::async_write(peer, asio::buffer(std::string("resposta")), asio::use_awaitable);
    peer.shutdown(tcp::socket::shutdown_send);
    std::vector<uint8_t> in(64);
    std::string back;
    for (;;) {
      auto k = co_await rd.read(in);
      EXPECT_TRUE(k);
      if (!k || *k == 0) break;
      back.append(in.begin(), in.begin() + *k);
    }
    EXPECT_EQ(back, "resposta");
  });
}

TEST(RealNet, DroppingTheWriteHalfShutsDownSending) {
  auto n = net::real_net();
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto stream = co_await n->connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), acc.local_endpoint().port()),
                                          std::chrono::seconds(5));
    tcp::socket peer = co_await acc.async_accept(asio::use_awaitable);
    auto halves = std::move(*stream).split();
    { auto drop = std::move(halves.second); }
    std::vector<char> buf(8);
    boost::system::error_code ec;
    co_await peer.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST(RealNet, TcpConnectRefusedAndTimedOut) {
  auto n = net::real_net();
  testkit::run_until_idle([&]() -> awaitable<void> {
    // Refused: a port nobody listens on.
    auto ex = co_await asio::this_coro::executor;
    uint16_t closed_port;
    {
      tcp::acceptor tmp(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      closed_port = tmp.local_endpoint().port();
    }
    auto refused = co_await n->connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), closed_port), std::chrono::seconds(5));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), net::IoKind::ConnectionRefused);
    }

    // Timed out: a listener whose accept queue is full drops further SYNs, so the handshake hangs.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    SocketAddr busy(IpAddr::v4(127, 0, 0, 1), ntohs(sin.sin_port));
    std::vector<net::TcpStream> fillers;
    net::Result<net::TcpStream> last = rt::fail(net::Error("not tried"));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
      last = co_await n->connect_tcp(busy, std::chrono::milliseconds(200));
      if (!last) break;
      fillers.push_back(std::move(*last));
    }
    EXPECT_FALSE(last);
    if (!last) {
      EXPECT_EQ(last.error().kind(), net::IoKind::TimedOut);
      EXPECT_EQ(last.error().text(), "connection timed out");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ::close(fd);
  });
}

}  // namespace
