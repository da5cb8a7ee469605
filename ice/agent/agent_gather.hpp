#pragma once
// What the gathering task and its gatherers receive from the Agent.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/agent/agent.hpp"
#include "rt/event.hpp"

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
  GatherTimings timings;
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

struct GatherCandidatesSrflxParams {
  std::vector<Url> urls;
  std::vector<NetworkType> network_types;
  uint16_t port_max = 0;
  uint16_t port_min = 0;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<AgentInternal> agent_internal;
  // How long each server has to answer.
  Duration timeout = GatherTimings{}.stun_response;
};

struct GatherCandidatesSrflxMappedParams {
  std::vector<NetworkType> network_types;
  uint16_t port_max = 0;
  uint16_t port_min = 0;
  std::shared_ptr<const ExternalIpMapper> ext_ip_mapper;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<AgentInternal> agent_internal;
};

namespace gather {

// Awaits `task`, logs an exception that escapes it, and gives the wait-group token back.
rt::awaitable<void> run_and_done(rt::awaitable<void> task, std::shared_ptr<rt::WaitGroup> wg);

// Completes when the agent is closed; a gatherer races its waits on servers against it.
rt::awaitable<void> until_closed(std::shared_ptr<AgentInternal> ai);

// "host:port" of a server URL, with an IPv6 literal in brackets.
std::string host_port(const Url& url);

}  // namespace gather

}  // namespace ice
