#pragma once
#include "ice/candidate/candidate_base.hpp"

namespace ice {

struct CandidateRelayConfig {
  CandidateBaseConfig base_config;
  std::string rel_addr;
  uint16_t rel_port = 0;
  // The TURN client that owns the allocation; closed with the candidate.
  std::shared_ptr<turn::Client> relay_client = nullptr;

  // As the server-reflexive constructor, with candidate type relay.
  Result<std::shared_ptr<CandidateBase>> new_candidate_relay();
};

}  // namespace ice
