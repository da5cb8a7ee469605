// mDNS on the real network (multicast on lo inside the test namespace): an agent publishing its
// name answers a second agent, which resolves a remote ".local" host candidate; and what remote
// ".local" candidates cost on the network, counted by a listener of the mDNS group.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_support.hpp"
#include "ice/candidate/candidate_host.hpp"
#include "ice/log.hpp"
#include "net/dns_message.hpp"
#include "net/mdns.hpp"

namespace {

using namespace ice;
using namespace ice_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

rt::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Other test programs share port 5353 and the group: every name of a test is its own.
std::string unique_name(const char* tag) {
  std::random_device rd;
  return "q" + std::to_string(rd()) + "-" + tag + ".local";
}

CandidatePtr mdns_host(const std::string& name, uint16_t port) {
  CandidateHostConfig c;
  c.base_config.network = "udp";
  c.base_config.address = name;
  c.base_config.port = port;
  c.base_config.component = 1;
  return *c.new_candidate_host();
}

// Every mDNS question seen on lo while it lives, stamped by the kernel when it arrived (a busy test
// process cannot squeeze the gaps between questions together). Its own thread reads a plain socket.
class QueryRecorder {
 public:
  using Stamp = std::chrono::nanoseconds;  // on the wall clock; only differences are used

  QueryRecorder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    timeval tick{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    bool ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ip_mreq group{};
    group.imr_multiaddr.s_addr = ::inet_addr("224.0.0.251");
    group.imr_interface.s_addr = ::inet_addr("127.0.0.1");
    ok = ok && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    EXPECT_TRUE(ok) << "mDNS listener: " << std::strerror(errno);
    thread_ = std::thread([this] { read(); });
  }
  ~QueryRecorder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // When `name` was asked for (names compare without case).
  std::vector<Stamp> times(const std::string& name) const {
    std::lock_guard lk(mu_);
    std::vector<Stamp> out;
    for (const auto& [at, n] : seen_)
      if (net::dns::names_equal(n, name)) out.push_back(at);
    return out;
  }
  size_t count(const std::string& name) const { return times(name).size(); }

 private:
  void read() {
    std::vector<uint8_t> buf(9000);
    alignas(cmsghdr) char control[256];
    while (!stop_) {
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n <= 0) continue;
      Stamp at{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      }
      auto m = net::dns::parse(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (!m || m->is_response() || m->questions.empty()) continue;
      // One datagram asks for A and AAAA together: one question of the name.
      std::lock_guard lk(mu_);
      seen_.emplace_back(at, m->questions.front().name);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<Stamp, std::string>> seen_;
};

// An agent resolving remote names on lo with short waits: 20 ms, doubling up to 80 ms.
AgentConfig querying_config() {
  AgentConfig c;
  c.network_types = {NetworkType::Udp4};
  c.candidate_types = {CandidateType::Host};
  c.multicast_dns_mode = MulticastDnsMode::QueryOnly;
  c.multicast_dns_query_interval = 20ms;
  c.multicast_dns_query_interval_max = 80ms;
  return c;
}

std::vector<std::chrono::milliseconds> gaps(const std::vector<QueryRecorder::Stamp>& times) {
  std::vector<std::chrono::milliseconds> out;
  for (size_t i = 1; i < times.size(); ++i)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
  return out;
}

// 10,000 ".local" candidates made 10,000 questions a second, each repeated every second for ever.
TEST(AgentMdns, EachNameIsAskedOnceWithDoublingWaitsUpToTheCap) {
  asio::io_context ctx;
  QueryRecorder rec;
  auto agent = *run(ctx, Agent::create(querying_config()));
  const std::string a = unique_name("a");
  const std::string b = unique_name("b");
  std::string a_upper = a;
  std::transform(a_upper.begin(), a_upper.end() - 6, a_upper.begin(), ::toupper);  // not ".local"
  for (uint16_t port = 5000; port < 5005; ++port) ASSERT_TRUE(agent->add_remote_candidate(mdns_host(a, port)).ok());
  ASSERT_TRUE(agent->add_remote_candidate(mdns_host(a_upper, 5005)).ok());
  for (uint16_t port = 6000; port < 6003; ++port) ASSERT_TRUE(agent->add_remote_candidate(mdns_host(b, port)).ok());
  run(ctx, sleep_for(1200ms));

  for (const auto& name : {a, b}) {
    SCOPED_TRACE(name);
    // Due at 0, 20, 60, 140, 220, ... 1180 ms: 16 questions (60 without the doubling, many more
    // with one question per candidate).
    auto times = rec.times(name);
    EXPECT_GE(times.size(), 10u);
    EXPECT_LE(times.size(), 17u);
    auto g = gaps(times);
    ASSERT_GE(g.size(), 5u);
    // Never two questions at once, and from the fourth on the waits are the cap's.
    EXPECT_GE(*std::min_element(g.begin(), g.begin() + 3), 15ms);
    EXPECT_GE(*std::min_element(g.begin() + 3, g.end()), 70ms);
  }
  EXPECT_TRUE(run(ctx, agent->close()).ok());
}

TEST(AgentMdns, ResolvedNamesStopAskingAndFreeTheirPlaceUnderTheCapOfPendingNames) {
  asio::io_context ctx;
  QueryRecorder rec;
  log::Capture cap;
  auto config = querying_config();
  config.max_pending_multicast_dns_names = 2;
  auto agent = *run(ctx, Agent::create(config));
  const std::string n1 = unique_name("n1"), n2 = unique_name("n2"), n3 = unique_name("n3"), n4 = unique_name("n4");
  for (const auto& [name, port] : std::vector<std::pair<std::string, uint16_t>>{
           {n1, 5001}, {n2, 5002}, {n3, 5003}, {n4, 5004}, {n1, 5005}})
    ASSERT_TRUE(agent->add_remote_candidate(mdns_host(name, port)).ok());
  run(ctx, sleep_for(200ms));
  EXPECT_GE(rec.count(n1), 2u);
  EXPECT_GE(rec.count(n2), 2u);
  EXPECT_EQ(rec.count(n3), 0u);
  EXPECT_EQ(rec.count(n4), 0u);
  for (const auto& dropped : {n3, n4}) {
    auto line = log::fmt("Dropping remote mDNS candidate {}: 2 names are already being resolved", dropped);
    EXPECT_TRUE(cap.contains(log::Level::Warning, line)) << line;
  }

  // A peer answers for n1: both of its candidates arrive, its questions stop, and its place is free.
  auto responder = run(ctx, net::MdnsConn::server(*net::SocketAddr::parse("0.0.0.0:5353"), {n1}));
  ASSERT_TRUE(responder);
  std::vector<uint16_t> ports;
  auto until = Clock::now() + 3s;
  while (ports.size() < 2 && Clock::now() < until) {
    run(ctx, sleep_for(10ms));
    ports.clear();
    auto g = run(ctx, agent->internal->remote_candidates.lock());
    for (auto& c : (*g)[NetworkType::Udp4]) ports.push_back(c->port());
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint16_t>{5001, 5005}));
  const std::string n5 = unique_name("n5");
  ASSERT_TRUE(agent->add_remote_candidate(mdns_host(n5, 5006)).ok());
  run(ctx, sleep_for(100ms));  // a question already on its way is counted
  const auto asked = rec.count(n1);
  run(ctx, sleep_for(200ms));
  EXPECT_EQ(rec.count(n1), asked);
  EXPECT_GE(rec.count(n5), 2u);

  EXPECT_TRUE(run(ctx, (*responder)->close()));
  EXPECT_TRUE(run(ctx, agent->close()).ok());
}

// They went on after the agent had failed, until the peer connection was closed.
TEST(AgentMdns, QuestionsStopWhenTheAgentFailsClosesOrRestarts) {
  enum class Action { Fail, Close, Restart };
  struct Row {
    const char* name;
    Action action;
    const char* refusal;  // the warning for a name that comes later; null: it is asked for
  };
  const Row rows[] = {
      {"failed", Action::Fail, "Ignoring remote mDNS candidate {}: the connection state is Failed"},
      {"closed", Action::Close, "Ignoring remote mDNS candidate {}: the connection state is Closed"},
      {"restarted", Action::Restart, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context ctx;
    QueryRecorder rec;
    log::Capture cap;
    auto agent = *run(ctx, Agent::create(querying_config()));
    const std::string name = unique_name(row.name);
    ASSERT_TRUE(agent->add_remote_candidate(mdns_host(name, 5000)).ok());
    run(ctx, sleep_for(100ms));
    EXPECT_GE(rec.count(name), 2u);

    switch (row.action) {
      case Action::Fail:
        run(ctx, agent->internal->update_connection_state(ConnectionState::Failed));
        break;
      case Action::Close:
        EXPECT_TRUE(run(ctx, agent->close()).ok());
        break;
      case Action::Restart:
        EXPECT_TRUE(run(ctx, agent->restart("", "")).ok());
        break;
    }
    const std::string later = unique_name("later");
    ASSERT_TRUE(agent->add_remote_candidate(mdns_host(later, 5001)).ok());
    run(ctx, sleep_for(100ms));  // a question already on its way is counted
    const auto asked = rec.count(name);
    run(ctx, sleep_for(300ms));
    EXPECT_EQ(rec.count(name), asked);
    if (row.refusal) {
      EXPECT_EQ(rec.count(later), 0u);
      auto line = log::fmt(row.refusal, later);
      EXPECT_TRUE(cap.contains(log::Level::Warning, line)) << line;
    } else {
      EXPECT_GE(rec.count(later), 2u);
    }
    if (row.action != Action::Close) EXPECT_TRUE(run(ctx, agent->close()).ok());
  }
}

TEST(AgentMdns, RemoteLocalCandidateIsResolvedByAnotherAgentsName) {
  asio::io_context ctx;
  AgentConfig pub;
  pub.network_types = {NetworkType::Udp4};
  pub.candidate_types = {CandidateType::Host};
  pub.multicast_dns_mode = MulticastDnsMode::QueryAndGather;
  pub.multicast_dns_host_name = "tarvonic-test-peer.local";
  AgentConfig query = pub;
  query.multicast_dns_mode = MulticastDnsMode::QueryOnly;
  query.multicast_dns_host_name.clear();

  auto a = *run(ctx, Agent::create(pub));
  auto b = *run(ctx, Agent::create(query));
  ASSERT_TRUE(a->mdns_conn && *a->mdns_conn);
  ASSERT_TRUE(b->mdns_conn && *b->mdns_conn);

  CandidateHostConfig c;
  c.base_config.network = "udp";
  c.base_config.address = "tarvonic-test-peer.local";
  c.base_config.port = 5000;
  c.base_config.component = 1;
  ASSERT_TRUE(b->add_remote_candidate(*c.new_candidate_host()).ok());

  std::optional<net::SocketAddr> resolved;
  run(ctx, [&]() -> rt::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (int i = 0; i < 100 && !resolved; ++i) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      auto g = co_await b->internal->remote_candidates.lock();
      for (auto& [nt, list] : *g)
        for (auto& rc : list) resolved = rc->addr();
    }
  }());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, 5000);
  EXPECT_FALSE(resolved->ip.is_unspecified());

  log::Capture cap;
  EXPECT_TRUE(run(ctx, a->close()).ok());
  EXPECT_TRUE(run(ctx, b->close()).ok());
  EXPECT_FALSE(run(ctx, b->close()).ok());
  EXPECT_TRUE(cap.contains(log::Level::Warning, "failed to close mDNS Conn: mDNS: connection closed"));
}

TEST(AgentMdns, BadDestinationAddressLeavesTheAgentWithoutMdns) {
  asio::io_context ctx;
  log::Capture cap;
  auto cfg = basic_config(virtual_host());
  cfg.multicast_dns_mode = MulticastDnsMode::QueryOnly;
  cfg.multicast_dns_dest_addr = "not-an-address";
  auto a = run(ctx, Agent::create(cfg));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->mdns_conn && *(*a)->mdns_conn);
  bool warned = false;
  for (auto& l : cap.lines())
    if (l.text.rfind("Failed to initialize mDNS ", 0) == 0 && l.text.find("parse addr: ") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  run(ctx, (*a)->close());
}

}  // namespace
