#include "ice/external_ip_mapper.hpp"

namespace ice {

Result<void> IpMapping::add_ip_mapping(const net::IpAddr& loc_ip, const net::IpAddr& ext_ip) {
  if (ip_sole) return rt::fail(Error::ErrInvalidNat1to1IpMapping);
  auto [it, inserted] = ip_map.emplace(loc_ip.to_string(), ext_ip);
  if (!inserted) return rt::fail(Error::ErrInvalidNat1to1IpMapping);
  return {};
}

Result<net::IpAddr> IpMapping::find_external_ip(const net::IpAddr& loc_ip) const {
  if (ip_sole) return *ip_sole;
  auto it = ip_map.find(loc_ip.to_string());
  if (it == ip_map.end()) return rt::fail(Error::ErrExternalMappedIpNotFound);
  return it->second;
}

Result<std::optional<ExternalIpMapper>> ExternalIpMapper::create(CandidateType candidate_type,
                                                                 const std::vector<std::string>& ips) {
  if (ips.empty()) return std::optional<ExternalIpMapper>{};
  if (candidate_type == CandidateType::Unspecified) candidate_type = CandidateType::Host;
  else if (candidate_type != CandidateType::Host && candidate_type != CandidateType::ServerReflexive)
    return rt::fail(Error::ErrUnsupportedNat1to1IpCandidateType);

  ExternalIpMapper m;
  m.candidate_type = candidate_type;
  for (const auto& text : ips) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
      auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (parts.size() > 2) return rt::fail(Error::ErrInvalidNat1to1IpMapping);
    auto ext = net::IpAddr::parse(parts[0]);
    if (!ext) return rt::fail(Error::ErrInvalidNat1to1IpMapping);
    IpMapping& mapping = ext->is_v4() ? m.ipv4_mapping : m.ipv6_mapping;
    if (parts.size() == 1) {
      if (mapping.ip_sole || !mapping.ip_map.empty()) return rt::fail(Error::ErrInvalidNat1to1IpMapping);
      mapping.ip_sole = *ext;
    } else {
      auto loc = net::IpAddr::parse(parts[1]);
      if (!loc || loc->family() != ext->family()) return rt::fail(Error::ErrInvalidNat1to1IpMapping);
      if (auto r = mapping.add_ip_mapping(*loc, *ext); !r) return r.failure();
    }
  }
  return std::optional<ExternalIpMapper>(std::move(m));
}

Result<net::IpAddr> ExternalIpMapper::find_external_ip(std::string_view local_ip) const {
  auto ip = net::IpAddr::parse(local_ip);
  if (!ip) return rt::fail(Error::ErrInvalidNat1to1IpMapping);
  return ip->is_v4() ? ipv4_mapping.find_external_ip(*ip) : ipv6_mapping.find_external_ip(*ip);
}

}  // namespace ice
