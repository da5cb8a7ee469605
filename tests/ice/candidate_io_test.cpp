// Closing candidates and sending through them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "ice/candidate/candidate_host.hpp"
#include "ice/candidate/candidate_relay.hpp"
#include "ice/candidate/candidate_server_reflexive.hpp"
#include "net/run.hpp"
#include "net/udp.hpp"
#include "stun/turn_client.hpp"

namespace ice {
namespace {

// Records what the candidate asks of its socket.
class FakeConn final : public net::Conn {
 public:
  int closes = 0;
  std::vector<std::pair<std::vector<uint8_t>, net::SocketAddr>> sent;
  std::optional<net::Error> send_error;

  net::Task<net::Result<void>> connect(net::SocketAddr) override { co_return net::ok(); }
  net::Task<net::Result<size_t>> recv(std::span<uint8_t>) override { co_return rt::fail(net::Error("unused")); }
  net::Task<net::Result<net::Received>> recv_from(std::span<uint8_t>) override { co_return rt::fail(net::Error("unused")); }
  net::Task<net::Result<size_t>> send(std::span<const uint8_t>) override { co_return rt::fail(net::Error("unused")); }
  net::Task<net::Result<size_t>> send_to(std::span<const uint8_t> data, net::SocketAddr to) override {
    if (send_error) co_return rt::fail(*send_error);
    sent.emplace_back(std::vector<uint8_t>(data.begin(), data.end()), to);
    co_return data.size();
  }
  net::Result<net::SocketAddr> local_addr() const override { return net::SocketAddr(); }
  std::optional<net::SocketAddr> remote_addr() const override { return std::nullopt; }
  net::Task<net::Result<void>> close() override {
    ++closes;
    co_return rt::fail(net::Error("close failed"));  // the candidate ignores it
  }
};

std::shared_ptr<CandidateBase> host_with(std::shared_ptr<net::Conn> conn, std::string address = "192.0.2.1",
                                         uint16_t port = 9) {
  CandidateBaseConfig b;
  b.network = "udp";
  b.address = std::move(address);
  b.port = port;
  b.component = 1;
  b.conn = std::move(conn);
  auto r = CandidateHostConfig{b}.new_candidate_host();
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : nullptr;
}

std::shared_ptr<CandidateBase> remote(std::string address, uint16_t port) {
  CandidateBaseConfig b;
  b.network = "udp";
  b.address = std::move(address);
  b.port = port;
  b.component = 1;
  return CandidateServerReflexiveConfig{b, "10.0.0.1", 1}.new_candidate_server_reflexive().value();
}

TEST(CandidateIo, CloseFiresTheSignalOnceAndAlwaysClosesTheSocket) {
  auto conn = std::make_shared<FakeConn>();
  auto c = host_with(conn);
  auto sender = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sender;
  c->get_closed_ch()->arm(std::move(sender));

  auto first = testkit::run_until_idle([&]() { return c->close(); });
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(conn->closes, 1);

  auto second = testkit::run_until_idle([&]() { return c->close(); });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), Error::ErrClosed);
  EXPECT_EQ(conn->closes, 2);

  // A remote candidate was never armed.
  auto r = remote("198.51.100.1", 5000);
  auto closed = testkit::run_until_idle([&]() { return r->close(); });
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "the agent is closed");
}

// A relay candidate closes its relayed socket and the TURN client that owns the allocation, also
// when its signal was never armed.
TEST(CandidateIo, RelayCloseClosesTheTurnClient) {
  auto relayed = std::make_shared<FakeConn>();
  auto to_server = std::make_shared<FakeConn>();
  // The TURN client lives on the executor that created it: one io_context for the whole test.
  testkit::run_until_idle([&]() -> net::Task<void> {
    turn::ClientConfig cfg;
    cfg.server = "192.0.2.1:3478";
    cfg.conn = to_server;
    auto client = co_await turn::Client::create(std::move(cfg));
    EXPECT_TRUE(client.ok());
    if (!client.ok()) co_return;
    CandidateBaseConfig b;
    b.network = "udp";
    b.address = "203.0.113.5";
    b.port = 61000;
    b.component = 1;
    b.conn = relayed;
    auto relay = CandidateRelayConfig{b, "198.51.100.7", 50123, *client}.new_candidate_relay();
    EXPECT_TRUE(relay.ok());
    if (!relay.ok()) co_return;
    EXPECT_EQ(relay.value()->relay_client(), *client);
    auto closed = co_await relay.value()->close();
    EXPECT_TRUE(!closed.ok() && closed.error() == Error::ErrClosed);
  });
  EXPECT_EQ(relayed->closes, 1);
  EXPECT_GE(to_server->closes, 1);
}

TEST(CandidateIo, WriteToSendsToTheDestinationAddress) {
  auto conn = std::make_shared<FakeConn>();
  auto c = host_with(conn);
  auto dst = remote("2001:db8::5", 6000);
  std::vector<uint8_t> payload{1, 2, 3};
  auto before = std::chrono::system_clock::now();
  auto n = testkit::run_until_idle([&]() { return c->write_to(payload, *dst); });
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
  ASSERT_EQ(conn->sent.size(), 1u);
  EXPECT_EQ(conn->sent[0].first, payload);
  EXPECT_EQ(conn->sent[0].second.to_string(), "[2001:db8::5]:6000");
  EXPECT_GE(c->last_sent(), before - std::chrono::microseconds(1));

  // A failed send is a Util error with the socket's own text, and last_sent stays.
  auto last = c->last_sent();
  conn->send_error = net::Error::io(net::IoKind::ConnectionRefused, "Connection refused");
  auto failed = testkit::run_until_idle([&]() { return c->write_to(payload, *dst); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Util);
  EXPECT_EQ(failed.error().to_string(), "Connection refused");
  ASSERT_NE(failed.error().source_as<net::Error>(), nullptr);
  EXPECT_EQ(failed.error().source_as<net::Error>()->kind(), net::IoKind::ConnectionRefused);
  EXPECT_EQ(c->last_sent(), last);
}

TEST(CandidateIo, WriteToWithoutSocketSendsNothingButCounts) {
  auto r = remote("198.51.100.1", 5000);
  auto dst = remote("198.51.100.2", 5000);
  EXPECT_EQ(r->get_conn(), nullptr);
  auto n = testkit::run_until_idle([&]() { return r->write_to(std::vector<uint8_t>{1}, *dst); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_NE(r->last_sent(), SystemTime{});
}

// A pair writes from its local candidate's real socket to its remote candidate.
TEST(CandidateIo, PairWriteOverLoopback) {
  testkit::run_until_idle([]() -> net::Task<void> {
    auto a = co_await net::bind_udp(net::SocketAddr(net::IpAddr::v4(127, 0, 0, 1), 0));
    auto b = co_await net::bind_udp(net::SocketAddr(net::IpAddr::v4(127, 0, 0, 1), 0));
    EXPECT_TRUE(a.ok() && b.ok());
    if (!a.ok() || !b.ok()) co_return;
    auto local = host_with(*a, "127.0.0.1", (*a)->local_addr()->port);
    std::shared_ptr<Candidate> peer = host_with(nullptr, "127.0.0.1", (*b)->local_addr()->port);
    CandidatePair pair(local, peer, true);
    std::vector<uint8_t> hello{'h', 'i'};
    auto n = co_await pair.write(hello);
    EXPECT_TRUE(n.ok());
    std::array<uint8_t, 16> buf{};
    auto got = co_await (*b)->recv_from(buf);
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(got->n, 2u);
      EXPECT_EQ(got->from.port, (*a)->local_addr()->port);
    }
    (void)co_await local->close();
    (void)co_await (*b)->close();
  });
}

}  // namespace
}  // namespace ice
