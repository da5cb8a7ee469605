#pragma once
// An in-process network for deterministic tests. A `VirtualRouter` is the wire between any number
// of `VirtualNet`s (one per simulated host): it carries UDP datagrams between their sockets, can
// translate addresses through 1:1 NAT entries, drop a share of the datagrams, and answer name
// look-ups from a static table. There is no TCP: `connect_tcp` fails with kind Unsupported.
//
// Each VirtualNet has the interfaces it is given plus "lo" (127.0.0.1 and ::1). A datagram to a
// loopback address stays inside the sending net; any other destination is looked up by the router
// among the addresses of all nets (after NAT), then among the destination net's sockets bound on
// that address or on the wildcard of its family. A socket bound on the wildcard sends from the
// net's first non-loopback address of the family (from the loopback address towards loopback) and
// reports the wildcard as its local address. Undeliverable datagrams vanish, as UDP would. Each
// socket queues up to 1 MB of datagrams; more are dropped.
//
// Thread-safe: nets and sockets may be used from different executors; a receive resumes on its
// own executor. Ports: 0 picks the lowest free port from 49152 upwards, per net and family.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/net.hpp"

namespace net {

class VirtualRouter {
 public:
  static std::shared_ptr<VirtualRouter> create();
  virtual ~VirtualRouter() = default;

  // 1:1 NAT: a datagram sent from `internal` leaves with `external` as its source, and one sent to
  // `external` is delivered to `internal`.
  virtual void add_nat(IpAddr internal, IpAddr external) = 0;
  // Each datagram is dropped with probability `rate` (0 to 1), drawn from a generator seeded with
  // `seed`, so a run is repeatable.
  virtual void set_loss(double rate, uint64_t seed = 1) = 0;
  // Static resolver: `name` resolves to `addrs`, in this order.
  virtual void add_host(std::string name, std::vector<IpAddr> addrs) = 0;

  struct Counters {
    uint64_t delivered = 0;
    uint64_t lost = 0;         // dropped by the loss setting
    uint64_t unreachable = 0;  // no net or no socket for the destination, or its queue was full
  };
  virtual Counters counters() const = 0;
};

// `interfaces`: names and addresses (index, flags are filled in). An address already owned by
// another net of the router is a programming error (std::invalid_argument).
std::shared_ptr<Net> make_virtual_net(std::shared_ptr<VirtualRouter> router, std::vector<Interface> interfaces);

}  // namespace net
