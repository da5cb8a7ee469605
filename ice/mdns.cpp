#include "ice/mdns.hpp"

#include "ice/log.hpp"
#include "ice/rand.hpp"
#include "net/addr.hpp"
#include "net/mdns.hpp"

namespace ice::mdns {

std::string generate_multicast_dns_name() { return rand::generate_uuid_v4() + ".local"; }

net::Task<Result<std::optional<MdnsConnPtr>>> create_multicast_dns(MulticastDnsMode mode, std::string host_name,
                                                                  std::string dest_addr, net::MdnsTimings timings) {
  if (mode == MulticastDnsMode::Disabled) co_return std::optional<MdnsConnPtr>{};
  std::vector<std::string> local_names;
  if (mode == MulticastDnsMode::QueryAndGather) local_names.push_back(host_name);
  std::string text = dest_addr.empty() ? std::string(kDefaultDestAddr) : dest_addr;
  auto addr = net::SocketAddr::parse(text);
  if (!addr) co_return rt::fail(Error(AddrParseError{}));
  log::info(log::fmt("mDNS is using {} as dest_addr", addr->to_string()));
  auto conn = co_await net::MdnsConn::server(*addr, std::move(local_names), timings);
  if (!conn) co_return rt::fail(Error::mdns(conn.error()));
  co_return std::optional<MdnsConnPtr>(std::move(*conn));
}

}  // namespace ice::mdns
