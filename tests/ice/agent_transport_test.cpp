// AgentConn: STUN kept out of the data path, the packet buffer's rules, and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_support.hpp"
#include "ice/candidate/candidate_host.hpp"

namespace {

using namespace ice;
using namespace ice_test;

rt::awaitable<CandidatePtr> host_on(std::shared_ptr<net::Net> n, const char* ip, std::shared_ptr<net::Conn>* keep = nullptr) {
  auto aw20 = co_await n->bind_udp(net::SocketAddr(*net::IpAddr::parse(ip), 0));
  auto conn = aw20.value();
  if (keep) *keep = conn;
  CandidateHostConfig c;
  c.base_config.network = "udp";
  c.base_config.address = ip;
  c.base_config.port = conn->local_addr()->port;
  c.base_config.component = 1;
  if (!keep) c.base_config.conn = conn;
  co_return *c.new_candidate_host();
}

std::vector<uint8_t> stun_looking(size_t n) {
  std::vector<uint8_t> b(n, 0);
  b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
  return b;
}

TEST(AgentConn, SendKeepsStunOutAndUsesTheBestAvailablePair) {
  asio::io_context ctx;
  auto router = net::VirtualRouter::create();
  auto a = net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {*net::IpAddr::parse("10.0.0.1")}}});
  auto b = net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {*net::IpAddr::parse("10.0.0.2")}}});
  run(ctx, [&]() -> rt::awaitable<void> {
    AgentConn conn;
    // No pair at all: nothing is sent, 0 is a success.
    std::vector<uint8_t> three(3, 1);
    auto none = co_await conn.send(three);
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(conn.local_addr().error().text(), "Addr Not Available");
    EXPECT_FALSE(conn.remote_addr());

    auto local = co_await host_on(a, "10.0.0.1");
    std::shared_ptr<net::Conn> peer;
    auto remote = co_await host_on(b, "10.0.0.2", &peer);
    {
      auto g = co_await conn.checklist.lock();
      g->push_back(std::make_shared<CandidatePair>(local, remote, false));  // Waiting, yet eligible
    }
    auto s20 = stun_looking(20);
    auto refused = co_await conn.send(s20);
    EXPECT_FALSE(refused.ok());
    if ((refused.ok())) co_return;
    EXPECT_EQ(refused.error().text(), "ErrIceWriteStunMessage");
    auto s19 = stun_looking(19);
    auto sent = co_await conn.send(s19);
    EXPECT_TRUE(sent.ok());
    if (!(sent.ok())) co_return;
    EXPECT_EQ(*sent, 19u);
    std::vector<uint8_t> buf(100);
    auto got = co_await peer->recv_from(buf);
    EXPECT_TRUE(got.ok());
    if (!(got.ok())) co_return;
    EXPECT_EQ(got->n, 19u);

    auto c1 = co_await conn.connect(*net::SocketAddr::parse("1.2.3.4:5"));
    EXPECT_EQ(c1.error().text(), "Not applicable");
    auto c2 = co_await conn.send_to(three, *net::SocketAddr::parse("1.2.3.4:5"));
    EXPECT_EQ(c2.error().text(), "Not applicable");
    auto rf = co_await conn.recv_from(buf);
    EXPECT_EQ(rf.error().text(), "Not applicable");
    auto aw21 = co_await conn.close();
    EXPECT_TRUE(aw21.ok());
    co_await local->close();
  }());
}

TEST(AgentConn, ShortReadsLimitAndCloseDrains) {
  asio::io_context ctx;
  run(ctx, []() -> rt::awaitable<void> {
    AgentConn conn;
    std::vector<uint8_t> p1(10, 1), p2(5, 2);
    EXPECT_TRUE(conn.buffer.write(p1).ok());
    EXPECT_TRUE(conn.buffer.write(p2).ok());
    std::vector<uint8_t> small(4);
    auto r1 = co_await conn.recv(small);
    EXPECT_FALSE(r1.ok());
    if ((r1.ok())) co_return;
    EXPECT_EQ(r1.error().text(), "buffer: short");
    std::vector<uint8_t> big(100);
    auto r2 = co_await conn.recv(big);
    EXPECT_TRUE(r2.ok());
    if (!(r2.ok())) co_return;
    EXPECT_EQ(*r2, 5u);
    EXPECT_EQ(big[0], 2);

    // The byte limit: each packet counts 2 bytes more than its length.
    std::vector<uint8_t> chunk(60000);
    size_t stored = 0;
    while (conn.buffer.write(chunk).ok()) ++stored;
    EXPECT_EQ(stored, 16u);
    auto full = conn.buffer.write(chunk);
    EXPECT_EQ(full.error(), "buffer: full");
    auto r3 = co_await conn.recv(big);
    EXPECT_EQ(r3.error().text(), "buffer: short");  // the queued packets still come out

    // Closing drains: queued packets first, then "buffer: closed".
    conn.buffer.clear();
    EXPECT_TRUE(conn.buffer.write(p2).ok());
    conn.buffer.close();
    auto aw22 = co_await conn.recv(big);
    EXPECT_TRUE(aw22.ok());
    auto aw23 = co_await conn.recv(big);
    EXPECT_EQ(aw23.error().text(), "buffer: closed");
    conn.done.store(true);
    auto aw24 = co_await conn.recv(big);
    EXPECT_EQ(aw24.error().text(), "Conn is closed");
    auto aw25 = co_await conn.send(p1);
    EXPECT_EQ(aw25.error().text(), "Conn is closed");
  }());
}

TEST(AgentConn, AgentCloseWakesAWaitingReader) {
  asio::io_context ctx;
  auto agent = *run(ctx, Agent::create(basic_config(virtual_host())));
  bool woke = false;
  std::string text;
  asio::co_spawn(ctx, [&]() -> rt::awaitable<void> {
    std::vector<uint8_t> buf(100);
    auto r = co_await agent->internal->agent_conn->recv(buf);
    woke = true;
    if (!r) text = r.error().text();
  }, asio::detached);
  run(ctx, [&]() -> rt::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(woke);
    co_await agent->close();
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }());
  EXPECT_TRUE(woke);
  EXPECT_EQ(text, "buffer: closed");
}

}  // namespace

// RTP and RTCP may carry the magic cookie where STUN has it (a timestamp, an SSRC); only a first
// byte of 0 to 3 makes a datagram STUN.
TEST(AgentConn, StunIsDecidedByTheFirstByteFirst) {
  const std::vector<uint8_t> cookie{0x21, 0x12, 0xA4, 0x42};
  auto datagram = [&](uint8_t first, size_t size) {
    std::vector<uint8_t> b(size, 0);
    b[0] = first;
    std::copy(cookie.begin(), cookie.end(), b.begin() + 4);
    return b;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool stun;
  } cases[] = {
      {"binding request", datagram(0x00, 20), true},
      {"STUN with the top class bits", datagram(0x03, 28), true},
      {"RTP whose timestamp is the cookie", datagram(0x80, 172), false},
      {"RTCP from SSRC 0x2112A442", datagram(0x81, 28), false},
      {"DTLS record", datagram(0x16, 40), false},
      {"TURN channel data", datagram(0x40, 24), false},
      {"19 bytes", datagram(0x00, 19), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ice::is_stun_message(c.bytes), c.stun) << c.what;
}
