#include "net/virtual_net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "net/run.hpp"

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using net::IpAddr;
using net::SocketAddr;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct TwoHosts {
  std::shared_ptr<net::VirtualRouter> router = net::VirtualRouter::create();
  IpAddr a_ip = IpAddr::v4(10, 0, 0, 1);
  IpAddr b_ip = IpAddr::v4(10, 0, 0, 2);
  std::shared_ptr<net::Net> a = net::make_virtual_net(router, {{.name = "eth0", .addrs = {a_ip}}});
  std::shared_ptr<net::Net> b =
      net::make_virtual_net(router, {{.name = "eth0", .addrs = {b_ip, *IpAddr::parse("2001:db8::2")}}});
};

TEST(VirtualNet, InterfacesAndFlag) {
  TwoHosts h;
  EXPECT_TRUE(h.a->is_virtual());
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto ifs = co_await h.b->interfaces();
    EXPECT_EQ(ifs->size(), 2u);
    EXPECT_EQ(ifs->at(0).name, "lo");
    EXPECT_TRUE(ifs->at(0).loopback);
    EXPECT_EQ(ifs->at(1).name, "eth0");
    EXPECT_EQ(ifs->at(1).addrs.size(), 2u);
    auto tcp = co_await h.a->connect_tcp(SocketAddr(h.b_ip, 80), std::chrono::seconds(1));
    EXPECT_FALSE(tcp);
    if (!tcp) {
      EXPECT_EQ(tcp.error().kind(), net::IoKind::Unsupported);
    }
  });
}

TEST(VirtualNet, DeliversBetweenHostsAndWildcardSendsFromTheInterface) {
  TwoHosts h;
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto sa = co_await h.a->bind_udp(SocketAddr(IpAddr::unspecified(IpAddr::Family::V4), 0));
    auto sb = co_await h.b->bind_udp(SocketAddr(h.b_ip, 5000));
    EXPECT_EQ((*sa)->local_addr()->to_string(), "0.0.0.0:49152");
    EXPECT_TRUE(co_await (*sa)->send_to(bytes("ping"), SocketAddr(h.b_ip, 5000)));
    std::vector<uint8_t> buf(64);
    auto got = co_await (*sb)->recv_from(buf);
    EXPECT_EQ(got->from.to_string(), "10.0.0.1:49152");
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), "ping");
    // Reply, and a datagram longer than the buffer is cut.
    co_await (*sb)->send_to(bytes("pong-pong"), got->from);
    std::vector<uint8_t> small(4);
    auto back = co_await (*sa)->recv_from(small);
    EXPECT_EQ(back->n, 4u);
    EXPECT_EQ(back->from, SocketAddr(h.b_ip, 5000));
    // Loopback stays inside one host.
    auto la = co_await h.a->bind_udp(SocketAddr(IpAddr::loopback(IpAddr::Family::V4), 7000));
    co_await (*sa)->send_to(bytes("eu"), SocketAddr(IpAddr::loopback(IpAddr::Family::V4), 7000));
    auto self = co_await (*la)->recv_from(buf);
    EXPECT_EQ(self->from.to_string(), "127.0.0.1:49152");
    // Nobody at that address: the datagram vanishes.
    co_await (*sa)->send_to(bytes("?"), SocketAddr(IpAddr::v4(10, 9, 9, 9), 1));
    EXPECT_EQ(h.router->counters().unreachable, 1u);
    EXPECT_EQ(h.router->counters().delivered, 3u);
  });
}

TEST(VirtualNet, BindRules) {
  TwoHosts h;
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto any4 = IpAddr::unspecified(IpAddr::Family::V4);
    auto s1 = co_await h.b->bind_udp(SocketAddr(h.b_ip, 6000));
    auto busy = co_await h.b->bind_udp(SocketAddr(any4, 6000));  // the wildcard overlaps
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_EQ(busy.error().kind(), net::IoKind::AddrInUse);
    }
    EXPECT_TRUE(co_await h.b->bind_udp(SocketAddr(IpAddr::unspecified(IpAddr::Family::V6), 6000)));
    EXPECT_TRUE(co_await h.a->bind_udp(SocketAddr(h.a_ip, 6000)));  // another host, same port
    auto foreign = co_await h.b->bind_udp(SocketAddr(h.a_ip, 0));
    EXPECT_FALSE(foreign);
    if (!foreign) {
      EXPECT_EQ(foreign.error().kind(), net::IoKind::AddrNotAvailable);
    }
    co_await (*s1)->close();
    EXPECT_TRUE(co_await h.b->bind_udp(SocketAddr(any4, 6000)));  // free again after close
  });
}

TEST(VirtualNet, OneToOneNatIsSeenByTheReceiverBothWays) {
  auto router = net::VirtualRouter::create();
  auto inside = IpAddr::v4(192, 168, 1, 10), outside = IpAddr::v4(203, 0, 113, 10), server_ip = IpAddr::v4(198, 51, 100, 1);
  router->add_nat(inside, outside);
  auto host = net::make_virtual_net(router, {{.name = "eth0", .addrs = {inside}}});
  auto server = net::make_virtual_net(router, {{.name = "eth0", .addrs = {server_ip}}});
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto c = co_await host->bind_udp(SocketAddr(inside, 4000));
    auto s = co_await server->bind_udp(SocketAddr(server_ip, 3478));
    co_await (*c)->send_to(bytes("binding"), SocketAddr(server_ip, 3478));
    std::vector<uint8_t> buf(64);
    auto got = co_await (*s)->recv_from(buf);
    EXPECT_EQ(got->from.to_string(), "203.0.113.10:4000");
    co_await (*s)->send_to(bytes("mapped"), got->from);  // to the external address
    auto back = co_await (*c)->recv_from(buf);
    EXPECT_EQ(back->from.to_string(), "198.51.100.1:3478");
  });
}

TEST(VirtualNet, LossIsRepeatableForASeed) {
  auto count = [](uint64_t seed) {
    TwoHosts h;
    h.router->set_loss(0.5, seed);
    testkit::run_until_idle([&]() -> awaitable<void> {
      auto a = co_await h.a->bind_udp(SocketAddr(h.a_ip, 1));
      for (int i = 0; i < 200; ++i) co_await (*a)->send_to(bytes("x"), SocketAddr(h.b_ip, 2));
    });
    return h.router->counters().lost;
  };
  auto lost = count(7);
  EXPECT_GT(lost, 60u);
  EXPECT_LT(lost, 140u);
  EXPECT_EQ(count(7), lost);
}

TEST(VirtualNet, StaticResolverAndConnectedSocketsHearOnlyTheirPeer) {
  TwoHosts h;
  h.router->add_host("stun.test", {*IpAddr::parse("2001:db8::2"), h.b_ip});
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto all = co_await h.a->resolve("stun.test:3478");
    EXPECT_EQ(all->size(), 2u);
    auto v4 = co_await h.a->resolve_first("stun.test:3478", IpAddr::Family::V4);
    EXPECT_EQ(v4->to_string(), "10.0.0.2:3478");
    auto v6 = co_await h.a->resolve_first("stun.test:3478", IpAddr::Family::V6);
    EXPECT_EQ(v6->to_string(), "[2001:db8::2]:3478");
    EXPECT_FALSE(co_await h.a->resolve("other.test:1"));
    EXPECT_EQ((co_await h.a->resolve("10.1.2.3:9"))->at(0).to_string(), "10.1.2.3:9");

    auto recv = co_await h.b->bind_udp(SocketAddr(h.b_ip, 9000));
    auto peer = co_await h.a->bind_udp(SocketAddr(h.a_ip, 1111));
    auto stranger = co_await h.a->bind_udp(SocketAddr(h.a_ip, 2222));
    co_await (*recv)->connect(SocketAddr(h.a_ip, 1111));
    co_await (*stranger)->send_to(bytes("nao"), SocketAddr(h.b_ip, 9000));
    co_await (*peer)->send_to(bytes("sim"), SocketAddr(h.b_ip, 9000));
    std::vector<uint8_t> buf(16);
    auto n = co_await (*recv)->recv(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "sim");
  });
}

TEST(VirtualNet, CloseWakesAPendingReceive) {
  TwoHosts h;
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto s = co_await h.a->bind_udp(SocketAddr(h.a_ip, 0));
    std::shared_ptr<net::Conn> c = *s;
    std::vector<uint8_t> buf(16);
    auto closer = [c]() -> awaitable<void> {
      co_await nettest::sleep_for(std::chrono::milliseconds(5));
      co_await c->close();
    };
    auto r = co_await (c->recv_from(buf) && closer());
    EXPECT_FALSE(r);
    auto raced = co_await h.b->bind_udp(SocketAddr(h.b_ip, 0));
    auto timed = co_await ((*raced)->recv_from(buf) || nettest::sleep_for(std::chrono::milliseconds(5)));
    EXPECT_EQ(timed.index(), 1u);
  });
}

}  // namespace
