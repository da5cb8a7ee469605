// Placeholder definitions so that the agent links; the check loop and the receive loop live here.
#include "ice/agent/agent_internal.hpp"

namespace ice {

rt::awaitable<Result<void>> AgentInternal::start_connectivity_checks(bool, std::string, std::string) {
  co_return rt::fail(Error(ErrorKind::ErrMultipleStart));
}
rt::awaitable<void> AgentInternal::start() { co_return; }
rt::awaitable<void> AgentInternal::connectivity_checks() { co_return; }
rt::awaitable<void> AgentInternal::contact(ConnectionState&, MonoTime&) { co_return; }
rt::awaitable<void> AgentInternal::contact_candidates() { co_return; }
rt::awaitable<bool> AgentInternal::validate_selected_pair() { co_return false; }
rt::awaitable<void> AgentInternal::check_keepalive() { co_return; }
rt::awaitable<void> AgentInternal::ping_all_candidates() { co_return; }
rt::awaitable<void> AgentInternal::ping_candidate(CandidatePtr, CandidatePtr) { co_return; }
void AgentInternal::request_connectivity_check() { (void)force_contact_tx.try_send(true); }
bool AgentInternal::is_nominatable(const Candidate&) const { return false; }

rt::awaitable<void> AgentInternal::recv_loop(std::shared_ptr<AgentInternal>, CandidatePtr, SignalRx, SignalRx,
                                             std::shared_ptr<net::Conn>, net::SocketAddr) {
  co_return;
}
rt::awaitable<void> AgentInternal::handle_inbound_candidate_msg(CandidatePtr, std::span<const uint8_t>,
                                                                net::SocketAddr, net::SocketAddr) {
  co_return;
}
rt::awaitable<void> AgentInternal::handle_inbound(stun::Message, CandidatePtr, net::SocketAddr) { co_return; }
rt::awaitable<bool> AgentInternal::validate_non_stun_traffic(const CandidatePtr&, net::SocketAddr) {
  co_return false;
}
rt::awaitable<void> AgentInternal::send_binding_request(const stun::Message&, CandidatePtr, CandidatePtr) {
  co_return;
}
rt::awaitable<void> AgentInternal::send_binding_success(const stun::Message&, CandidatePtr, CandidatePtr) {
  co_return;
}
rt::awaitable<void> AgentInternal::send_stun(const stun::Message&, const CandidatePtr&, const CandidatePtr&) {
  co_return;
}
rt::awaitable<void> AgentInternal::invalidate_pending_binding_requests(MonoTime) { co_return; }
rt::awaitable<std::optional<BindingRequest>> AgentInternal::handle_inbound_binding_success(stun::TransactionId) {
  co_return std::nullopt;
}

}  // namespace ice
