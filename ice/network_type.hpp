#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ice/error.hpp"
#include "net/addr.hpp"

namespace ice {

enum class NetworkType : uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };

// "unspecified", "udp4", "udp6", "tcp4", "tcp6"
std::string to_string(NetworkType t);
// The transport text of the candidate line: "udp", "tcp", or "Unspecified".
std::string network_short(NetworkType t);
bool is_tcp(NetworkType t);
bool is_udp(NetworkType t);
// A stored byte: 5 and above read as Unspecified.
NetworkType network_type_from_u8(uint8_t v);

// The network type of a candidate from its network text ("udp", "UDP4", "tcp" ...) and its IP:
// only the first three letters count (case-insensitive), the family comes from the IP.
// Anything but a "udp" or "tcp" prefix: ErrDetermineNetworkType.
Result<NetworkType> determine_network_type(std::string_view network, const net::IpAddr& ip);

}  // namespace ice
