#pragma once
#include "ice/candidate/candidate_base.hpp"

namespace ice {

struct CandidateHostConfig {
  CandidateBaseConfig base_config;
  TcpType tcp_type = TcpType::Unspecified;

  // A host candidate. An address ending in ".local" is an mDNS name and stays unresolved
  // (udp4, 0.0.0.0:0) until set_ip; anything else must be an IP literal (ParseIp), and the network
  // text must start with "udp" or "tcp" (ErrDetermineNetworkType).
  Result<std::shared_ptr<CandidateBase>> new_candidate_host();
};

}  // namespace ice
