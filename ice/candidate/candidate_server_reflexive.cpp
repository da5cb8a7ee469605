#include "ice/candidate/candidate_server_reflexive.hpp"

namespace ice {

Result<std::shared_ptr<CandidateBase>> CandidateServerReflexiveConfig::new_candidate_server_reflexive() {
  return CandidateBase::new_reflexive(CandidateType::ServerReflexive, std::move(base_config), std::move(rel_addr),
                                      rel_port);
}

}  // namespace ice
