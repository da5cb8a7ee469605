// Server-reflexive candidates: one STUN Binding request (RFC 5389 §7) per UDP network type and
// server, and the 1:1 NAT gatherer that advertises a configured external address instead.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice/agent/agent_gather.hpp"
#include "ice/candidate/candidate_server_reflexive.hpp"
#include "ice/log.hpp"
#include "ice/util/util.hpp"
#include "net/net.hpp"
#include "stun/message.hpp"

namespace ice {

namespace {

namespace asio = boost::asio;

// The text of a wait that ran out (the runtime's time-out has none of its own).
constexpr const char* kDeadlineElapsed = "deadline has elapsed";
// Answers longer than this are cut (and then fail to decode).
constexpr size_t kReceiveBuffer = 1280;

struct SrflxTask {
  Url url;
  std::string network;
  bool is_ipv4 = true;
  uint16_t port_max = 0;
  uint16_t port_min = 0;
  Duration timeout{};
  std::shared_ptr<net::Net> net;
  std::shared_ptr<AgentInternal> agent_internal;
};

net::SocketAddr wildcard(bool is_ipv4) {
  return net::SocketAddr(net::IpAddr::unspecified(is_ipv4 ? net::IpAddr::Family::V4 : net::IpAddr::Family::V6), 0);
}

enum class Outcome { Answer, Failed, Closed };

// The first datagram that decodes as STUN and carries `id`; anything else is ignored.
rt::awaitable<net::Result<stun::Message>> receive_answer(std::shared_ptr<net::Conn> conn, stun::TransactionId id) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto got = co_await conn->recv_from(buf);
    if (!got) co_return got.failure();
    auto m = stun::Message::decode(std::span<const uint8_t>(buf.data(), std::min(got->n, buf.size())));
    if (m && m->transaction_id == id) co_return std::move(*m);
  }
}

// The bare 20-byte header with a fresh transaction id. (Not in a coroutine: GCC 12 mishandles
// braced lists there.)
rt::Result<void> build_binding_request(stun::Message& m) {
  return m.build({stun::binding_request(), stun::new_transaction_id()});
}

// Sends one Binding request to `server` and waits for the response carrying its transaction id.
// Other datagrams are ignored. The answer's XOR-MAPPED-ADDRESS, or the step's error; Closed when
// the agent closes meanwhile.
rt::awaitable<Outcome> ask(std::shared_ptr<AgentInternal> ai, std::shared_ptr<net::Conn> conn, net::SocketAddr server,
                           Duration timeout, net::SocketAddr& mapped, Error& error) {
  using namespace asio::experimental::awaitable_operators;
  stun::Message req;
  if (auto b = build_binding_request(req); !b) {
    error = Error::stun(b.error());
    co_return Outcome::Failed;
  }
  auto sent = co_await conn->send_to(req.raw, server);
  if (!sent) {
    error = Error(sent.error());
    co_return Outcome::Failed;
  }

  // One race for the whole wait: the answer, the time limit, or the agent's close.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, timeout);
  auto r = co_await (receive_answer(conn, req.transaction_id) ||
                     deadline.async_wait(asio::as_tuple(asio::use_awaitable)) || gather::until_closed(ai));
  if (r.index() == 2) co_return Outcome::Closed;
  if (r.index() == 1) {
    error = Error::other(kDeadlineElapsed);
    co_return Outcome::Failed;
  }
  auto& answer = std::get<0>(r);
  if (!answer) {
    error = Error::other(answer.error().text());
    co_return Outcome::Failed;
  }
  auto xma = answer->xor_mapped_address();
  if (!xma) {
    error = Error::stun(xma.error());
    co_return Outcome::Failed;
  }
  mapped = *xma;
  co_return Outcome::Answer;
}

rt::awaitable<void> srflx_task(std::shared_ptr<SrflxTask> t) {
  auto& ai = *t->agent_internal;
  if (ai.is_closed()) co_return;
  const std::string host_port = gather::host_port(t->url);
  const auto family = t->is_ipv4 ? net::IpAddr::Family::V4 : net::IpAddr::Family::V6;
  auto server = co_await t->net->resolve_first(host_port, family);
  if (!server) {
    log::warning(log::fmt("[{}]: failed to resolve stun host: {}: {}", ai.get_name(), host_port, server.error().text()));
    co_return;
  }
  auto conn = co_await util::listen_udp_in_port_range(t->net, t->port_max, t->port_min, wildcard(t->is_ipv4));
  if (!conn) {
    log::warning(log::fmt("[{}]: Failed to listen for {}: {}", ai.get_name(), server->to_string(),
                          conn.error().to_string()));
    co_return;
  }
  std::shared_ptr<net::Conn> sock = *conn;

  net::SocketAddr mapped;
  Error error(ErrorKind::ErrGetXorMappedAddrResponse);
  const Outcome outcome = co_await ask(t->agent_internal, sock, *server, t->timeout, mapped, error);
  if (outcome != Outcome::Answer) {
    if (outcome == Outcome::Failed) {
      log::warning(log::fmt("[{}]: could not get server reflexive address {} {}: {}", ai.get_name(), t->network,
                            t->url.to_string(), error.to_string()));
    }
    (void)co_await sock->close();
    co_return;
  }

  auto laddr = sock->local_addr();
  if (!laddr) {
    (void)co_await sock->close();
    co_return;
  }
  CandidateServerReflexiveConfig cfg;
  cfg.base_config.network = t->network;
  cfg.base_config.address = mapped.ip.to_string();
  cfg.base_config.port = mapped.port;
  cfg.base_config.component = 1;
  cfg.base_config.conn = sock;
  cfg.rel_addr = laddr->ip.to_string();
  cfg.rel_port = laddr->port;
  auto c = cfg.new_candidate_server_reflexive();
  if (!c) {
    log::warning(log::fmt("[{}]: Failed to create server reflexive candidate: {} {} {}: {}", ai.get_name(), t->network,
                          mapped.ip.to_string(), mapped.port, c.error().debug()));
    (void)co_await sock->close();
    co_return;
  }
  // A candidate that arrives once the agent is closed is closed there, not kept.
  (void)co_await ai.add_candidate(*c);
}

struct MappedTask {
  NetworkType network_type = NetworkType::Unspecified;
  std::string network;
  uint16_t port_max = 0;
  uint16_t port_min = 0;
  std::shared_ptr<const ExternalIpMapper> ext_ip_mapper;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<AgentInternal> agent_internal;
};

rt::awaitable<void> srflx_mapped_task(std::shared_ptr<MappedTask> t) {
  auto& ai = *t->agent_internal;
  if (ai.is_closed()) co_return;
  auto conn = co_await util::listen_udp_in_port_range(t->net, t->port_max, t->port_min,
                                                      wildcard(t->network_type == NetworkType::Udp4));
  if (!conn) {
    log::warning(log::fmt("[{}]: Failed to listen {}: {}", ai.get_name(), t->network, conn.error().to_string()));
    co_return;
  }
  std::shared_ptr<net::Conn> sock = *conn;
  auto laddr = sock->local_addr();
  if (!laddr) {
    (void)co_await sock->close();
    co_return;
  }
  auto ext = t->ext_ip_mapper->find_external_ip(laddr->ip.to_string());
  if (!ext) {
    log::warning(log::fmt("[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}: {}", ai.get_name(),
                          laddr->to_string(), ext.error().to_string()));
    (void)co_await sock->close();
    co_return;
  }
  CandidateServerReflexiveConfig cfg;
  cfg.base_config.network = t->network;
  cfg.base_config.address = ext->to_string();
  cfg.base_config.port = laddr->port;
  cfg.base_config.component = 1;
  cfg.base_config.conn = sock;
  cfg.rel_addr = laddr->ip.to_string();
  cfg.rel_port = laddr->port;
  auto c = cfg.new_candidate_server_reflexive();
  if (!c) {
    log::warning(log::fmt("[{}]: Failed to create server reflexive candidate: {} {} {}: {}", ai.get_name(), t->network,
                          ext->to_string(), laddr->port, c.error().to_string()));
    (void)co_await sock->close();
    co_return;
  }
  (void)co_await ai.add_candidate(*c);
}

}  // namespace

rt::awaitable<void> Agent::gather_candidates_srflx(std::shared_ptr<GatherCandidatesSrflxParams> p) {
  auto wg = std::make_shared<rt::WaitGroup>();
  auto& ai = *p->agent_internal;
  for (auto nt : p->network_types) {
    if (is_tcp(nt)) continue;
    for (const auto& url : p->urls) {
      auto t = std::make_shared<SrflxTask>();
      t->url = url;
      t->network = to_string(nt);
      t->is_ipv4 = nt == NetworkType::Udp4;
      t->port_max = p->port_max;
      t->port_min = p->port_min;
      t->timeout = p->timeout;
      t->net = p->net;
      t->agent_internal = p->agent_internal;
      wg->add(1);
      ai.spawn(gather::run_and_done(srflx_task(std::move(t)), wg));
    }
  }
  co_await wg->wait();
}

rt::awaitable<void> Agent::gather_candidates_srflx_mapped(std::shared_ptr<GatherCandidatesSrflxMappedParams> p) {
  auto wg = std::make_shared<rt::WaitGroup>();
  auto& ai = *p->agent_internal;
  for (auto nt : p->network_types) {
    if (is_tcp(nt)) continue;
    auto t = std::make_shared<MappedTask>();
    t->network_type = nt;
    t->network = to_string(nt);
    t->port_max = p->port_max;
    t->port_min = p->port_min;
    t->ext_ip_mapper = p->ext_ip_mapper;
    t->net = p->net;
    t->agent_internal = p->agent_internal;
    wg->add(1);
    ai.spawn(gather::run_and_done(srflx_mapped_task(std::move(t)), wg));
  }
  co_await wg->wait();
}

}  // namespace ice
