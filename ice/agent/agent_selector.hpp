#pragma once
// The two ICE roles (RFC 8445 §8): the controlling agent nominates a pair, the controlled agent
// follows. AgentInternal dispatches to one of them by testing its role flag at every call.
#include "ice/agent/agent_internal.hpp"

namespace ice {

struct ControllingSelector {
  static rt::awaitable<void> start(AgentInternal& ai);
  static rt::awaitable<void> contact_candidates(AgentInternal& ai);
  static rt::awaitable<void> ping_candidate(AgentInternal& ai, CandidatePtr local, CandidatePtr remote);
  static rt::awaitable<void> handle_binding_request(AgentInternal& ai, const stun::Message& m, CandidatePtr local,
                                                    CandidatePtr remote);
  static rt::awaitable<void> handle_success_response(AgentInternal& ai, const stun::Message& m, CandidatePtr local,
                                                     CandidatePtr remote, net::SocketAddr remote_addr);
};

struct ControlledSelector {
  static rt::awaitable<void> start(AgentInternal& ai);
  static rt::awaitable<void> contact_candidates(AgentInternal& ai);
  static rt::awaitable<void> ping_candidate(AgentInternal& ai, CandidatePtr local, CandidatePtr remote);
  static rt::awaitable<void> handle_binding_request(AgentInternal& ai, const stun::Message& m, CandidatePtr local,
                                                    CandidatePtr remote);
  static rt::awaitable<void> handle_success_response(AgentInternal& ai, const stun::Message& m, CandidatePtr local,
                                                     CandidatePtr remote, net::SocketAddr remote_addr);
};

}  // namespace ice
