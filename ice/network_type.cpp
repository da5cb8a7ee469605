#include "ice/network_type.hpp"

namespace ice {

std::string to_string(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4: return "udp4";
    case NetworkType::Udp6: return "udp6";
    case NetworkType::Tcp4: return "tcp4";
    case NetworkType::Tcp6: return "tcp6";
    case NetworkType::Unspecified: break;
  }
  return "unspecified";
}

std::string network_short(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
    case NetworkType::Udp6: return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6: return "tcp";
    case NetworkType::Unspecified: break;
  }
  return "Unspecified";
}

bool is_tcp(NetworkType t) { return t == NetworkType::Tcp4 || t == NetworkType::Tcp6; }
bool is_udp(NetworkType t) { return t == NetworkType::Udp4 || t == NetworkType::Udp6; }

NetworkType network_type_from_u8(uint8_t v) {
  return v <= uint8_t(NetworkType::Tcp6) ? NetworkType(v) : NetworkType::Unspecified;
}

Result<NetworkType> determine_network_type(std::string_view network, const net::IpAddr& ip) {
  if (network.size() < 3) return rt::fail(Error::ErrDetermineNetworkType);
  std::string prefix;
  for (char c : network.substr(0, 3)) prefix += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (prefix == "udp") return ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
  if (prefix == "tcp") return ip.is_v4() ? NetworkType::Tcp4 : NetworkType::Tcp6;
  return rt::fail(Error::ErrDetermineNetworkType);
}

}  // namespace ice
