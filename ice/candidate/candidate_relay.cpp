#include "ice/candidate/candidate_relay.hpp"

namespace ice {

Result<std::shared_ptr<CandidateBase>> CandidateRelayConfig::new_candidate_relay() {
  auto c = CandidateBase::new_reflexive(CandidateType::Relay, std::move(base_config), std::move(rel_addr), rel_port);
  if (c) c.value()->relay_client_ = std::move(relay_client);
  return c;
}

}  // namespace ice
