#pragma once
// Helpers of the agent: the interface addresses host candidates are gathered on, the socket
// opener of the gatherers, and the credential checks of inbound STUN.
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ice/agent/agent_config.hpp"
#include "ice/error.hpp"
#include "ice/network_type.hpp"
#include "net/addr.hpp"
#include "net/conn.hpp"

namespace net {
class Net;
}
namespace stun {
class Message;
}

namespace ice::util {

inline constexpr const char* kErrInvalidPortNumber = "invalid port number";

// The addresses of the interfaces that pass the filters: IPv4 when the network types hold udp4 or
// tcp4, IPv6 for udp6 or tcp6; loopback only when asked. An address seen on two interfaces
// counts once.
net::Task<std::unordered_set<net::IpAddr>> local_interfaces(std::shared_ptr<net::Net> n,
                                                            std::shared_ptr<InterfaceFilterFn> interface_filter,
                                                            std::shared_ptr<IpFilterFn> ip_filter,
                                                            std::vector<NetworkType> network_types,
                                                            bool include_loopback);

// A UDP socket on `laddr`. With a port in `laddr`, or both bounds 0, exactly that address;
// otherwise the first free port of [port_min or 1, port_max or 65535], starting at a random port
// and wrapping around. "invalid port number" for an empty range or when every port is taken.
// Note the order: maximum before minimum.
net::Task<Result<std::shared_ptr<net::Conn>>> listen_udp_in_port_range(std::shared_ptr<net::Net> n, uint16_t port_max,
                                                                        uint16_t port_min, net::SocketAddr laddr);

// USERNAME must equal `expected_username` byte for byte.
Result<void> assert_inbound_username(const stun::Message& m, std::string_view expected_username);
// MESSAGE-INTEGRITY keyed with `key` as it is (short-term credential).
Result<void> assert_inbound_message_integrity(const stun::Message& m, std::string_view key);

}  // namespace ice::util
