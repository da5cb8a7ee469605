// The two ICE roles (RFC 8445 §8.1): the controlling agent nominates a valid pair with a check that
// carries USE-CANDIDATE and selects it when that check succeeds; the controlled agent selects the
// pair the peer nominated (§7.3.1.5), at once when it has already succeeded, otherwise when its
// own triggered check does.
#include "ice/agent/agent_selector.hpp"

#include <mutex>

#include "ice/control.hpp"
#include "ice/log.hpp"
#include "ice/priority.hpp"
#include "ice/use_candidate.hpp"

namespace ice {

namespace {

using log::fmt;

// "[0x01, 0x02, ...]": the transaction id as its debugging form prints it.
std::string tid_debug(const stun::TransactionId& id) {
  std::string s = "[";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(id[i]);
  }
  return s + "]";
}

bool same_pair(const CandidatePair& a, const CandidatePair& b) {
  return a.local->equal(*b.local) && a.remote->equal(*b.remote);
}

// The role's ordinary check; the two roles differ only in the role attribute (RFC 8445 §7.1.3).
template <class RoleAttr>
rt::awaitable<void> ping(AgentInternal& ai, CandidatePtr local, CandidatePtr remote) {
  stun::Message m;
  rt::Result<void> built;
  {
    auto creds = co_await ai.ufrag_pwd.lock();
    built = m.build({stun::binding_request(), stun::new_transaction_id(),
                     stun::username(creds->remote_ufrag + ":" + creds->local_ufrag), RoleAttr{ai.tie_breaker.load()},
                     PriorityAttr{local->priority()}, stun::short_term_integrity(creds->remote_pwd),
                     stun::fingerprint()});
  }
  if (!built) {
    log::error(fmt("{}", built.error()));
    co_return;
  }
  co_await ai.send_binding_request(m, std::move(local), std::move(remote));
}

// What both roles do with a success response before deciding on it. Null when it is dropped.
rt::awaitable<std::optional<BindingRequest>> accept_success(AgentInternal& ai, const stun::Message& m,
                                                             const CandidatePtr& local, const CandidatePtr& remote,
                                                             net::SocketAddr remote_addr) {
  auto pending = co_await ai.handle_inbound_binding_success(m.transaction_id);
  if (!pending) {
    log::warning(fmt("discard message from ({}), unknown TransactionID 0x{}", *remote, tid_debug(m.transaction_id)));
    co_return std::nullopt;
  }
  // RFC 8445 §7.2.5.2.1: the response must come from where the request went. Compared as socket
  // addresses, so the scope id of an IPv6 address counts too.
  if (!(pending->destination == remote_addr) || pending->destination.scope_id != remote_addr.scope_id) {
    if (log::enabled(log::Level::Debug))
      log::debug(fmt("discard message: transaction source and destination does not match expected({}), actual({})",
                     pending->destination, *remote));
    co_return std::nullopt;
  }
  if (log::enabled(log::Level::Trace))
    log::trace(fmt("inbound STUN (SuccessResponse) from {} to {}", *remote, *local));
  co_return pending;
}

}  // namespace

// ---- controlling ------------------------------------------------------------------------------

rt::awaitable<void> ControllingSelector::start(AgentInternal& ai) {
  {
    auto g = co_await ai.nominated_pair.lock();
    g->reset();
  }
  std::lock_guard lk(ai.start_time_mu);
  ai.start_time = std::chrono::steady_clock::now();
}

rt::awaitable<void> ControllingSelector::contact_candidates(AgentInternal& ai) {
  // A lite peer leaves the controlling role to us; then we check like a full agent (RFC 8445 §6.1.1).
  if (ai.lite.load() && log::enabled(log::Level::Trace)) log::trace("now falling back to full agent");

  bool nominated;
  {
    auto g = co_await ai.nominated_pair.lock();
    nominated = *g != nullptr;
  }

  // One exit on purpose: GCC 12 mis-resumed an earlier shape of this step with early returns.
  if (ai.agent_conn->get_selected_pair()) {
    bool selected = co_await ai.validate_selected_pair();
    if (selected) {
      if (log::enabled(log::Level::Trace)) log::trace(fmt("[{}]: checking keepalive", ai.get_name()));
      co_await ai.check_keepalive();
    }
  } else if (nominated) {
    co_await ai.nominate_pair();  // until its check succeeds
  } else {
    auto best = co_await ai.agent_conn->get_best_valid_candidate_pair();
    if (best && ai.is_nominatable(*best->local) && ai.is_nominatable(*best->remote)) {
      auto p = co_await ai.agent_conn->get_best_valid_candidate_pair();
      if (p) {
        if (log::enabled(log::Level::Trace))
          log::trace(fmt("Nominatable pair found, nominating ({}, {})", *p->local, *p->remote));
        p->nominated.store(true);
        auto g = co_await ai.nominated_pair.lock();
        *g = p;
      }
      co_await ai.nominate_pair();
    } else {
      co_await ai.ping_all_candidates();
    }
  }
}

rt::awaitable<void> ControllingSelector::ping_candidate(AgentInternal& ai, CandidatePtr local, CandidatePtr remote) {
  co_await ping<AttrControlling>(ai, std::move(local), std::move(remote));
}

rt::awaitable<void> ControllingSelector::handle_binding_request(AgentInternal& ai, const stun::Message& m,
                                                                CandidatePtr local, CandidatePtr remote) {
  co_await ai.send_binding_success(m, local, remote);
  if (log::enabled(log::Level::Trace)) log::trace("controlling selector: binding success sent");

  auto p = co_await ai.find_pair(local, remote);
  if (!p) {
    if (log::enabled(log::Level::Trace)) log::trace("controlling selector: adding the pair");
    co_await ai.add_pair(local, remote);
    co_return;
  }

  bool none_nominated;
  {
    auto g = co_await ai.nominated_pair.lock();
    none_nominated = *g == nullptr;
  }
  if (log::enabled(log::Level::Trace))
    log::trace(fmt("controlling selector: found pair {}, state: {}, none nominated: {}", *p, int(p->state()),
                   none_nominated));

  if (p->state() != CandidatePairState::Succeeded || !none_nominated || ai.agent_conn->get_selected_pair()) co_return;

  auto best = co_await ai.agent_conn->get_best_available_candidate_pair();
  if (!best) {
    if (log::enabled(log::Level::Trace)) log::trace("No best pair available");
    co_return;
  }
  if (log::enabled(log::Level::Trace)) log::trace(fmt("controlling selector: best available pair {}", *best));
  if (same_pair(*best, *p) && ai.is_nominatable(*p->local) && ai.is_nominatable(*p->remote)) {
    if (log::enabled(log::Level::Trace))
      log::trace(fmt("The candidate ({}, {}) is the best candidate available, marking it as nominated", *p->local,
                     *p->remote));
    {
      auto g = co_await ai.nominated_pair.lock();
      *g = p;
    }
    co_await ai.nominate_pair();
  }
}

rt::awaitable<void> ControllingSelector::handle_success_response(AgentInternal& ai, const stun::Message& m,
                                                                 CandidatePtr local, CandidatePtr remote,
                                                                 net::SocketAddr remote_addr) {
  auto accepted = co_await accept_success(ai, m, local, remote, remote_addr);
  if (!accepted) co_return;
  auto& pending = *accepted;

  bool none_selected = ai.agent_conn->get_selected_pair() == nullptr;
  auto p = co_await ai.find_pair(local, remote);
  if (!p) {
    log::error("Success response from invalid candidate pair");
    co_return;
  }
  p->set_state(CandidatePairState::Succeeded);
  if (log::enabled(log::Level::Trace))
    log::trace(fmt("Found valid candidate pair: {}, state: {}, use-candidate: {}, none selected: {}", *p,
                   int(p->state()), pending.is_use_candidate, none_selected));
  if (pending.is_use_candidate && none_selected) co_await ai.set_selected_pair(p);
}

rt::awaitable<void> AgentInternal::nominate_pair() {
  stun::Message m;
  rt::Result<void> built;
  CandidatePtr local;
  CandidatePtr remote;
  {
    auto nominated = co_await nominated_pair.lock();
    if (!*nominated) co_return;
    auto& p = *nominated;
    {
      auto creds = co_await ufrag_pwd.lock();
      // RFC 8445 §7.1.2: the nomination is an ordinary check with USE-CANDIDATE.
      built = m.build({stun::binding_request(), stun::new_transaction_id(),
                       stun::username(creds->remote_ufrag + ":" + creds->local_ufrag), UseCandidateAttr{},
                       AttrControlling{tie_breaker.load()}, PriorityAttr{p->local->priority()},
                       stun::short_term_integrity(creds->remote_pwd), stun::fingerprint()});
    }
    if (!built) {
      log::error(fmt("{}", built.error()));
    } else {
      if (log::enabled(log::Level::Trace))
        log::trace(fmt("ping STUN (nominate candidate pair from {} to {}", *p->local, *p->remote));
      local = p->local;
      remote = p->remote;
    }
  }
  if (built) co_await send_binding_request(m, local, remote);
}

// ---- controlled -------------------------------------------------------------------------------

rt::awaitable<void> ControlledSelector::start(AgentInternal&) { co_return; }

rt::awaitable<void> ControlledSelector::contact_candidates(AgentInternal& ai) {
  // A lite agent only answers (RFC 8445 §2.5): no checks and no keepalives of its own.
  if (ai.lite.load()) {
    (void)co_await ai.validate_selected_pair();
  } else if (ai.agent_conn->get_selected_pair()) {
    bool selected = co_await ai.validate_selected_pair();
    if (selected) {
      if (log::enabled(log::Level::Trace)) log::trace(fmt("[{}]: checking keepalive", ai.get_name()));
      co_await ai.check_keepalive();
    }
  } else {
    co_await ai.ping_all_candidates();
  }
}

rt::awaitable<void> ControlledSelector::ping_candidate(AgentInternal& ai, CandidatePtr local, CandidatePtr remote) {
  co_await ping<AttrControlled>(ai, std::move(local), std::move(remote));
}

rt::awaitable<void> ControlledSelector::handle_binding_request(AgentInternal& ai, const stun::Message& m,
                                                               CandidatePtr local, CandidatePtr remote) {
  if (!co_await ai.find_pair(local, remote)) co_await ai.add_pair(local, remote);
  auto p = co_await ai.find_pair(local, remote);
  if (!p) co_return;

  if (UseCandidateAttr::is_set(m)) {
    // RFC 8445 §7.3.1.5: a nomination on a valid pair selects it; otherwise its own check will.
    if (p->state() == CandidatePairState::Succeeded) {
      if (!ai.agent_conn->get_selected_pair()) co_await ai.set_selected_pair(p);
    } else {
      p->nominate_on_binding_success.store(true);
    }
  }
  co_await ai.send_binding_success(m, local, remote);
  // The triggered check of RFC 8445 §7.3.1.4, outside the pair's request budget.
  co_await ai.ping_candidate(local, remote);
}

rt::awaitable<void> ControlledSelector::handle_success_response(AgentInternal& ai, const stun::Message& m,
                                                                CandidatePtr local, CandidatePtr remote,
                                                                net::SocketAddr remote_addr) {
  auto accepted = co_await accept_success(ai, m, local, remote, remote_addr);
  if (!accepted) co_return;

  auto p = co_await ai.find_pair(local, remote);
  if (!p) {
    log::error("Success response from invalid candidate pair");
    co_return;
  }
  p->set_state(CandidatePairState::Succeeded);
  if (log::enabled(log::Level::Trace)) log::trace(fmt("Found valid candidate pair: {}", *p));
  if (p->nominate_on_binding_success.load() && !ai.agent_conn->get_selected_pair())
    co_await ai.set_selected_pair(p);
}

}  // namespace ice
