#include "ice/candidate/candidate_relay.hpp"

namespace ice {

Result<std::shared_ptr<CandidateBase>> CandidateRelayConfig::new_candidate_relay() {
  return CandidateBase::new_reflexive(CandidateType::Relay, std::move(base_config), std::move(rel_addr), rel_port);
}

}  // namespace ice
