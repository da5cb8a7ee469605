#include "ice/agent/agent_config.hpp"

#include <algorithm>

namespace ice {

namespace agent_config {
std::vector<CandidateType> default_candidate_types() {
  return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}
}  // namespace agent_config

Result<std::optional<ExternalIpMapper>> AgentConfig::init_ext_ip_mapping(
    MulticastDnsMode mode, const std::vector<CandidateType>& types) const {
  auto m = ExternalIpMapper::create(nat_1to1_ip_candidate_type, nat_1to1_ips);
  if (!m) return m.failure();
  if (!*m) return std::optional<ExternalIpMapper>{};
  auto has = [&](CandidateType t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  if ((*m)->candidate_type == CandidateType::Host) {
    if (mode == MulticastDnsMode::QueryAndGather) return rt::fail(Error(ErrorKind::ErrMulticastDnsWithNat1to1IpMapping));
    if (!has(CandidateType::Host)) return rt::fail(Error(ErrorKind::ErrIneffectiveNat1to1IpMappingHost));
  } else if ((*m)->candidate_type == CandidateType::ServerReflexive) {
    if (!has(CandidateType::ServerReflexive)) return rt::fail(Error(ErrorKind::ErrIneffectiveNat1to1IpMappingSrflx));
  }
  return std::move(*m);
}

}  // namespace ice
