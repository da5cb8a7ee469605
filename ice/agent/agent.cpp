#include "ice/agent/agent.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "ice/log.hpp"
#include "ice/rand.hpp"
#include "net/cancel.hpp"
#include "net/mdns.hpp"
#include "net/net.hpp"
#include "rt/select.hpp"

namespace ice {

namespace {

bool valid_mdns_host_name(const std::string& name) {
  const std::string suffix = ".local";
  if (name.size() < suffix.size()) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  return std::count(name.begin(), name.end(), '.') == 1;
}

bool has_type(const std::vector<CandidateType>& v, CandidateType t) { return std::find(v.begin(), v.end(), t) != v.end(); }

}  // namespace

Agent::~Agent() = default;

rt::awaitable<Result<std::shared_ptr<Agent>>> Agent::create(AgentConfig config) {
  auto executor = co_await boost::asio::this_coro::executor;

  std::string mdns_name = config.multicast_dns_host_name;
  if (mdns_name.empty()) mdns_name = mdns::generate_multicast_dns_name();
  if (!valid_mdns_host_name(mdns_name)) co_return rt::fail(Error(ErrorKind::ErrInvalidMulticastDnshostName));

  std::optional<MdnsConnPtr> mdns_conn;
  {
    auto r = co_await mdns::create_multicast_dns(config.multicast_dns_mode, mdns_name, config.multicast_dns_dest_addr);
    if (r) {
      mdns_conn = std::move(*r);
    } else {
      log::warning(log::fmt("Failed to initialize mDNS {}: {}", mdns_name, r.error().to_string()));
    }
  }

  auto created = AgentInternal::create(config, executor);
  auto& ai = *created.internal;
  ai.max_binding_requests = config.max_binding_requests.value_or(defaults::kMaxBindingRequests);
  ai.host_acceptance_min_wait = config.host_acceptance_min_wait.value_or(defaults::kHostAcceptanceMinWait);
  ai.srflx_acceptance_min_wait = config.srflx_acceptance_min_wait.value_or(defaults::kSrflxAcceptanceMinWait);
  ai.prflx_acceptance_min_wait = config.prflx_acceptance_min_wait.value_or(defaults::kPrflxAcceptanceMinWait);
  ai.relay_acceptance_min_wait = config.relay_acceptance_min_wait.value_or(defaults::kRelayAcceptanceMinWait);
  ai.disconnected_timeout = config.disconnected_timeout.value_or(defaults::kDisconnectedTimeout);
  ai.failed_timeout = config.failed_timeout.value_or(defaults::kFailedTimeout);
  ai.keepalive_interval = config.keepalive_interval.value_or(defaults::kKeepaliveInterval);
  ai.check_interval = config.check_interval == Duration::zero() ? defaults::kCheckInterval : config.check_interval;
  ai.max_binding_request_timeout =
      config.max_binding_request_timeout.value_or(defaults::kMaxBindingRequestTimeout);

  auto agent = std::make_shared<Agent>();
  agent->mdns_conn = std::move(mdns_conn);

  std::vector<CandidateType> types =
      config.candidate_types.empty() ? agent_config::default_candidate_types() : config.candidate_types;
  if (config.lite && !(types.size() == 1 && types[0] == CandidateType::Host)) {
    co_await agent->close_multicast_conn();
    co_return rt::fail(Error(ErrorKind::ErrLiteUsingNonHostCandidates));
  }
  if (!config.urls.empty() && !has_type(types, CandidateType::ServerReflexive) && !has_type(types, CandidateType::Relay)) {
    co_await agent->close_multicast_conn();
    co_return rt::fail(Error(ErrorKind::ErrUselessUrlsProvided));
  }
  auto mapper = config.init_ext_ip_mapping(config.multicast_dns_mode, types);
  if (!mapper) {
    co_await agent->close_multicast_conn();
    co_return mapper.failure();
  }

  std::shared_ptr<net::Net> n = config.net;
  if (n) {
    if (n->is_virtual()) {
      log::warning("vnet is enabled");
      if (config.multicast_dns_mode != MulticastDnsMode::Disabled) log::warning("vnet does not support mDNS yet");
    }
  } else {
    n = net::real_net();
  }

  agent->internal = created.internal;
  agent->udp_network = config.udp_network;
  agent->interface_filter = config.interface_filter;
  agent->ip_filter = config.ip_filter;
  agent->mdns_mode = config.multicast_dns_mode;
  agent->mdns_name = mdns_name;
  agent->net = std::move(n);
  if (*mapper) agent->ext_ip_mapper = std::make_shared<const ExternalIpMapper>(std::move(**mapper));
  agent->candidate_types = std::move(types);
  agent->urls = config.urls;
  agent->network_types = config.network_types;
  agent->include_loopback = config.include_loopback;
  agent->gather_timings = config.gather_timings;

  AgentInternal::start_on_connection_state_change_routine(created.internal, std::move(created.receivers));

  auto r = co_await agent->restart(config.local_ufrag, config.local_pwd);
  if (!r) {
    co_await agent->close_multicast_conn();
    auto c = co_await agent->close();
    (void)c;
    co_return r.failure();
  }
  co_return agent;
}

void Agent::on_connection_state_change(OnConnectionStateChangeHdlrFn f) {
  internal->on_connection_state_change_hdlr.store(
      std::make_shared<rt::Locked<OnConnectionStateChangeHdlrFn>>(std::move(f)));
}

void Agent::on_selected_candidate_pair_change(OnSelectedCandidatePairChangeHdlrFn f) {
  internal->on_selected_candidate_pair_change_hdlr.store(
      std::make_shared<rt::Locked<OnSelectedCandidatePairChangeHdlrFn>>(std::move(f)));
}

void Agent::on_candidate(OnCandidateHdlrFn f) {
  internal->on_candidate_hdlr.store(std::make_shared<rt::Locked<OnCandidateHdlrFn>>(std::move(f)));
}

rt::awaitable<std::pair<std::string, std::string>> Agent::get_local_user_credentials() {
  auto g = co_await internal->ufrag_pwd.lock();
  co_return std::pair<std::string, std::string>{g->local_ufrag, g->local_pwd};
}

rt::awaitable<std::vector<CandidatePtr>> Agent::get_local_candidates() {
  std::vector<CandidatePtr> out;
  auto g = co_await internal->local_candidates.lock();
  for (const auto& [nt, list] : *g) out.insert(out.end(), list.begin(), list.end());
  co_return out;
}

rt::awaitable<Result<void>> Agent::set_remote_credentials(std::string remote_ufrag, std::string remote_pwd) {
  co_return co_await internal->set_remote_credentials(std::move(remote_ufrag), std::move(remote_pwd));
}

namespace {

rt::awaitable<void> add_remote_task(std::shared_ptr<AgentInternal> ai, CandidatePtr c) {
  co_await ai->add_remote_candidate(std::move(c));
}

rt::awaitable<void> add_multicast_task(std::shared_ptr<AgentInternal> ai, std::optional<MdnsConnPtr> mdns_conn,
                                       CandidatePtr c) {
  if (!mdns_conn || !*mdns_conn) co_return;
  auto r = co_await Agent::resolve_and_add_multicast_candidate(*mdns_conn, std::move(c));
  if (r) co_await ai->add_remote_candidate(std::move(*r));
}

bool ends_with_local(const std::string& s) {
  const std::string suffix = ".local";
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Result<void> Agent::add_remote_candidate(CandidatePtr c) {
  if (c->tcp_type() == TcpType::Active) {
    log::info(log::fmt("Ignoring remote candidate with tcpType active: {}", c->to_string()));
    return {};
  }
  if (c->candidate_type() == CandidateType::Host && ends_with_local(c->address())) {
    if (mdns_mode == MulticastDnsMode::Disabled) {
      log::warning(log::fmt("remote mDNS candidate added, but mDNS is disabled: ({})", c->address()));
      return {};
    }
    internal->spawn(add_multicast_task(internal, mdns_conn, std::move(c)));
    return {};
  }
  internal->spawn(add_remote_task(internal, std::move(c)));
  return {};
}

rt::awaitable<Result<CandidatePtr>> Agent::resolve_and_add_multicast_candidate(MdnsConnPtr mdns_conn, CandidatePtr c) {
  // The agent never cancels a query: the cancel stays with this task until the query ends, and
  // closing the connection ends it.
  net::Cancel cancel;
  auto ip = co_await mdns_conn->query(c->address(), cancel);
  if (!ip) {
    log::warning(log::fmt("Failed to discover mDNS candidate {}: {}", c->address(), ip.error().to_string()));
    co_return rt::fail(Error::mdns(ip.error()));
  }
  auto set = c->set_ip(*ip);
  if (!set) co_return set.failure();
  co_return c;
}

rt::awaitable<Result<std::shared_ptr<AgentConn>>> Agent::dial(rt::Receiver<Unit> cancel_rx, std::string remote_ufrag,
                                                             std::string remote_pwd) {
  co_return co_await start_and_wait(true, std::move(cancel_rx), std::move(remote_ufrag), std::move(remote_pwd));
}

rt::awaitable<Result<std::shared_ptr<AgentConn>>> Agent::accept(rt::Receiver<Unit> cancel_rx, std::string remote_ufrag,
                                                               std::string remote_pwd) {
  co_return co_await start_and_wait(false, std::move(cancel_rx), std::move(remote_ufrag), std::move(remote_pwd));
}

rt::awaitable<Result<std::shared_ptr<AgentConn>>> Agent::start_and_wait(bool controlling, rt::Receiver<Unit> cancel_rx,
                                                                       std::string remote_ufrag,
                                                                       std::string remote_pwd) {
  auto started =
      co_await internal->start_connectivity_checks(controlling, std::move(remote_ufrag), std::move(remote_pwd));
  if (!started) co_return started.failure();

  std::optional<rt::Receiver<Unit>> connected_rx;
  std::shared_ptr<AgentConn> conn;
  {
    auto g = co_await internal->connected_rx.lock();
    connected_rx = std::move(*g);
    g->reset();
    conn = internal->agent_conn;
  }
  if (!connected_rx) co_return conn;

  auto connected = rt::recv(*connected_rx);
  auto cancel = rt::recv(cancel_rx);
  std::size_t idx = co_await rt::select_random(connected, cancel);
  if (idx == 0) co_return conn;
  co_return rt::fail(Error(ErrorKind::ErrCanceledByCaller));
}

rt::awaitable<Result<void>> Agent::restart(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) ufrag = rand::generate_ufrag();
  if (pwd.empty()) pwd = rand::generate_pwd();
  if (ufrag.size() * 8 < 24) co_return rt::fail(Error(ErrorKind::ErrLocalUfragInsufficientBits));
  if (pwd.size() * 8 < 128) co_return rt::fail(Error(ErrorKind::ErrLocalPwdInsufficientBits));
  if (gathering_state() == GatheringState::Gathering) co_return rt::fail(Error(ErrorKind::ErrRestartWhenGathering));
  gathering_state_cell->exchange(uint8_t(GatheringState::New));
  {
    auto g = co_await internal->done_tx.lock();
    if (!*g) co_return rt::fail(Error(ErrorKind::ErrClosed));
  }
  {
    auto g = co_await internal->ufrag_pwd.lock();
    g->local_ufrag = std::move(ufrag);
    g->local_pwd = std::move(pwd);
    g->remote_ufrag.clear();
    g->remote_pwd.clear();
  }
  {
    auto g = co_await internal->pending_binding_requests.lock();
    g->clear();
  }
  {
    auto g = co_await internal->agent_conn->checklist.lock();
    g->clear();
  }
  co_await internal->set_selected_pair(nullptr);
  co_await internal->delete_all_candidates();
  co_await internal->start();
  if (internal->connection_state_now() != ConnectionState::New) {
    co_await internal->update_connection_state(ConnectionState::Checking);
  }
  co_return Result<void>{};
}

rt::awaitable<Result<void>> Agent::close() {
  co_await close_multicast_conn();
  co_return co_await internal->close();
}

rt::awaitable<void> Agent::close_multicast_conn() {
  if (!mdns_conn || !*mdns_conn) co_return;
  auto r = co_await (*mdns_conn)->close();
  if (!r) log::warning(log::fmt("failed to close mDNS Conn: {}", r.error().to_string()));
}

}  // namespace ice
