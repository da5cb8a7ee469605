#include <gtest/gtest.h>

#include "ice/candidate/candidate_host.hpp"
#include "ice/candidate/candidate_peer_reflexive.hpp"
#include "ice/candidate/candidate_relay.hpp"
#include "ice/candidate/candidate_server_reflexive.hpp"

namespace ice {
namespace {

std::shared_ptr<CandidateBase> must(Result<std::shared_ptr<CandidateBase>> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : nullptr;
}

CandidateBaseConfig base(std::string network, std::string address, uint16_t port, uint16_t component = 1) {
  CandidateBaseConfig b;
  b.network = std::move(network);
  b.address = std::move(address);
  b.port = port;
  b.component = component;
  return b;
}

std::shared_ptr<CandidateBase> host(std::string address, uint16_t port, std::string network = "udp",
                                    uint16_t component = 1, TcpType tcp = TcpType::Unspecified) {
  return must(CandidateHostConfig{base(std::move(network), std::move(address), port, component), tcp}
                  .new_candidate_host());
}

std::shared_ptr<CandidateBase> of_type(CandidateType type, std::string network = "udp", uint16_t component = 1,
                                       std::string address = "192.0.2.10", TcpType tcp = TcpType::Unspecified) {
  auto b = base(std::move(network), std::move(address), 9, component);
  switch (type) {
    case CandidateType::Host: return must(CandidateHostConfig{b, tcp}.new_candidate_host());
    case CandidateType::ServerReflexive:
      return must(CandidateServerReflexiveConfig{b, "10.0.0.1", 5000}.new_candidate_server_reflexive());
    case CandidateType::PeerReflexive:
      return must(CandidatePeerReflexiveConfig{b, "10.0.0.1", 5000}.new_candidate_peer_reflexive());
    case CandidateType::Relay: return must(CandidateRelayConfig{b, "10.0.0.1", 5000}.new_candidate_relay());
    default: return nullptr;
  }
}

TEST(Crc32c, CheckValueAndFoundationInputs) {
  EXPECT_EQ(candidate_base::crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(candidate_base::crc32c("abc"), 910901175u);
  EXPECT_EQ(candidate_base::crc32c("host192.0.2.10udp4"), 1989470410u);
  EXPECT_EQ(candidate_base::crc32c(""), 0u);
}

TEST(Candidate, Priorities) {
  struct Case {
    CandidateType type;
    const char* network;
    TcpType tcp;
    uint16_t component;
    uint32_t priority;
  } cases[] = {
      {CandidateType::Host, "udp", TcpType::Unspecified, 1, 2130706431},
      {CandidateType::Host, "udp", TcpType::Unspecified, 2, 2130706430},
      // Component 0 carries into the local preference.
      {CandidateType::Host, "udp", TcpType::Unspecified, 0, 2130706432},
      {CandidateType::ServerReflexive, "udp", TcpType::Unspecified, 1, 1694498815},
      {CandidateType::PeerReflexive, "udp", TcpType::Unspecified, 1, 1862270975},
      {CandidateType::Relay, "udp", TcpType::Unspecified, 1, 16777215},
      {CandidateType::Host, "tcp", TcpType::Active, 1, 2128609279},
      {CandidateType::Host, "tcp", TcpType::Passive, 1, 2124414975},
      {CandidateType::Host, "tcp", TcpType::SimultaneousOpen, 1, 2120220671},
      {CandidateType::Host, "tcp", TcpType::Unspecified, 1, 2116026367},
      // TCP srflx/prflx/relay keep no TCP type: direction preference 0.
      {CandidateType::ServerReflexive, "tcp", TcpType::Unspecified, 1, 1679818751},
      {CandidateType::Relay, "tcp", TcpType::Unspecified, 1, 2097151},
  };
  for (const auto& c : cases) {
    auto cand = of_type(c.type, c.network, c.component, "192.0.2.10", c.tcp);
    ASSERT_NE(cand, nullptr);
    EXPECT_EQ(cand->priority(), c.priority) << cand->to_string() << " tcptype " << to_string(c.tcp)
                                            << " component " << c.component;
  }
}

TEST(Candidate, StoredPriorityAndFoundationWin) {
  auto b = base("udp", "192.0.2.10", 9);
  b.priority = 1;
  b.foundation = "xyz";
  auto c = must(CandidateHostConfig{b}.new_candidate_host());
  EXPECT_EQ(c->priority(), 1u);
  EXPECT_EQ(c->foundation(), "xyz");
}

TEST(Candidate, Foundations) {
  EXPECT_EQ(host("192.0.2.10", 54321)->foundation(), "1989470410");
  EXPECT_EQ(of_type(CandidateType::Relay, "udp", 1, "203.0.113.5")->foundation(), "2096026941");
  EXPECT_EQ(host("192.0.2.10", 9, "tcp", 1, TcpType::Passive)->foundation(), "3743491611");
  // The port and the component do not take part.
  EXPECT_EQ(host("192.0.2.10", 1, "udp", 2)->foundation(), "1989470410");
}

TEST(Candidate, MdnsHostStaysUnresolvedUntilSetIp) {
  auto c = host("abc123.local", 5000, "tcp");
  EXPECT_EQ(c->network_type(), NetworkType::Udp4);
  EXPECT_EQ(c->addr(), net::SocketAddr());
  EXPECT_EQ(c->foundation(), std::to_string(candidate_base::crc32c("hostabc123.localudp4")));

  ASSERT_TRUE(c->set_ip(*net::IpAddr::parse("2001:db8::7")).ok());
  EXPECT_EQ(c->network_type(), NetworkType::Tcp6);
  EXPECT_EQ(c->addr().to_string(), "[2001:db8::7]:5000");
  EXPECT_EQ(c->address(), "abc123.local");
  // The computed foundation follows the network type.
  EXPECT_EQ(c->foundation(), std::to_string(candidate_base::crc32c("hostabc123.localtcp6")));
}

TEST(Candidate, NetworkTypeFromTextAndFamily) {
  EXPECT_EQ(host("2001:db8::1", 9, "TCP")->network_type(), NetworkType::Tcp6);
  EXPECT_EQ(host("192.0.2.1", 9, "udp6")->network_type(), NetworkType::Udp4);  // only the prefix counts
  EXPECT_EQ(host("::1", 9, "udp")->network_type(), NetworkType::Udp6);
  EXPECT_EQ(host("192.0.2.1", 9, "tcp4")->addr().to_string(), "192.0.2.1:9");
}

TEST(Candidate, ConstructorRefusals) {
  auto host_err = [](std::string network, std::string address) {
    auto r = CandidateHostConfig{base(std::move(network), std::move(address), 9)}.new_candidate_host();
    return r.ok() ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(host_err("ud", "192.0.2.1"), "unable to determine networkType");
  EXPECT_EQ(host_err("sctp", "192.0.2.1"), "unable to determine networkType");
  EXPECT_EQ(host_err("udp", "example.com"), "parse addr: invalid IP address syntax");
  // Capitals are not an mDNS name: parsed as an IP literal.
  EXPECT_EQ(host_err("udp", "abc.LOCAL"), "parse addr: invalid IP address syntax");
  EXPECT_EQ(host_err("udp", "[::1]"), "parse addr: invalid IP address syntax");
  EXPECT_EQ(host_err("nonsense", "abc.local"), "ok");

  auto srflx = CandidateServerReflexiveConfig{base("udp", "example.com", 9), "", 0}.new_candidate_server_reflexive();
  ASSERT_FALSE(srflx.ok());
  EXPECT_EQ(srflx.error(), Error::ErrAddressParseFailed);
  auto relay = CandidateRelayConfig{base("quic", "192.0.2.1", 9), "", 0}.new_candidate_relay();
  ASSERT_FALSE(relay.ok());
  EXPECT_EQ(relay.error(), Error::ErrDetermineNetworkType);
  auto prflx = CandidatePeerReflexiveConfig{base("udp", "", 9), "", 0}.new_candidate_peer_reflexive();
  ASSERT_FALSE(prflx.ok());
  EXPECT_EQ(prflx.error(), Error::ErrAddressParseFailed);
}

TEST(Candidate, SetIpOnReflexiveFailsAndChangesNothing) {
  auto c = of_type(CandidateType::ServerReflexive);
  auto before = c->addr();
  auto r = c->set_ip(*net::IpAddr::parse("2001:db8::1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ErrDetermineNetworkType);
  EXPECT_EQ(c->addr(), before);
  EXPECT_EQ(c->network_type(), NetworkType::Udp4);
}

TEST(Candidate, IdsAreGeneratedUnlessGiven) {
  auto a = host("192.0.2.1", 9);
  auto b = host("192.0.2.1", 9);
  EXPECT_NE(a->id(), b->id());
  ASSERT_EQ(a->id().size(), 10u + 32u);
  EXPECT_EQ(a->id().substr(0, 10), "candidate:");
  for (char ch : a->id().substr(10))
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '+') << a->id();

  auto cfg = base("udp", "192.0.2.1", 9);
  cfg.candidate_id = "mine";
  EXPECT_EQ(must(CandidateHostConfig{cfg}.new_candidate_host())->id(), "mine");
}

TEST(Candidate, Equality) {
  auto a = host("192.0.2.1", 9, "udp", 1);
  auto b = host("192.0.2.1", 9, "udp", 2);  // other component and id
  EXPECT_TRUE(a->equal(*b));
  EXPECT_FALSE(host("2001:db8::1", 9)->equal(*host("2001:DB8::1", 9)));  // address text, byte for byte
  EXPECT_FALSE(host("::1", 9)->equal(*host("0:0:0:0:0:0:0:1", 9)));
  EXPECT_FALSE(a->equal(*host("192.0.2.1", 10)));
  EXPECT_FALSE(a->equal(*host("192.0.2.1", 9, "tcp")));
  EXPECT_FALSE(host("192.0.2.1", 9, "tcp", 1, TcpType::Active)->equal(*host("192.0.2.1", 9, "tcp", 1, TcpType::Passive)));

  auto s1 = of_type(CandidateType::ServerReflexive);
  auto s2 = must(CandidateServerReflexiveConfig{base("udp", "192.0.2.10", 9), "10.0.0.1", 5001}
                     .new_candidate_server_reflexive());
  EXPECT_FALSE(s1->equal(*s2));  // related port differs
  EXPECT_FALSE(s1->equal(*of_type(CandidateType::PeerReflexive)));
  EXPECT_TRUE(s1->equal(*of_type(CandidateType::ServerReflexive, "UDP", 3)));
}

TEST(Candidate, DisplayTexts) {
  auto relay = must(CandidateRelayConfig{base("udp", "203.0.113.5", 61000), "198.51.100.7", 50123}.new_candidate_relay());
  EXPECT_EQ(relay->to_string(), "udp4 relay 203.0.113.5:61000 related 198.51.100.7:50123");
  EXPECT_EQ(host("2001:db8::1", 443, "tcp")->to_string(), "tcp6 host 2001:db8::1:443");
  // An empty related address is still there.
  auto srflx = must(CandidateServerReflexiveConfig{base("udp", "192.0.2.1", 9), "", 0}.new_candidate_server_reflexive());
  EXPECT_EQ(srflx->to_string(), "udp4 srflx 192.0.2.1:9 related :0");

  EXPECT_EQ(to_string(CandidateType::Unspecified), "Unknown candidate type");
  EXPECT_EQ(to_string(NetworkType::Unspecified), "unspecified");
  EXPECT_EQ(network_short(NetworkType::Udp6), "udp");
  EXPECT_EQ(network_short(NetworkType::Unspecified), "Unspecified");
  EXPECT_EQ(network_type_from_u8(5), NetworkType::Unspecified);
  EXPECT_EQ(to_string(TcpType::SimultaneousOpen), "so");
  EXPECT_EQ(tcp_type_from_str("so"), TcpType::SimultaneousOpen);
  EXPECT_EQ(tcp_type_from_str("Active"), TcpType::Unspecified);
  EXPECT_EQ(tcp_type_from_str("unspecified"), TcpType::Unspecified);
}

TEST(Candidate, SeenAndTimes) {
  auto c = host("192.0.2.1", 9);
  EXPECT_EQ(c->last_received(), SystemTime{});
  EXPECT_EQ(c->last_sent(), SystemTime{});
  auto before = std::chrono::system_clock::now();
  c->seen(true);
  EXPECT_GE(c->last_sent(), before - std::chrono::microseconds(1));
  EXPECT_EQ(c->last_received(), SystemTime{});
  c->seen(false);
  EXPECT_GE(c->last_received(), c->last_sent());
}

TEST(Candidate, ClosedSignalSlot) {
  auto c = host("192.0.2.1", 9);
  auto slot = c->get_closed_ch();
  EXPECT_EQ(slot, c->get_closed_ch());  // shared, not copied
  EXPECT_FALSE(slot->take());           // never armed

  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> first_watch = first;
  slot->arm(std::move(first));
  EXPECT_TRUE(slot->armed());
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> second_watch = second;
  slot->arm(std::move(second));
  EXPECT_TRUE(first_watch.expired());  // re-arming releases the old sender
  EXPECT_TRUE(slot->take());
  EXPECT_TRUE(second_watch.expired());
  EXPECT_FALSE(slot->take());
}

TEST(CandidatePair, PriorityStateAndText) {
  std::shared_ptr<Candidate> local = host("192.0.2.1", 9);
  std::shared_ptr<Candidate> remote =
      must(CandidateRelayConfig{base("udp", "203.0.113.5", 61000), "198.51.100.7", 50123}.new_candidate_relay());
  CandidatePair controlling(local, remote, true);
  CandidatePair controlled(local, remote, false);
  EXPECT_EQ(controlling.priority(), 72057593987596288u);
  EXPECT_EQ(controlled.priority(), 72057593987596287u);

  // The largest priorities do not overflow.
  auto big = base("udp", "192.0.2.2", 9);
  big.priority = 0xFFFFFFFF;
  std::shared_ptr<Candidate> max = must(CandidateHostConfig{big}.new_candidate_host());
  EXPECT_EQ(CandidatePair(max, max, true).priority(), 0xFFFFFFFFFFFFFFFFull);

  EXPECT_EQ(controlling.state(), CandidatePairState::Waiting);
  EXPECT_EQ(controlling.binding_request_count.load(), 0);
  EXPECT_FALSE(controlling.nominated.load());
  EXPECT_FALSE(controlling.nominate_on_binding_success.load());
  controlling.set_state(CandidatePairState::Succeeded);
  EXPECT_EQ(controlling.state(), CandidatePairState::Succeeded);

  EXPECT_EQ(controlling.to_string(),
            "prio 72057593987596288 (local, prio 2130706431) udp4 host 192.0.2.1:9 <-> "
            "udp4 relay 203.0.113.5:61000 related 198.51.100.7:50123 (remote, prio 16777215)");
}

}  // namespace
}  // namespace ice
