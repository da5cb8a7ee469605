#include "net/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace net {

Result<std::vector<Interface>> system_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return rt::fail(Error::from_errno(errno));
  std::vector<Interface> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name) continue;
    std::optional<IpAddr> ip;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      ip = IpAddr::v4(b);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      ip = IpAddr::v6(b);
    } else {
      continue;
    }
    auto found = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      Interface i;
      i.name = it->ifa_name;
      i.index = if_nametoindex(it->ifa_name);
      i.up = (it->ifa_flags & IFF_UP) != 0;
      i.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      i.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(i));
      found = out.end() - 1;
    }
    if (std::find(found->addrs.begin(), found->addrs.end(), *ip) == found->addrs.end()) found->addrs.push_back(*ip);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace net
