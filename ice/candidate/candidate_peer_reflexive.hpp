#pragma once
#include "ice/candidate/candidate_base.hpp"

namespace ice {

struct CandidatePeerReflexiveConfig {
  CandidateBaseConfig base_config;
  std::string rel_addr;
  uint16_t rel_port = 0;

  // As the server-reflexive constructor, with candidate type prflx.
  Result<std::shared_ptr<CandidateBase>> new_candidate_peer_reflexive();
};

}  // namespace ice
