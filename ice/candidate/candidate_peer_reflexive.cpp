#include "ice/candidate/candidate_peer_reflexive.hpp"

namespace ice {

Result<std::shared_ptr<CandidateBase>> CandidatePeerReflexiveConfig::new_candidate_peer_reflexive() {
  return CandidateBase::new_reflexive(CandidateType::PeerReflexive, std::move(base_config), std::move(rel_addr),
                                      rel_port);
}

}  // namespace ice
