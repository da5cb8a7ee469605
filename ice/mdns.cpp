#include "ice/mdns.hpp"

#include "ice/log.hpp"
#include "ice/rand.hpp"
#include "net/addr.hpp"

namespace ice::mdns {

std::string generate_multicast_dns_name() { return rand::generate_uuid_v4() + ".local"; }

net::Task<Result<std::optional<MdnsConnPtr>>> create_multicast_dns(MulticastDnsMode mode, std::string host_name,
                                                                  std::string dest_addr) {
  if (mode == MulticastDnsMode::Disabled) co_return std::optional<MdnsConnPtr>{};
  std::string text = dest_addr.empty() ? std::string(kDefaultDestAddr) : dest_addr;
  auto addr = net::SocketAddr::parse(text);
  if (!addr) co_return rt::fail(Error(AddrParseError{}));
  log::info(log::fmt("mDNS is using {} as dest_addr", addr->to_string()));
  (void)host_name;
  // The mDNS connection of the network layer is not available yet.
  co_return rt::fail(Error::wrap(ErrorKind::Mdns, "mDNS is not available", "\"mDNS is not available\""));
}

}  // namespace ice::mdns
