// Relay candidates: an allocation (RFC 5766 §6) on every TURN server, reached over UDP from a fresh
// socket or over a TCP connection the agent opens itself and frames with TurnTcpConn.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ice/agent/agent_gather.hpp"
#include "ice/agent/turn_tcp.hpp"
#include "ice/candidate/candidate_relay.hpp"
#include "ice/log.hpp"
#include "net/net.hpp"
#include "stun/turn_client.hpp"

namespace ice {

namespace {

namespace asio = boost::asio;

// The TCP path's time-out text is Portuguese, like turn_tcp.hpp's.
constexpr const char* kServidorNaoRespondeu = "o servidor TURN não respondeu";

enum class Path { None, Udp, Tcp };

Path choose_path(const Url& url, const net::Net& n) {
  if (url.scheme != SchemeType::Turn) return Path::None;
  if (url.proto == ProtoType::Udp) return Path::Udp;
  if (url.proto == ProtoType::Tcp && !n.is_virtual()) return Path::Tcp;
  return Path::None;
}

struct RelayTask {
  Url url;
  std::string network = "udp4";
  GatherTimings timings;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<AgentInternal> agent_internal;
};

// What the TURN client will speak through, and the related address of the candidate.
struct Link {
  std::shared_ptr<net::Conn> conn;
  net::SocketAddr related;
  bool stream = false;
};

rt::awaitable<std::optional<Link>> open_udp(RelayTask& t) {
  auto& ai = *t.agent_internal;
  auto sock = co_await t.net->bind_udp(net::SocketAddr(net::IpAddr::unspecified(net::IpAddr::Family::V4), 0));
  if (!sock) {
    log::warning(log::fmt("[{}]: Failed to listen due to error: {}", ai.get_name(), sock.error().to_string()));
    co_return std::nullopt;
  }
  auto laddr = (*sock)->local_addr();
  if (!laddr) {
    (void)co_await (*sock)->close();
    co_return std::nullopt;
  }
  co_return Link{*sock, *laddr, false};
}

rt::awaitable<std::optional<Link>> open_tcp(RelayTask& t, const std::string& server_text) {
  using namespace asio::experimental::awaitable_operators;
  auto& ai = *t.agent_internal;
  std::optional<net::SocketAddr> server;
  auto all = co_await t.net->resolve(server_text);
  if (all) {
    for (const auto& a : *all) {
      if (a.ip.is_v4()) {
        server = a;
        break;
      }
    }
  }
  if (!server) {
    log::warning(log::fmt("[{}]: TURN por TCP: não resolvi {}", ai.get_name(), server_text));
    co_return std::nullopt;
  }
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(t.timings.turn_tcp_connect);
  auto raced = co_await (t.net->connect_tcp(*server, limit) || gather::until_closed(t.agent_internal));
  if (raced.index() == 1) co_return std::nullopt;
  auto& stream = std::get<0>(raced);
  net::Result<std::shared_ptr<TurnTcpConn>> conn = rt::fail(net::Error::general(""));
  if (!stream) {
    // The connect's own limit is the 5 s one; its time-out gets this path's text.
    conn = stream.error().kind() == net::IoKind::TimedOut
               ? net::Result<std::shared_ptr<TurnTcpConn>>(
                     rt::fail(net::Error::io(net::IoKind::TimedOut, kServidorNaoRespondeu)))
               : net::Result<std::shared_ptr<TurnTcpConn>>(stream.failure());
  } else {
    conn = TurnTcpConn::sobre(std::move(*stream));
  }
  if (!conn) {
    log::warning(log::fmt("[{}]: TURN por TCP: não conectei a {}: {}", ai.get_name(), server->to_string(),
                          conn.error().to_string()));
    co_return std::nullopt;
  }
  co_return Link{*conn, (*conn)->local, true};
}

rt::awaitable<void> relay_task(std::shared_ptr<RelayTask> t) {
  using namespace asio::experimental::awaitable_operators;
  auto& ai = *t->agent_internal;
  if (ai.is_closed()) co_return;
  const std::string server_text = gather::host_port(t->url);
  const Path path = choose_path(t->url, *t->net);
  if (path == Path::None) {
    log::warning(log::fmt("[{}]: Unable to handle URL in gather_candidates_relay {}", ai.get_name(), t->url.to_string()));
    co_return;
  }
  std::optional<Link> link;
  if (path == Path::Udp) {
    link = co_await open_udp(*t);
  } else {
    link = co_await open_tcp(*t, server_text);
  }
  if (!link) co_return;

  turn::ClientConfig cfg;
  cfg.server = server_text;
  cfg.username = t->url.username;
  cfg.password = t->url.password;
  cfg.rto_ms = 0;
  cfg.conn = link->conn;
  cfg.reliable = link->stream;
  auto n = t->net;
  cfg.resolve = [n](std::string hp) { return n->resolve_first(std::move(hp), net::IpAddr::Family::V4); };
  if (t->timings.turn) cfg.timings = *t->timings.turn;
  auto created = co_await turn::Client::create(std::move(cfg));
  if (!created) {
    log::warning(log::fmt("[{}]: Failed to build the TURN client for {}: {}\n", ai.get_name(), server_text,
                          created.error()));
    (void)co_await link->conn->close();
    co_return;
  }
  auto client = *created;
  auto listening = co_await client->listen();
  if (!listening) {
    (void)co_await client->close();
    log::warning(log::fmt("[{}]: Failed to listen on the TURN client for {}: {}", ai.get_name(), server_text,
                          listening.error()));
    co_return;
  }
  // Closing the agent ends the allocation's wait too.
  auto raced = co_await (client->allocate() || gather::until_closed(t->agent_internal));
  if (raced.index() == 1) {
    (void)co_await client->close();
    co_return;
  }
  auto& relayed_conn = std::get<0>(raced);
  if (!relayed_conn) {
    (void)co_await client->close();
    log::warning(log::fmt("[{}]: Failed to allocate on the TURN client for {}: {}", ai.get_name(), server_text,
                          relayed_conn.error()));
    co_return;
  }
  std::shared_ptr<net::Conn> relayed = *relayed_conn;
  auto relayed_addr = relayed->local_addr();
  if (!relayed_addr) {
    (void)co_await relayed->close();
    (void)co_await client->close();
    co_return;
  }

  CandidateRelayConfig rc;
  rc.base_config.network = t->network;
  rc.base_config.address = relayed_addr->ip.to_string();
  rc.base_config.port = relayed_addr->port;
  rc.base_config.component = 1;
  rc.base_config.conn = relayed;
  rc.rel_addr = link->related.ip.to_string();
  rc.rel_port = link->related.port;
  rc.relay_client = client;
  auto c = rc.new_candidate_relay();
  if (!c) {
    (void)co_await relayed->close();
    (void)co_await client->close();
    log::warning(log::fmt("[{}]: Failed to create relay candidate: {} {}: {}", ai.get_name(), t->network,
                          relayed_addr->to_string(), c.error().to_string()));
    co_return;
  }
  // A candidate that arrives once the agent is closed is closed there (with its allocation).
  (void)co_await ai.add_candidate(*c);
}

}  // namespace

rt::awaitable<void> Agent::gather_candidates_relay(std::vector<Url> urls, std::shared_ptr<net::Net> n,
                                                   std::shared_ptr<AgentInternal> agent_internal,
                                                   GatherTimings timings) {
  auto wg = std::make_shared<rt::WaitGroup>();
  auto& ai = *agent_internal;
  for (auto& url : urls) {
    if (url.scheme != SchemeType::Turn && url.scheme != SchemeType::Turns) continue;
    if (url.username.empty()) {
      log::error(log::fmt("[{}]:Failed to gather relay candidates: {}", ai.get_name(),
                          error_kind_name(ErrorKind::ErrUsernameEmpty)));
      break;
    }
    if (url.password.empty()) {
      log::error(log::fmt("[{}]: Failed to gather relay candidates: {}", ai.get_name(),
                          error_kind_name(ErrorKind::ErrPasswordEmpty)));
      break;
    }
    auto t = std::make_shared<RelayTask>();
    t->url = std::move(url);
    t->timings = timings;
    t->net = n;
    t->agent_internal = agent_internal;
    wg->add(1);
    ai.spawn(gather::run_and_done(relay_task(std::move(t)), wg));
  }
  // Also after a URL without credentials: the servers asked before it still answer, and their
  // candidates must come before the end of gathering.
  co_await wg->wait();
}

}  // namespace ice
