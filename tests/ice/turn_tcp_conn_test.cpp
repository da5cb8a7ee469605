// TURN over a TCP stream: whole STUN and ChannelData frames out of a byte stream, ChannelData
// padding both ways, and the errors that leave the stream unusable.
#include "ice/agent/turn_tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/net.hpp"
#include "net/run.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<uint8_t>;

// The server's socket and the client's TurnTcpConn over one loopback connection.
struct Pair {
  tcp::socket server;
  std::shared_ptr<ice::TurnTcpConn> conn;
};

net::Task<Pair> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = *net::SocketAddr::parse("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  auto stream = co_await net::real_net()->connect_tcp(addr, 2000ms);
  EXPECT_TRUE(stream.ok());
  auto server = co_await acc.async_accept(asio::use_awaitable);
  auto conn = ice::TurnTcpConn::sobre(std::move(*stream));
  EXPECT_TRUE(conn.ok());
  co_return Pair{std::move(server), *conn};
}

// A STUN-looking frame: first byte `first`, attribute length `len`, body bytes counting up.
Bytes stun_frame(size_t len, uint8_t first = 0x01) {
  Bytes b(20 + len, 0);
  b[0] = first;
  b[1] = 0x01;
  b[2] = uint8_t(len >> 8);
  b[3] = uint8_t(len);
  for (size_t i = 4; i < b.size(); ++i) b[i] = uint8_t(i);
  return b;
}

// ChannelData on channel 0x4000 with `len` data bytes, without padding.
Bytes channel_frame(size_t len) {
  Bytes b(4 + len, 0xAB);
  b[0] = 0x40;
  b[1] = 0x00;
  b[2] = uint8_t(len >> 8);
  b[3] = uint8_t(len);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

net::Task<void> put(tcp::socket& s, Bytes b) { co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable); }

// One receive, or nothing when it has not completed within `d` (the receive is then cancelled).
net::Task<std::optional<net::Result<Bytes>>> recv_within(ice::TurnTcpConn& c, std::chrono::milliseconds d,
                                                        size_t cap = 65535) {
  Bytes buf(cap);
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (c.recv_from(buf) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  auto& got = std::get<0>(r);
  if (!got) co_return net::Result<Bytes>(got.failure());
  EXPECT_EQ(got->from, *c.remote_addr());
  buf.resize(got->n);
  co_return net::Result<Bytes>(std::move(buf));
}

TEST(TurnTcpConn, FramesComeOutWholeWhateverTheSegments) {
  // Each case: what the server writes (a pause between chunks), then the frames expected.
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> want;
  };
  const auto s0 = stun_frame(0), s8 = stun_frame(8), s100 = stun_frame(100);
  const auto c5 = channel_frame(5), c8 = channel_frame(8), c0 = channel_frame(0);
  const Bytes pad3 = {0, 0, 0};
  const Case cases[] = {
      {"two STUN messages in one segment", {cat({s8, s0})}, {s8, s0}},
      {"STUN header before its attributes", {Bytes(s100.begin(), s100.begin() + 20), Bytes(s100.begin() + 20, s100.end())}, {s100}},
      {"ChannelData of 5 waits for its padding", {c5, cat({pad3, s0})}, {c5, s0}},
      {"ChannelData of 8 and of 0 need no padding", {cat({c8, c0, s0})}, {c8, c0, s0}},
      {"one byte at a time", {Bytes{0x01}, Bytes{0x01, 0x00}, Bytes(s8.begin() + 3, s8.end())}, {s8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::run_until_idle([&]() -> net::Task<void> {
      auto p = co_await connect_pair();
      for (size_t i = 0; i < c.chunks.size(); ++i) {
        co_await put(p.server, c.chunks[i]);
        // Until the last chunk is there, no frame may come out early.
        if (i + 1 < c.chunks.size()) {
          auto early = co_await recv_within(*p.conn, 50ms);
          EXPECT_FALSE(early.has_value());
        }
      }
      // The server's side ends here: the frames still come out of what is buffered, and only then
      // does the end of the stream show.
      p.server.shutdown(tcp::socket::shutdown_send);
      for (const auto& w : c.want) {
        auto got = co_await recv_within(*p.conn, 1000ms);
        EXPECT_TRUE(got && *got);
        if (got && *got) {
          EXPECT_EQ(**got, w);
        }
      }
      auto end = co_await recv_within(*p.conn, 1000ms);
      EXPECT_TRUE(end && !*end);
      if (end && !*end) {
        EXPECT_EQ(end->error().kind(), net::IoKind::UnexpectedEof);
        EXPECT_EQ(end->error().text(), "o servidor TURN fechou a conexão");
      }
    });
  }
}

TEST(TurnTcpConn, ShortBufferDropsTheRestOfItsFrameOnly) {
  // Byte vectors are made outside the coroutines: GCC 12 mishandles braced lists inside them.
  const auto big = stun_frame(100), next = stun_frame(4);
  const auto both = cat({big, next});
  const Bytes head(big.begin(), big.begin() + 100);
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto p = co_await connect_pair();
    co_await put(p.server, both);
    auto first = co_await recv_within(*p.conn, 1000ms, 100);
    EXPECT_TRUE(first && *first);
    if (first && *first) {
      EXPECT_EQ(**first, head);
    }
    auto second = co_await recv_within(*p.conn, 1000ms);
    EXPECT_TRUE(second && *second);
    if (second && *second) {
      EXPECT_EQ(**second, next);
    }
  });
}

TEST(TurnTcpConn, GarbageAndAMidFrameCloseAreErrors) {
  const Bytes start = {0x80, 0x00};
  const auto rest = cat({Bytes{0x00, 0x04}, stun_frame(0)});
  const auto f = stun_frame(40);
  const Bytes part(f.begin(), f.begin() + 30);
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto p = co_await connect_pair();
    // Fewer than four bytes are not judged yet, even with a bad first byte.
    co_await put(p.server, start);
    auto early = co_await recv_within(*p.conn, 50ms);
    EXPECT_FALSE(early.has_value());
    co_await put(p.server, rest);
    for (int i = 0; i < 3; ++i) {
      auto got = co_await recv_within(*p.conn, 1000ms);
      EXPECT_TRUE(got && !*got);
      if (got && !*got) {
        EXPECT_EQ(got->error().text(), "TURN por TCP: chegou algo que não é STUN nem ChannelData");
      }
    }
  });
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto p = co_await connect_pair();
    co_await put(p.server, part);
    p.server.close();
    auto got = co_await recv_within(*p.conn, 1000ms);
    EXPECT_TRUE(got && !*got);
    if (got && !*got) {
      EXPECT_EQ(got->error().text(), "o servidor TURN fechou a conexão");
    }
  });
}

TEST(TurnTcpConn, SendsPadChannelDataAndCloseHalfCloses) {
  const auto c9 = channel_frame(5), s = stun_frame(12), s0 = stun_frame(0);
  const auto want = cat({c9, Bytes{0, 0, 0}, s});
  const Bytes none;
  const auto elsewhere = *net::SocketAddr::parse("192.0.2.1:9");
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto p = co_await connect_pair();
    auto n = co_await p.conn->send(c9);
    EXPECT_EQ(n.value_or(0), 9u);
    n = co_await p.conn->send_to(s, elsewhere);
    EXPECT_EQ(n.value_or(0), s.size());
    n = co_await p.conn->send(none);
    EXPECT_EQ(n.value_or(1), 0u);
    auto c = co_await p.conn->connect(elsewhere);
    EXPECT_FALSE(c.ok());
    if (!c.ok()) {
      EXPECT_EQ(c.error().text(), "TURN por TCP: a conexão já está aberta");
    }

    Bytes got(12 + s.size());
    co_await asio::async_read(p.server, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, want);

    // close shuts our sending side only: the server reads the end, and frames still come in.
    const auto local = *p.conn->local_addr();
    EXPECT_TRUE((co_await p.conn->close()).ok());
    uint8_t b = 0;
    auto eof = co_await p.server.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::get<0>(eof), asio::error::eof);
    co_await put(p.server, s0);
    auto in = co_await recv_within(*p.conn, 1000ms);
    EXPECT_TRUE(in && *in);
    EXPECT_EQ(*p.conn->local_addr(), local);
    EXPECT_EQ(p.conn->remote_addr()->port, p.server.local_endpoint().port());
    EXPECT_TRUE((co_await p.conn->close()).ok());
    auto late = co_await p.conn->send(s);
    EXPECT_FALSE(late.ok());
  });
}

}  // namespace
