#pragma once
// Running agents in tests: one single-threaded io_context per test, agents on a virtual network
// or on loopback.
#include <boost/asio/io_context.hpp>

#include "ice/agent/agent.hpp"
#include "net/virtual_net.hpp"
#include "tools/testkit/run.hpp"

namespace ice_test {

namespace asio = boost::asio;

using testkit::run;

// A virtual host with one address on its own router.
inline std::shared_ptr<net::Net> virtual_host(const char* ip = "10.0.0.1") {
  auto router = net::VirtualRouter::create();
  return net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {*net::IpAddr::parse(ip)}}});
}

inline ice::AgentConfig basic_config(std::shared_ptr<net::Net> n) {
  ice::AgentConfig c;
  c.net = std::move(n);
  c.network_types = {ice::NetworkType::Udp4};
  c.candidate_types = {ice::CandidateType::Host};
  return c;
}

}  // namespace ice_test
