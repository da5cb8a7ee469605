#pragma once
// What the WebRTC stack hands to Agent::create: servers, port range, credentials, mDNS, timings,
// gathering filters and the network to use. Unset optional fields take their defaults once, when
// the agent is built.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/candidate/candidate.hpp"
#include "ice/error.hpp"
#include "ice/external_ip_mapper.hpp"
#include "ice/mdns.hpp"
#include "ice/network_type.hpp"
#include "ice/url.hpp"
#include "net/addr.hpp"

namespace net {
class Net;
}
namespace turn {
struct Timings;
}

namespace ice {

using Duration = std::chrono::nanoseconds;

// The defaults of the agent's timings (RFC 8445 leaves them to the implementation).
namespace defaults {
inline constexpr Duration kDisconnectedTimeout = std::chrono::seconds(5);
inline constexpr Duration kFailedTimeout = std::chrono::seconds(25);
inline constexpr Duration kKeepaliveInterval = std::chrono::seconds(2);
inline constexpr Duration kCheckInterval = std::chrono::milliseconds(200);
inline constexpr uint16_t kMaxBindingRequests = 7;
inline constexpr Duration kHostAcceptanceMinWait = Duration::zero();
inline constexpr Duration kSrflxAcceptanceMinWait = std::chrono::milliseconds(500);
inline constexpr Duration kPrflxAcceptanceMinWait = std::chrono::seconds(1);
inline constexpr Duration kRelayAcceptanceMinWait = std::chrono::seconds(2);
// A sent check is matched with its response only this long (RFC 8445 §14.3 leaves it open).
inline constexpr Duration kMaxBindingRequestTimeout = std::chrono::seconds(4);
// RFC 8445 §6.1.2.5: the checklist is limited, 100 pairs unless configured otherwise.
inline constexpr uint32_t kMaxChecklistPairs = 100;
// Remote candidates one agent keeps; a real peer offers a few dozen at most.
inline constexpr uint32_t kMaxRemoteCandidates = 1000;
// Remote ".local" names: first question at once, the next after 1 s, each wait twice the one
// before up to 16 s, and at most 16 names being asked for at once.
inline constexpr Duration kMulticastDnsQueryInterval = std::chrono::seconds(1);
inline constexpr Duration kMulticastDnsQueryIntervalMax = std::chrono::seconds(16);
inline constexpr uint32_t kMaxPendingMulticastDnsNames = 16;
}  // namespace defaults

// How long gathering waits on servers; tests shorten them.
struct GatherTimings {
  // A STUN server's answer to the one Binding request of a server-reflexive task.
  Duration stun_response = std::chrono::seconds(5);
  // The TCP connection to a TURN server whose URL asks for transport tcp.
  Duration turn_tcp_connect = std::chrono::seconds(5);
  // The TURN clients' own timings; null: their defaults.
  std::shared_ptr<const turn::Timings> turn;
};

struct UdpNetwork {
  uint16_t port_min = 0;  // 0 and 0: any port
  uint16_t port_max = 0;
};

using InterfaceFilterFn = std::function<bool(const std::string& interface_name)>;
using IpFilterFn = std::function<bool(const net::IpAddr& ip)>;

struct AgentConfig {
  std::vector<Url> urls;
  UdpNetwork udp_network;
  std::string local_ufrag;  // empty: 16 random letters
  std::string local_pwd;    // empty: 32 random letters
  MulticastDnsMode multicast_dns_mode = MulticastDnsMode::Disabled;
  std::string multicast_dns_host_name;  // empty: a random "<uuid>.local"
  std::string multicast_dns_dest_addr;  // empty: "0.0.0.0:5353"
  std::optional<Duration> multicast_dns_query_interval;      // 1 s: the first wait between questions
  std::optional<Duration> multicast_dns_query_interval_max;  // 16 s: the doubling waits stop here
  // Distinct remote ".local" names being resolved at once; a candidate with yet another name is
  // dropped. At least 1.
  std::optional<uint32_t> max_pending_multicast_dns_names;  // 16
  std::optional<Duration> disconnected_timeout;  // 5 s; 0 turns the rule off
  std::optional<Duration> failed_timeout;        // 25 s; 0 turns the rule off
  std::optional<Duration> keepalive_interval;    // 2 s; 0: no keepalives
  std::vector<NetworkType> network_types;        // used as given (the stack fills udp4, udp6)
  std::vector<CandidateType> candidate_types;    // empty: host, srflx, relay
  Duration check_interval = Duration::zero();    // 0: 200 ms
  std::optional<uint16_t> max_binding_requests;  // 7
  // Pairs the checklist holds at most; beyond it the lowest-priority pairs go. At least 1.
  std::optional<uint32_t> max_checklist_pairs;  // 100
  // Remote candidates kept at most (each new one is compared with every stored one); later ones
  // are dropped with a log line. At least 1.
  std::optional<uint32_t> max_remote_candidates;  // 1000
  bool is_controlling = false;
  bool lite = false;
  CandidateType nat_1to1_ip_candidate_type = CandidateType::Unspecified;  // Unspecified: host
  std::vector<std::string> nat_1to1_ips;
  std::optional<Duration> host_acceptance_min_wait;   // 0
  std::optional<Duration> srflx_acceptance_min_wait;  // 500 ms
  std::optional<Duration> prflx_acceptance_min_wait;  // 1 s
  std::optional<Duration> relay_acceptance_min_wait;  // 2 s
  // How long a sent check waits for its response; tests shorten it.
  std::optional<Duration> max_binding_request_timeout;  // 4 s
  GatherTimings gather_timings;
  std::shared_ptr<net::Net> net;  // null: the real network
  std::shared_ptr<InterfaceFilterFn> interface_filter;  // false excludes the interface
  std::shared_ptr<IpFilterFn> ip_filter;                // false excludes the address
  bool include_loopback = false;

  // The 1:1 NAT mapper for this configuration, checked against the mDNS mode and the resolved
  // candidate types; none when no address is configured.
  Result<std::optional<ExternalIpMapper>> init_ext_ip_mapping(MulticastDnsMode mode,
                                                              const std::vector<CandidateType>& candidate_types) const;
};

namespace agent_config {
// host, srflx, relay
std::vector<CandidateType> default_candidate_types();
}  // namespace agent_config

}  // namespace ice
