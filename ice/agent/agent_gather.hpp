#pragma once
// What the gathering task and the host gatherer receive from the Agent.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/agent/agent.hpp"

namespace ice {

struct GatherCandidatesInternalParams {
  std::vector<CandidateType> candidate_types;
  std::vector<Url> urls;
  std::vector<NetworkType> network_types;
  MulticastDnsMode mdns_mode = MulticastDnsMode::Disabled;
  std::string mdns_name;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<InterfaceFilterFn> interface_filter;
  std::shared_ptr<IpFilterFn> ip_filter;
  std::shared_ptr<const ExternalIpMapper> ext_ip_mapper;
  std::shared_ptr<AgentInternal> agent_internal;
  std::shared_ptr<std::atomic<uint8_t>> gathering_state;
  std::shared_ptr<rt::Locked<std::optional<rt::Sender<CandidatePtr>>>> chan_candidate_tx;
  UdpNetwork udp_network;
  bool include_loopback = false;
};

struct GatherCandidatesLocalParams {
  std::vector<NetworkType> network_types;
  MulticastDnsMode mdns_mode = MulticastDnsMode::Disabled;
  std::string mdns_name;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<InterfaceFilterFn> interface_filter;
  std::shared_ptr<IpFilterFn> ip_filter;
  std::shared_ptr<const ExternalIpMapper> ext_ip_mapper;
  std::shared_ptr<AgentInternal> agent_internal;
  UdpNetwork udp_network;
  bool include_loopback = false;
};

}  // namespace ice
