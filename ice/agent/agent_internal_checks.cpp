// The connectivity checks of RFC 8445 §6.1.4 and §7: the check loop with its keepalives and
// liveness rules, the receive loop of each local candidate, inbound STUN (RFC 8445 §7.3) and the
// bookkeeping of sent Binding requests.
#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "ice/agent/agent_internal.hpp"
#include "ice/agent/agent_selector.hpp"
#include "ice/candidate/candidate_peer_reflexive.hpp"
#include "ice/log.hpp"
#include "ice/util/util.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "rt/timeout.hpp"

namespace ice {

namespace {

using namespace std::chrono_literals;
using log::fmt;

constexpr size_t kReceiveMtu = 8192;
constexpr Duration kMaxTickWait = 200ms;

MonoTime mono_now() { return std::chrono::steady_clock::now(); }

// Elapsed time from `from` to `to`, never negative.
Duration since(MonoTime from, MonoTime to) {
  return to > from ? std::chrono::duration_cast<Duration>(to - from) : Duration::zero();
}

struct CheckLoop {
  std::shared_ptr<AgentInternal> ai;
  AgentInternal::DoneAndForceContactRx rx;
  ConnectionState last_connection_state = ConnectionState::Unspecified;
  MonoTime checking_start = mono_now();
  Duration check_interval;
  Duration keepalive_interval;
  Duration disconnected_timeout;
  Duration failed_timeout;

  // Never longer than 200 ms: every non-zero interval or time-out that is shorter takes its place.
  Duration next_wait() const {
    Duration wait = kMaxTickWait;
    auto consider = [&](Duration d) {
      if (d != Duration::zero() && d < wait) wait = d;
    };
    switch (last_connection_state) {
      case ConnectionState::New:
      case ConnectionState::Checking:
        consider(check_interval);
        break;
      case ConnectionState::Connected:
      case ConnectionState::Disconnected:
        consider(keepalive_interval);
        break;
      default:
        break;
    }
    consider(disconnected_timeout);
    consider(failed_timeout);
    return wait;
  }
};

rt::awaitable<void> run_check_loop(CheckLoop loop) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    rt::Deadline timer(ex, std::chrono::duration_cast<rt::Clock::duration>(loop.next_wait()));
    auto elapsed = rt::expired(timer);
    auto forced = rt::recv(loop.rx.force_contact_rx);
    auto done = rt::recv(loop.rx.done_rx);
    auto which = co_await rt::select_random(elapsed, forced, done);
    if (which == 2) co_return;
    co_await loop.ai->contact(loop.last_connection_state, loop.checking_start);
  }
}

}  // namespace

// ---- starting the checks ----------------------------------------------------------------------

rt::awaitable<Result<void>> AgentInternal::start_connectivity_checks(bool controlling, std::string remote_ufrag,
                                                                     std::string remote_pwd) {
  {
    auto g = co_await started_tx.lock();
    if (!*g) co_return rt::fail(Error(ErrorKind::ErrMultipleStart));
  }
  if (log::enabled(log::Level::Debug))
    log::debug(fmt("[{}]: Started agent: isControlling? {}, remoteUfrag: \"{}\"", get_name(), controlling,
                   remote_ufrag));

  auto creds = co_await set_remote_credentials(std::move(remote_ufrag), std::move(remote_pwd));
  if (!creds) co_return creds.failure();

  is_controlling.store(controlling);
  co_await start();

  {
    auto g = co_await started_tx.lock();
    if (*g) {
      (*g)->set();  // every receive loop waiting for the start goes on reading
      g->reset();
    }
  }

  co_await update_connection_state(ConnectionState::Checking);
  request_connectivity_check();  // the first tick runs at once
  co_await connectivity_checks();
  co_return Result<void>{};
}

rt::awaitable<void> AgentInternal::start() {
  if (is_controlling.load())
    co_await ControllingSelector::start(*this);
  else
    co_await ControlledSelector::start(*this);
}

rt::awaitable<void> AgentInternal::connectivity_checks() {
  CheckLoop loop{shared_from_this(), {}};
  loop.check_interval = check_interval;
  loop.keepalive_interval = keepalive_interval;
  loop.disconnected_timeout = disconnected_timeout;
  loop.failed_timeout = failed_timeout;
  {
    auto g = co_await done_and_force_contact_rx.lock();
    if (!*g) co_return;  // the loop already runs
    loop.rx = std::move(**g);
    g->reset();
  }
  spawn(run_check_loop(std::move(loop)));
}

// ---- one tick ---------------------------------------------------------------------------------

rt::awaitable<void> AgentInternal::contact(ConnectionState& last_connection_state, MonoTime& checking_start) {
  auto state = connection_state_now();
  if (state == ConnectionState::Failed) {
    // A failed agent sends nothing until a restart.
    last_connection_state = state;
    co_return;
  }
  if (state == ConnectionState::Checking) {
    auto now = mono_now();
    if (last_connection_state != ConnectionState::Checking) checking_start = now;
    if (since(checking_start, now) > disconnected_timeout + failed_timeout) {
      co_await update_connection_state(ConnectionState::Failed);
      last_connection_state = connection_state_now();
      co_return;
    }
  }
  co_await contact_candidates();
  last_connection_state = connection_state_now();
}

rt::awaitable<void> AgentInternal::contact_candidates() {
  if (is_controlling.load())
    co_await ControllingSelector::contact_candidates(*this);
  else
    co_await ControlledSelector::contact_candidates(*this);
}

// Silence and keepalive spacing are measured on the monotonic clock: a step of the wall clock must
// neither fail a healthy pair nor stop the keepalives. The wall-clock values (the candidates' last
// receipt, last_keepalive_time) are still kept for whoever reads them.
rt::awaitable<bool> AgentInternal::validate_selected_pair() {
  auto pair = agent_conn->get_selected_pair();
  if (!pair) co_return false;

  Duration silence;
  if (auto heard = remote_receipts.last_received(*pair->remote)) {
    silence = since(*heard, mono_now());
  } else {
    // Never heard through this agent: fall back on the candidate's own wall-clock record.
    auto last = pair->remote->last_received();
    auto now = std::chrono::system_clock::now();
    silence = now > last ? std::chrono::duration_cast<Duration>(now - last) : Duration::zero();
  }

  Duration total = failed_timeout;
  if (total != Duration::zero()) total += disconnected_timeout;

  if (total != Duration::zero() && silence > total)
    co_await update_connection_state(ConnectionState::Failed);
  else if (disconnected_timeout != Duration::zero() && silence > disconnected_timeout)
    co_await update_connection_state(ConnectionState::Disconnected);
  else
    co_await update_connection_state(ConnectionState::Connected);
  co_return true;
}

rt::awaitable<void> AgentInternal::check_keepalive() {
  auto pair = agent_conn->get_selected_pair();
  if (!pair) co_return;
  if (keepalive_interval == Duration::zero()) co_return;

  auto now_mono = std::chrono::duration_cast<std::chrono::nanoseconds>(mono_now().time_since_epoch()).count();
  auto last_mono = last_keepalive_mono_ns.load();
  // 0: none sent yet, so the first tick with a selected pair sends one at once.
  bool due = last_mono == 0 || Duration(now_mono > last_mono ? now_mono - last_mono : 0) >= keepalive_interval;
  if (!due) co_return;
  last_keepalive_time.exchange(unix_nanos_now());
  last_keepalive_mono_ns.store(now_mono == 0 ? 1 : now_mono);
  co_await ping_candidate(pair->local, pair->remote);
}

rt::awaitable<void> AgentInternal::ping_all_candidates() {
  if (log::enabled(log::Level::Trace)) log::trace(fmt("[{}]: pinging all candidates", get_name()));

  std::vector<std::pair<CandidatePtr, CandidatePtr>> to_ping;
  {
    auto list = co_await agent_conn->checklist.lock();
    if (list->empty())
      log::warning(fmt("[{}]: no candidate pairs to check; a connection is not possible yet.", get_name()));
    for (auto& p : *list) {
      switch (p->state()) {
        case CandidatePairState::Waiting:
          p->set_state(CandidatePairState::InProgress);
          break;
        case CandidatePairState::InProgress:
          break;
        default:
          continue;
      }
      if (p->binding_request_count.load() > max_binding_requests) {
        if (log::enabled(log::Level::Trace))
          log::trace(fmt("[{}]: max requests reached for pair {}, marking it as failed", get_name(), *p));
        p->set_state(CandidatePairState::Failed);
      } else {
        p->binding_request_count.fetch_add(1);
        to_ping.emplace_back(p->local, p->remote);
      }
    }
  }
  for (auto& lr : to_ping) co_await ping_candidate(lr.first, lr.second);
}

rt::awaitable<void> AgentInternal::ping_candidate(CandidatePtr local, CandidatePtr remote) {
  if (is_controlling.load())
    co_await ControllingSelector::ping_candidate(*this, std::move(local), std::move(remote));
  else
    co_await ControlledSelector::ping_candidate(*this, std::move(local), std::move(remote));
}

void AgentInternal::request_connectivity_check() {
  // Full or closed: a tick is already due (or the agent is gone), so the request is dropped.
  (void)force_contact_tx.try_send(true);
}

bool AgentInternal::is_nominatable(const Candidate& c) const {
  MonoTime start;
  {
    std::lock_guard lk(start_time_mu);
    start = start_time;
  }
  auto elapsed = since(start, mono_now());
  switch (c.candidate_type()) {
    case CandidateType::Host:
      return elapsed > host_acceptance_min_wait;
    case CandidateType::ServerReflexive:
      return elapsed > srflx_acceptance_min_wait;
    case CandidateType::PeerReflexive:
      return elapsed > prflx_acceptance_min_wait;
    case CandidateType::Relay:
      return elapsed > relay_acceptance_min_wait;
    default:
      log::error(fmt("is_nominatable invalid candidate type {}", to_string(c.candidate_type())));
      return false;
  }
}

// ---- the receive loop -------------------------------------------------------------------------

rt::awaitable<void> AgentInternal::recv_loop(std::shared_ptr<AgentInternal> ai, CandidatePtr local,
                                             SignalRx closed_rx, SignalRx started_rx,
                                             std::shared_ptr<net::Conn> conn, net::SocketAddr local_addr) {
  using namespace boost::asio::experimental::awaitable_operators;

  // Before the checks start nothing is read: datagrams wait in the socket.
  if (started_rx) {
    auto started = rt::on_set(*started_rx);
    auto closed = rt::on_set(*closed_rx);
    auto which = co_await rt::select_random(started, closed);
    started_rx.reset();
    if (which == 1) co_return;
  }

  std::vector<uint8_t> buf(kReceiveMtu, 0);
  for (;;) {
    if (closed_rx->is_set()) co_return;
    // Either completes first; the other is cancelled (a cancelled receive takes no datagram).
    auto op = conn->recv_from(std::span<uint8_t>(buf)) || closed_rx->wait();
    auto got = co_await std::move(op);
    if (got.index() == 1) co_return;  // the candidate was closed
    auto& received = std::get<0>(got);
    if (!received) co_return;  // the socket failed; the candidate's close will tidy up
    auto n = std::min(received->n, buf.size());
    co_await ai->handle_inbound_candidate_msg(local, std::span<const uint8_t>(buf.data(), n), received->from,
                                              local_addr);
  }
}

rt::awaitable<void> AgentInternal::handle_inbound_candidate_msg(CandidatePtr local, std::span<const uint8_t> buf,
                                                                net::SocketAddr src_addr, net::SocketAddr local_addr) {
  if (is_stun_message(buf)) {
    auto m = stun::Message::decode(buf);
    if (!m) {
      log::warning(fmt("[{}]: Failed to handle decode ICE from {} to {}: {}", get_name(), src_addr, local_addr,
                       m.error()));
      co_return;
    }
    co_await handle_inbound(std::move(m).value(), local, src_addr);
    co_return;
  }

  if (!co_await validate_non_stun_traffic(local, src_addr)) {
    log::warning(fmt("[{}]: Discarded message, not a valid remote candidate", get_name()));
    co_return;
  }
  if (auto w = agent_conn->buffer.write(buf); !w)
    log::warning(fmt("[{}]: failed to write packet: {}", get_name(), w.error()));
}

rt::awaitable<bool> AgentInternal::validate_non_stun_traffic(const CandidatePtr& local, net::SocketAddr remote) {
  auto c = co_await find_remote_candidate(local->network_type(), remote);
  if (!c) co_return false;
  note_received(c);
  co_return true;
}

void AgentInternal::note_received(const CandidatePtr& remote) {
  remote->seen(false);
  remote_receipts.seen(remote);
}

// RFC 8445 §7.3: role conflicts are not repaired here, the checks of USERNAME and
// MESSAGE-INTEGRITY (RFC 5389 §10.1.2) and peer-reflexive discovery (§7.3.1.3).
rt::awaitable<void> AgentInternal::handle_inbound(stun::Message m, CandidatePtr local, net::SocketAddr remote_addr) {
  auto cls = m.type.cls;
  if (m.type.method != stun::Method::Binding ||
      !(cls == stun::Class::Request || cls == stun::Class::Indication || cls == stun::Class::SuccessResponse)) {
    if (log::enabled(log::Level::Trace))
      log::trace(fmt("[{}]: unhandled STUN from {} to {} class({}) method({})", get_name(), remote_addr, *local,
                     stun::to_string(cls), stun::to_string(m.type.method)));
    co_return;
  }

  if (is_controlling.load()) {
    if (m.contains(stun::attr::IceControlling)) {
      log::debug(fmt("[{}]: inbound ICE-CONTROLLING while controlling", get_name()));
      co_return;
    }
    if (m.contains(stun::attr::UseCandidate)) {
      log::debug(fmt("[{}]: inbound USE-CANDIDATE while controlling", get_name()));
      co_return;
    }
  } else if (m.contains(stun::attr::IceControlled)) {
    log::debug(fmt("[{}]: inbound ICE-CONTROLLED while controlled", get_name()));
    co_return;
  }

  auto remote = co_await find_remote_candidate(local->network_type(), remote_addr);

  if (cls == stun::Class::SuccessResponse) {
    Result<void> integrity;
    {
      auto creds = co_await ufrag_pwd.lock();
      integrity = util::assert_inbound_message_integrity(m, creds->remote_pwd);
    }
    if (!integrity) {
      log::warning(fmt("[{}]: discard message from ({}), {}", get_name(), remote_addr, integrity.error()));
      co_return;
    }
    if (!remote) {
      log::warning(fmt("[{}]: discard success message from ({}), no such remote", get_name(), remote_addr));
      co_return;
    }
    if (is_controlling.load())
      co_await ControllingSelector::handle_success_response(*this, m, local, remote, remote_addr);
    else
      co_await ControlledSelector::handle_success_response(*this, m, local, remote, remote_addr);
  } else if (cls == stun::Class::Request) {
    Result<void> check;
    {
      auto creds = co_await ufrag_pwd.lock();
      check = util::assert_inbound_username(m, creds->local_ufrag + ":" + creds->remote_ufrag);
      if (check) check = util::assert_inbound_message_integrity(m, creds->local_pwd);
    }
    if (!check) {
      log::warning(fmt("[{}]: discard message from ({}), {}", get_name(), remote_addr, check.error()));
      co_return;
    }

    if (!remote) {
      CandidatePeerReflexiveConfig cfg;
      cfg.base_config.network = "udp4";  // the family comes from the address
      cfg.base_config.address = remote_addr.ip.to_string();
      cfg.base_config.port = remote_addr.port;
      cfg.base_config.component = local->component();
      auto prflx = cfg.new_candidate_peer_reflexive();
      if (!prflx) {
        log::error(fmt("[{}]: Failed to create new remote prflx candidate ({})", get_name(), prflx.error()));
        co_return;
      }
      if (log::enabled(log::Level::Debug))
        log::debug(fmt("[{}]: adding a new peer-reflexive candidate: {} ", get_name(), remote_addr));
      remote = std::move(prflx).value();
      co_await add_remote_candidate(remote);
    }

    if (log::enabled(log::Level::Trace))
      log::trace(fmt("[{}]: inbound STUN (Request) from {} to {}", get_name(), remote_addr, *local));

    if (is_controlling.load())
      co_await ControllingSelector::handle_binding_request(*this, m, local, remote);
    else
      co_await ControlledSelector::handle_binding_request(*this, m, local, remote);
  }
  // An indication is neither checked nor answered; it only counts as a sign of life.

  if (remote) note_received(remote);
}

// ---- sending checks and answers -----------------------------------------------------------------

rt::awaitable<void> AgentInternal::send_binding_request(const stun::Message& m, CandidatePtr local,
                                                        CandidatePtr remote) {
  if (log::enabled(log::Level::Trace))
    log::trace(fmt("[{}]: ping STUN from {} to {}", get_name(), *local, *remote));

  co_await invalidate_pending_binding_requests(mono_now());
  {
    auto list = co_await pending_binding_requests.lock();
    list->push_back(BindingRequest{mono_now(), m.transaction_id, remote->addr(), m.contains(stun::attr::UseCandidate)});
  }
  co_await send_stun(m, local, remote);
}

rt::awaitable<void> AgentInternal::send_binding_success(const stun::Message& m, CandidatePtr local,
                                                        CandidatePtr remote) {
  auto addr = remote->addr();
  std::string local_pwd;
  {
    auto creds = co_await ufrag_pwd.lock();
    local_pwd = creds->local_pwd;
  }
  stun::Message out;
  auto built = out.build({stun::same_transaction_id(m), stun::binding_success(), stun::xor_mapped_address(addr),
                          stun::short_term_integrity(local_pwd), stun::fingerprint()});
  if (!built) {
    log::warning(fmt("[{}]: Failed to handle inbound ICE from: {} to: {} error: {}", get_name(), *local, *remote,
                     built.error()));
    co_return;
  }
  co_await send_stun(out, local, remote);
}

rt::awaitable<void> AgentInternal::send_stun(const stun::Message& m, const CandidatePtr& local,
                                             const CandidatePtr& remote) {
  auto sent = co_await local->write_to(m.raw, *remote);
  if (!sent && log::enabled(log::Level::Trace))
    log::trace(fmt("[{}]: failed to send STUN message: {}", get_name(), sent.error()));
}

rt::awaitable<void> AgentInternal::invalidate_pending_binding_requests(MonoTime filter_time) {
  auto list = co_await pending_binding_requests.lock();
  auto before = list->size();
  std::erase_if(*list, [&](const BindingRequest& r) {
    return r.timestamp <= filter_time && filter_time - r.timestamp >= max_binding_request_timeout;
  });
  auto removed = before - list->size();
  if (removed > 0 && log::enabled(log::Level::Trace))
    log::trace(fmt("[{}]: Discarded {} binding requests because they expired", get_name(), removed));
}

rt::awaitable<std::optional<BindingRequest>> AgentInternal::handle_inbound_binding_success(stun::TransactionId id) {
  co_await invalidate_pending_binding_requests(mono_now());
  auto list = co_await pending_binding_requests.lock();
  auto it = std::find_if(list->begin(), list->end(), [&](const BindingRequest& r) { return r.transaction_id == id; });
  if (it == list->end()) co_return std::nullopt;
  auto found = *it;
  list->erase(it);
  co_return found;
}

}  // namespace ice
