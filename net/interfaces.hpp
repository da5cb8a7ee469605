#pragma once
// The machine's network interfaces (getifaddrs), as the real network reports them.
#include <cstdint>
#include <string>
#include <vector>

#include "net/addr.hpp"
#include "net/error.hpp"

namespace net {

struct Interface {
  std::string name;
  uint32_t index = 0;  // if_nametoindex; 0 on the virtual network
  bool up = true;
  bool loopback = false;
  bool multicast = false;
  std::vector<IpAddr> addrs;  // IPv4 and IPv6, in the order the system lists them

  friend bool operator==(const Interface&, const Interface&) = default;
};

// Every interface that has at least one IP address, in the order getifaddrs lists them.
Result<std::vector<Interface>> system_interfaces();

}  // namespace net
