#pragma once
#include "ice/candidate/candidate_base.hpp"

namespace ice {

struct CandidateServerReflexiveConfig {
  CandidateBaseConfig base_config;
  std::string rel_addr;
  uint16_t rel_port = 0;

  // The address must be an IP literal (ErrAddressParseFailed); the related address is kept even
  // when rel_addr is empty.
  Result<std::shared_ptr<CandidateBase>> new_candidate_server_reflexive();
};

}  // namespace ice
