#include "ice/candidate/candidate_host.hpp"

#include "ice/rand.hpp"

namespace ice {

Result<std::shared_ptr<CandidateBase>> CandidateHostConfig::new_candidate_host() {
  auto& b = base_config;
  auto c = std::make_shared<CandidateBase>();
  c->id_ = b.candidate_id.empty() ? rand::generate_cand_id() : std::move(b.candidate_id);
  c->address_ = std::move(b.address);
  c->port_ = b.port;
  c->component_.store(b.component);
  c->tcp_type_ = tcp_type;
  c->foundation_override_ = std::move(b.foundation);
  c->priority_override_ = b.priority;
  c->network_ = std::move(b.network);
  c->conn_ = std::move(b.conn);
  c->candidate_type_ = CandidateType::Host;
  c->network_type_.store(uint8_t(NetworkType::Udp4));

  // An mDNS name is resolved later (by the gatherer for a local candidate, by the agent's mDNS
  // query for a remote one), which then calls set_ip.
  if (c->address_.ends_with(".local")) return c;

  auto ip = net::IpAddr::parse(c->address_);
  if (!ip) return rt::fail(Error(AddrParseError{}));
  if (auto r = c->set_ip(*ip); !r) return r.failure();
  return c;
}

}  // namespace ice
