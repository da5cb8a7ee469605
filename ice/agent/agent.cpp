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
    net::MdnsTimings timings;
    timings.query_interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        config.multicast_dns_query_interval.value_or(defaults::kMulticastDnsQueryInterval));
    timings.query_interval_max = std::chrono::duration_cast<std::chrono::milliseconds>(
        config.multicast_dns_query_interval_max.value_or(defaults::kMulticastDnsQueryIntervalMax));
    auto r = co_await mdns::create_multicast_dns(config.multicast_dns_mode, mdns_name, config.multicast_dns_dest_addr,
                                                 timings);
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
  ai.max_checklist_pairs = std::max<uint32_t>(1, config.max_checklist_pairs.value_or(defaults::kMaxChecklistPairs));
  ai.max_remote_candidates =
      std::max<uint32_t>(1, config.max_remote_candidates.value_or(defaults::kMaxRemoteCandidates));
  ai.max_pending_multicast_dns_names =
      std::max<uint32_t>(1, config.max_pending_multicast_dns_names.value_or(defaults::kMaxPendingMulticastDnsNames));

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

bool ends_with_local(const std::string& s) {
  const std::string suffix = ".local";
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ascii_lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return s;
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
    add_multicast_candidate(std::move(c));
    return {};
  }
  internal->spawn(add_remote_task(internal, std::move(c)));
  return {};
}

void Agent::add_multicast_candidate(CandidatePtr c) {
  if (!mdns_conn || !*mdns_conn) return;
  const auto state = internal->connection_state_now();
  if (internal->is_closed() || state == ConnectionState::Failed || state == ConnectionState::Closed) {
    log::warning(
        log::fmt("Ignoring remote mDNS candidate {}: the connection state is {}", c->address(), to_string(state)));
    return;
  }
  std::string key = ascii_lower(c->address());
  std::shared_ptr<MdnsLookup> lookup;
  net::Cancel cancel;
  {
    std::lock_guard lk(internal->mdns_lookups_mu);
    auto& lookups = internal->mdns_lookups;
    if (auto it = lookups.pending.find(key); it != lookups.pending.end()) {
      it->second->candidates.push_back(std::move(c));
      return;
    }
    // Each name costs questions on the network until it is answered; a peer may not ask for more.
    if (lookups.pending.size() >= internal->max_pending_multicast_dns_names) {
      log::warning(log::fmt("Dropping remote mDNS candidate {}: {} names are already being resolved", c->address(),
                            lookups.pending.size()));
      return;
    }
    lookup = std::make_shared<MdnsLookup>();
    lookup->candidates.push_back(c);
    lookups.pending.emplace(key, lookup);
    cancel = lookups.cancel;
  }
  internal->spawn(resolve_and_add_multicast_candidate(internal, *mdns_conn, c->address(), std::move(key),
                                                      std::move(lookup), std::move(cancel)));
}

rt::awaitable<void> Agent::resolve_and_add_multicast_candidate(std::shared_ptr<AgentInternal> ai, MdnsConnPtr mdns_conn,
                                                               std::string name, std::string key,
                                                               std::shared_ptr<MdnsLookup> lookup, net::Cancel cancel) {
  auto ip = co_await mdns_conn->query(name, cancel);
  std::vector<CandidatePtr> waiting;
  {
    std::lock_guard lk(ai->mdns_lookups_mu);
    auto& pending = ai->mdns_lookups.pending;
    // Stopped look-ups are already forgotten, and a later one for the same name may sit there.
    if (auto it = pending.find(key); it != pending.end() && it->second == lookup) pending.erase(it);
    waiting = std::move(lookup->candidates);
  }
  if (!ip) {
    log::warning(log::fmt("Failed to discover mDNS candidate {}: {}", name, ip.error().to_string()));
    co_return;
  }
  // A failure or close while the answer came in drops the candidates with the look-up.
  if (cancel.cancelled()) co_return;
  for (auto& c : waiting) {
    if (auto set = c->set_ip(*ip); !set) {
      log::warning(log::fmt("Failed to use mDNS answer {} for candidate {}: {}", ip->to_string(), c->to_string(),
                            set.error().to_string()));
      continue;
    }
    co_await ai->add_remote_candidate(c);
  }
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
  // The look-ups belong to the candidates forgotten here.
  internal->stop_mdns_lookups();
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
