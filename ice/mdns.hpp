#pragma once
// The agent's use of mDNS (RFC 6762): the mode, the random local host name, and opening the
// connection that resolves remote ".local" candidates and answers for the local name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ice/error.hpp"
#include "net/conn.hpp"
#include "net/mdns.hpp"

namespace ice {

enum class MulticastDnsMode : uint8_t {
  Disabled = 0,        // no connection; remote ".local" candidates are dropped
  QueryOnly = 1,       // remote ".local" names are resolved; local candidates carry their IP
  QueryAndGather = 2,  // as QueryOnly, and local host candidates carry the agent's mDNS name
};

using MdnsConnPtr = std::shared_ptr<net::MdnsConn>;

namespace mdns {

inline constexpr const char* kDefaultDestAddr = "0.0.0.0:5353";

// No connection for Disabled; otherwise a connection in server mode on `dest_addr` (empty:
// 0.0.0.0:5353) answering for `host_name` in QueryAndGather mode, for no name in QueryOnly mode.
// A bad address fails with ParseIp ("parse addr: ..."), an open failure with Mdns.
net::Task<Result<std::optional<MdnsConnPtr>>> create_multicast_dns(MulticastDnsMode mode, std::string host_name,
                                                                 std::string dest_addr,
                                                                 net::MdnsTimings timings = {});
// "<uuid v4>.local": 42 characters with exactly one '.'.
std::string generate_multicast_dns_name();

}  // namespace mdns
}  // namespace ice
