// Placeholder definitions so that the agent links; the roles are implemented here.
#include "ice/agent/agent_selector.hpp"

namespace ice {

rt::awaitable<void> ControllingSelector::start(AgentInternal&) { co_return; }
rt::awaitable<void> ControllingSelector::contact_candidates(AgentInternal&) { co_return; }
rt::awaitable<void> ControllingSelector::ping_candidate(AgentInternal&, CandidatePtr, CandidatePtr) { co_return; }
rt::awaitable<void> ControllingSelector::handle_binding_request(AgentInternal&, const stun::Message&, CandidatePtr,
                                                                CandidatePtr) {
  co_return;
}
rt::awaitable<void> ControllingSelector::handle_success_response(AgentInternal&, const stun::Message&, CandidatePtr,
                                                                 CandidatePtr, net::SocketAddr) {
  co_return;
}

rt::awaitable<void> ControlledSelector::start(AgentInternal&) { co_return; }
rt::awaitable<void> ControlledSelector::contact_candidates(AgentInternal&) { co_return; }
rt::awaitable<void> ControlledSelector::ping_candidate(AgentInternal&, CandidatePtr, CandidatePtr) { co_return; }
rt::awaitable<void> ControlledSelector::handle_binding_request(AgentInternal&, const stun::Message&, CandidatePtr,
                                                               CandidatePtr) {
  co_return;
}
rt::awaitable<void> ControlledSelector::handle_success_response(AgentInternal&, const stun::Message&, CandidatePtr,
                                                                CandidatePtr, net::SocketAddr) {
  co_return;
}

rt::awaitable<void> AgentInternal::nominate_pair() { co_return; }

}  // namespace ice
