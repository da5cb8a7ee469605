#pragma once
// 1:1 NAT: the external address that stands for a local one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ice/candidate/candidate.hpp"
#include "ice/error.hpp"
#include "net/addr.hpp"

namespace ice {

// One address family's mapping: either one sole external address, or local-to-external entries
// keyed by the local address's canonical text (dotted IPv4, RFC 5952 IPv6).
struct IpMapping {
  std::map<std::string, net::IpAddr> ip_map;
  std::optional<net::IpAddr> ip_sole;

  Result<void> add_ip_mapping(const net::IpAddr& loc_ip, const net::IpAddr& ext_ip);
  Result<net::IpAddr> find_external_ip(const net::IpAddr& loc_ip) const;
};

struct ExternalIpMapper {
  IpMapping ipv4_mapping;
  IpMapping ipv6_mapping;
  CandidateType candidate_type = CandidateType::Host;  // host or srflx

  // Each text is "EXTERNAL" or "EXTERNAL/LOCAL". An empty list gives no mapper. Unspecified as the
  // candidate type means host; prflx and relay are refused.
  static Result<std::optional<ExternalIpMapper>> create(CandidateType candidate_type,
                                                        const std::vector<std::string>& ips);

  // The external address for a local address given as text.
  Result<net::IpAddr> find_external_ip(std::string_view local_ip) const;
};

}  // namespace ice
