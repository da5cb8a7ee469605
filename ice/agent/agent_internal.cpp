#include "ice/agent/agent_internal.hpp"

#include <array>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "ice/log.hpp"
#include "ice/rand.hpp"
#include "rt/select.hpp"

namespace ice {

namespace {

// Releasing the last reference fires the signal: the receivers see it as the sender going away.
struct SignalSender {
  explicit SignalSender(std::shared_ptr<rt::Event> e) : ev(std::move(e)) {}
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;
  ~SignalSender() { ev->set(); }
  std::shared_ptr<rt::Event> ev;
};

template <class T>
rt::awaitable<void> send_in_slot(rt::Locked<std::optional<rt::Sender<T>>>& slot, T item) {
  auto g = co_await slot.lock();
  if (*g) {
    // A receiver that has gone makes the send fail; nothing more to do then.
    auto r = co_await (*g)->send(std::move(item));
    (void)r;
  }
}

template <class T>
void release_slot_sender(std::optional<rt::Sender<T>>& slot) {
  if (slot) {
    slot->reset();
    slot.reset();
  }
}

std::string pair_debug(const PairPtr& p) { return p ? "Some(" + p->to_string() + ")" : "None"; }

}  // namespace

const char* refused_remote_address_kind(const net::IpAddr& addr) {
  // A peer that names the IPv4 address inside an IPv6 one reaches the same place through a
  // dual-stack socket.
  const net::IpAddr ip = addr.to_v4_if_mapped().value_or(addr);
  if (ip.is_unspecified()) return "unspecified";
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    if ((o[0] & 0xf0) == 224) return "multicast";
    if (o == std::array<uint8_t, 4>{255, 255, 255, 255}) return "broadcast";
    return nullptr;
  }
  if (ip.v6_octets()[0] == 0xff) return "multicast";
  return nullptr;
}

uint64_t unix_nanos(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : uint64_t(ns);
}

uint64_t unix_nanos_now() { return unix_nanos(std::chrono::system_clock::now()); }

AgentInternal::AgentInternal(const AgentConfig& config, boost::asio::any_io_executor ex)
    : executor(std::move(ex)),
      agent_conn(std::make_shared<AgentConn>()),
      candidate_tx(std::make_shared<rt::Locked<std::optional<rt::Sender<CandidatePtr>>>>()) {
  is_controlling.store(config.is_controlling);
  lite.store(config.lite);
  tie_breaker.store(rand::random_u64());
  start_time = std::chrono::steady_clock::now();
}

AgentInternal::Created AgentInternal::create(const AgentConfig& config, boost::asio::any_io_executor executor) {
  auto ai = std::make_shared<AgentInternal>(config, std::move(executor));
  auto [state_tx, state_rx] = rt::channel<ConnectionState>(1);
  auto [candidate_tx, candidate_rx] = rt::channel<CandidatePtr>(1);
  auto [spc_tx, spc_rx] = rt::channel<Unit>(1);
  auto [connected_tx, connected_rx] = rt::channel<Unit>(1);
  auto [done_tx, done_rx] = rt::channel<Unit>(1);
  auto [force_tx, force_rx] = rt::channel<bool>(1);
  // Nothing is locked yet: the record is not shared.
  **ai->state_tx.try_lock() = std::move(state_tx);
  **ai->candidate_tx->try_lock() = std::move(candidate_tx);
  **ai->selected_pair_changed_tx.try_lock() = std::move(spc_tx);
  **ai->connected_tx.try_lock() = std::move(connected_tx);
  **ai->connected_rx.try_lock() = std::move(connected_rx);
  **ai->done_tx.try_lock() = std::move(done_tx);
  **ai->done_and_force_contact_rx.try_lock() = DoneAndForceContactRx{std::move(done_rx), std::move(force_rx)};
  ai->force_contact_tx = std::move(force_tx);
  **ai->started_tx.try_lock() = std::make_shared<rt::Event>();
  Receivers r{std::move(state_rx), std::move(candidate_rx), std::move(spc_rx)};
  return Created{std::move(ai), std::move(r)};
}

std::string AgentInternal::get_name() const { return is_controlling.load() ? "controlling" : "controlled"; }

void AgentInternal::spawn(rt::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::error(log::fmt("ice task failed: {}", x.what()));
    } catch (...) {
      log::error("ice task failed");
    }
  });
}

// ---- forwarders ----------------------------------------------------------------------------------

namespace {

template <class F, class... A>
rt::awaitable<void> call_handler(const std::shared_ptr<rt::Locked<F>>& h, A... args) {
  auto g = co_await h->lock();
  try {
    if (*g) co_await (*g)(args...);
  } catch (const std::exception& x) {
    log::error(log::fmt("ice handler failed: {}", x.what()));
  }
}

rt::awaitable<void> forward_selected_pair(std::shared_ptr<AgentInternal> ai, rt::Receiver<Unit> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    auto h = ai->on_selected_candidate_pair_change_hdlr.load();
    auto p = ai->agent_conn->get_selected_pair();
    if (h && p) co_await call_handler(h, p->local, p->remote);
  }
}

rt::awaitable<void> deliver_state(AgentInternal& ai, ConnectionState s) {
  auto h = ai.on_connection_state_change_hdlr.load();
  if (h) co_await call_handler(h, s);
}

rt::awaitable<void> deliver_candidate(AgentInternal& ai, CandidatePtr c) {
  auto h = ai.on_candidate_hdlr.load();
  if (h) co_await call_handler(h, std::move(c));
}

rt::awaitable<void> forward_state_and_candidates(std::shared_ptr<AgentInternal> ai, rt::Receiver<ConnectionState> state_rx,
                                                 rt::Receiver<CandidatePtr> candidate_rx) {
  bool state_open = true;
  bool candidate_open = true;
  while (state_open || candidate_open) {
    auto sb = rt::recv(state_rx);
    sb.when(state_open);
    auto cb = rt::recv(candidate_rx);
    cb.when(candidate_open);
    std::size_t idx = co_await rt::select_random(sb, cb);
    if (idx == 0) {
      if (!sb.item) {
        state_open = false;
        continue;
      }
      co_await deliver_state(*ai, *sb.item);
    } else {
      if (!cb.item) {
        candidate_open = false;
        continue;
      }
      co_await deliver_candidate(*ai, std::move(*cb.item));
    }
  }
}

}  // namespace

void AgentInternal::start_on_connection_state_change_routine(std::shared_ptr<AgentInternal> ai, Receivers r) {
  ai->spawn(forward_selected_pair(ai, std::move(r.selected_pair_changed_rx)));
  ai->spawn(forward_state_and_candidates(ai, std::move(r.state_rx), std::move(r.candidate_rx)));
}

// ---- candidates and pairs ---------------------------------------------------------------------------

rt::awaitable<Result<void>> AgentInternal::add_candidate(CandidatePtr c) {
  // A candidate that arrives after close would keep its socket and receive loop for ever.
  if (closed.load()) {
    auto r = co_await c->close();
    (void)r;
    co_return Result<void>{};
  }

  SignalRx started_rx;
  {
    auto g = co_await started_tx.lock();
    if (*g) started_rx = *g;
  }

  auto closed_ev = std::make_shared<rt::Event>();
  c->get_closed_ch()->arm(std::make_shared<SignalSender>(closed_ev));
  if (auto conn = c->get_conn()) {
    spawn(recv_loop(shared_from_this(), c, closed_ev, std::move(started_rx), conn, c->addr()));
  } else {
    log::error(log::fmt("[{}]: Can't start due to conn is_none", get_name()));
  }

  const NetworkType nt = c->network_type();
  {
    auto g = co_await local_candidates.lock();
    bool drop = closed.load();
    if (!drop) {
      if (auto it = g->find(nt); it != g->end()) {
        for (const auto& stored : it->second) {
          if (stored->equal(*c)) {
            drop = true;
            break;
          }
        }
      }
    }
    if (drop) {
      auto r = co_await c->close();
      if (!r && !closed.load()) {
        log::warning(log::fmt("[{}]: Failed to close duplicate candidate: {}", get_name(), r.error().to_string()));
      }
      co_return Result<void>{};
    }
    (*g)[nt].push_back(c);
  }

  std::vector<CandidatePtr> remotes;
  {
    auto g = co_await remote_candidates.lock();
    if (auto it = g->find(nt); it != g->end()) remotes = it->second;
  }
  for (auto& r : remotes) co_await add_pair(c, r);

  request_connectivity_check();

  co_await send_in_slot(*candidate_tx, c);
  co_return Result<void>{};
}

rt::awaitable<void> AgentInternal::add_remote_candidate(CandidatePtr c) {
  // Checks sent there would reach a whole group, or this host itself: a peer has no such address.
  const net::IpAddr ip = c->addr().ip;
  if (const char* kind = refused_remote_address_kind(ip)) {
    log::warning(log::fmt("[{}]: Ignoring remote candidate at {} ({} address): {}", get_name(), ip.to_string(),
                          kind, c->to_string()));
    co_return;
  }
  const NetworkType nt = c->network_type();
  {
    auto g = co_await remote_candidates.lock();
    // The limit before the look-up for a duplicate: past it, a flood of candidates costs no
    // comparisons.
    std::size_t kept = 0;
    for (const auto& [type, stored] : *g) kept += stored.size();
    if (kept >= max_remote_candidates) {
      if (!remote_limit_reported) {
        remote_limit_reported = true;
        log::warning(log::fmt("[{}]: {} remote candidates kept, its limit: later ones are dropped ({})", get_name(),
                              kept, c->to_string()));
      }
      co_return;
    }
    auto& list = (*g)[nt];
    for (const auto& stored : list) {
      if (stored->equal(*c)) co_return;
    }
    list.push_back(c);
  }
  std::vector<CandidatePtr> locals;
  {
    auto g = co_await local_candidates.lock();
    if (auto it = g->find(nt); it != g->end()) locals = it->second;
  }
  for (auto& l : locals) co_await add_pair(l, c);
  request_connectivity_check();
}

rt::awaitable<CandidatePtr> AgentInternal::find_remote_candidate(NetworkType network_type, net::SocketAddr addr) {
  const std::string ip = addr.ip.to_string();
  auto g = co_await remote_candidates.lock();
  auto it = g->find(network_type);
  if (it == g->end()) co_return nullptr;
  for (const auto& c : it->second) {
    if (c->address() == ip && c->port() == addr.port) co_return c;
  }
  co_return nullptr;
}

rt::awaitable<void> AgentInternal::add_pair(CandidatePtr local, CandidatePtr remote) {
  auto p = std::make_shared<CandidatePair>(std::move(local), std::move(remote), is_controlling.load());
  auto g = co_await agent_conn->checklist.lock();
  if (g->size() >= max_checklist_pairs) {
    if (!checklist_limit_reported) {
      checklist_limit_reported = true;
      log::warning(log::fmt("[{}]: The checklist holds {} pairs, its limit: lower-priority pairs are dropped",
                            get_name(), g->size()));
    }
    const auto selected = agent_conn->get_selected_pair();
    auto lowest = g->end();
    for (auto it = g->begin(); it != g->end(); ++it) {
      const auto& q = *it;
      if (q == selected || q->nominated.load() || q->state() == CandidatePairState::Succeeded) continue;
      // Of equal priorities the latest goes: elsewhere the earliest of equal pairs wins.
      if (lowest == g->end() || q->priority() <= (*lowest)->priority()) lowest = it;
    }
    if (lowest == g->end() || (*lowest)->priority() >= p->priority()) {
      if (log::enabled(log::Level::Debug)) log::debug(log::fmt("[{}]: Checklist full, not adding {}", get_name(), *p));
      co_return;
    }
    if (log::enabled(log::Level::Debug))
      log::debug(log::fmt("[{}]: Checklist full, {} replaces {}", get_name(), *p, **lowest));
    g->erase(lowest);
  }
  g->push_back(std::move(p));
}

rt::awaitable<PairPtr> AgentInternal::find_pair(const CandidatePtr& local, const CandidatePtr& remote) {
  auto g = co_await agent_conn->checklist.lock();
  for (const auto& p : *g) {
    if (p->local->equal(*local) && p->remote->equal(*remote)) co_return p;
  }
  co_return nullptr;
}

rt::awaitable<void> AgentInternal::delete_all_candidates() {
  for (auto* table : {&local_candidates, &remote_candidates}) {
    auto g = co_await table->lock();
    for (auto& [nt, list] : *g) {
      for (auto& c : list) {
        auto r = co_await c->close();
        if (!r) {
          log::warning(
              log::fmt("[{}]: Failed to close candidate {}: {}", get_name(), c->to_string(), r.error().to_string()));
        }
      }
    }
    g->clear();
  }
}

rt::awaitable<void> AgentInternal::update_connection_state(ConnectionState new_state) {
  // The whole change happens under the state slot's lock, so concurrent callers are ordered and
  // the state channel sees the changes in the order they were made.
  auto g = co_await state_tx.lock();
  const auto current = connection_state_now();
  if (current == new_state) co_return;
  // Closed is final: a late change from a check or a selector must not reopen a closed agent.
  if (current == ConnectionState::Closed) co_return;
  if (new_state == ConnectionState::Failed || new_state == ConnectionState::Closed) stop_mdns_lookups();
  if (new_state == ConnectionState::Failed) co_await delete_all_candidates();
  log::info(log::fmt("[{}]: Setting new connection state: {}", get_name(), to_string(new_state)));
  connection_state.exchange(uint8_t(new_state));
  if (*g) {
    auto r = co_await (*g)->send(new_state);
    (void)r;
  }
}

rt::awaitable<void> AgentInternal::set_selected_pair(PairPtr p) {
  if (log::enabled(log::Level::Trace)) {
    log::trace(log::fmt("[{}]: Set selected candidate pair: {}", get_name(), pair_debug(p)));
  }
  if (!p) {
    agent_conn->selected_pair.store(nullptr);
    co_return;
  }
  p->nominated.exchange(true);
  agent_conn->selected_pair.swap(p);
  co_await update_connection_state(ConnectionState::Connected);
  co_await send_in_slot(selected_pair_changed_tx, Unit{});
  auto g = co_await connected_tx.lock();
  release_slot_sender(*g);
}

void AgentInternal::stop_mdns_lookups() {
  net::Cancel fired;
  {
    std::lock_guard lk(mdns_lookups_mu);
    fired = std::exchange(mdns_lookups.cancel, net::Cancel());
    mdns_lookups.pending.clear();
  }
  fired.cancel();
}

// ---- life cycle -------------------------------------------------------------------------------------

Result<void> AgentInternal::validate_remote_credentials(const std::string& remote_ufrag,
                                                        const std::string& remote_pwd) const {
  if (remote_ufrag.empty()) return rt::fail(Error(ErrorKind::ErrRemoteUfragEmpty));
  if (remote_pwd.empty()) return rt::fail(Error(ErrorKind::ErrRemotePwdEmpty));
  return {};
}

rt::awaitable<Result<void>> AgentInternal::set_remote_credentials(std::string remote_ufrag, std::string remote_pwd) {
  auto v = validate_remote_credentials(remote_ufrag, remote_pwd);
  if (!v) co_return v;
  auto g = co_await ufrag_pwd.lock();
  g->remote_ufrag = std::move(remote_ufrag);
  g->remote_pwd = std::move(remote_pwd);
  co_return Result<void>{};
}

rt::awaitable<Result<void>> AgentInternal::close() {
  {
    auto g = co_await done_tx.lock();
    if (!*g) co_return rt::fail(Error(ErrorKind::ErrClosed));
    // Before the tables are emptied, so that add_candidate refuses what comes later.
    closed.store(true);
    closed_event.set();
    release_slot_sender(*g);
  }
  co_await delete_all_candidates();
  {
    auto g = co_await started_tx.lock();
    if (*g) {
      (*g)->set();
      g->reset();
    }
  }
  agent_conn->buffer.close();
  co_await update_connection_state(ConnectionState::Closed);
  {
    auto g = co_await candidate_tx->lock();
    release_slot_sender(*g);
  }
  {
    auto g = co_await selected_pair_changed_tx.lock();
    release_slot_sender(*g);
  }
  {
    auto g = co_await state_tx.lock();
    release_slot_sender(*g);
  }
  agent_conn->done.store(true);
  co_return Result<void>{};
}

}  // namespace ice
