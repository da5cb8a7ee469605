#include "net/virtual_net.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "net/packet_queue.hpp"

namespace net {
namespace {

constexpr size_t kSocketQueueBytes = 1'000'000;
constexpr uint16_t kFirstEphemeralPort = 49152;

class RouterImpl;
class VSocket;

struct NetCore {
  std::weak_ptr<RouterImpl> router;
  std::vector<Interface> interfaces;
  std::mutex mu;
  std::map<SocketAddr, std::weak_ptr<VSocket>> sockets;  // by bound address

  bool owns(const IpAddr& ip) const {
    for (const auto& i : interfaces)
      if (std::find(i.addrs.begin(), i.addrs.end(), ip) != i.addrs.end()) return true;
    return false;
  }

  std::optional<IpAddr> first_addr(IpAddr::Family f) const {
    for (const auto& i : interfaces) {
      if (i.loopback) continue;
      for (const auto& a : i.addrs)
        if (a.family() == f) return a;
    }
    return std::nullopt;
  }

  // Under mu: a live socket of the same family and port whose address overlaps `a`.
  bool taken(const SocketAddr& a) const {
    for (const auto& [addr, weak] : sockets) {
      if (addr.port != a.port || addr.ip.family() != a.ip.family() || weak.expired()) continue;
      if (addr.ip == a.ip || addr.ip.is_unspecified() || a.ip.is_unspecified()) return true;
    }
    return false;
  }

  std::shared_ptr<VSocket> find(const SocketAddr& dst) {
    std::lock_guard lk(mu);
    if (auto it = sockets.find(dst); it != sockets.end())
      if (auto s = it->second.lock()) return s;
    if (auto it = sockets.find(SocketAddr(IpAddr::unspecified(dst.ip.family()), dst.port)); it != sockets.end())
      return it->second.lock();
    return nullptr;
  }

  void unbind(const SocketAddr& a, const VSocket* s);
};

class RouterImpl final : public VirtualRouter, public std::enable_shared_from_this<RouterImpl> {
 public:
  void add_nat(IpAddr internal, IpAddr external) override {
    std::lock_guard lk(mu_);
    nat_out_[internal] = external;
    nat_in_[external] = internal;
  }

  void set_loss(double rate, uint64_t seed) override {
    std::lock_guard lk(mu_);
    loss_ = rate;
    rng_.seed(seed);
  }

  void add_host(std::string name, std::vector<IpAddr> addrs) override {
    std::lock_guard lk(mu_);
    hosts_[std::move(name)] = std::move(addrs);
  }

  Counters counters() const override {
    return {delivered_.load(), lost_.load(), unreachable_.load()};
  }

  void attach(const std::shared_ptr<NetCore>& net) {
    std::lock_guard lk(mu_);
    for (const auto& i : net->interfaces) {
      if (i.loopback) continue;
      for (const auto& a : i.addrs)
        if (auto it = owners_.find(a); it != owners_.end() && !it->second.expired())
          throw std::invalid_argument("virtual network: address already in use: " + a.to_string());
    }
    for (const auto& i : net->interfaces)
      if (!i.loopback)
        for (const auto& a : i.addrs) owners_[a] = net;
  }

  std::optional<std::vector<IpAddr>> lookup(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(name);
    if (it == hosts_.end()) return std::nullopt;
    return it->second;
  }

  void deliver(const std::shared_ptr<NetCore>& from, SocketAddr src, SocketAddr dst, std::span<const uint8_t> data);

 private:
  mutable std::mutex mu_;
  std::map<IpAddr, std::weak_ptr<NetCore>> owners_;
  std::map<IpAddr, IpAddr> nat_out_, nat_in_;
  std::map<std::string, std::vector<IpAddr>> hosts_;
  double loss_ = 0;
  std::mt19937_64 rng_{1};
  std::atomic<uint64_t> delivered_{0}, lost_{0}, unreachable_{0};
};

class VSocket final : public Conn {
 public:
  VSocket(std::shared_ptr<NetCore> net, SocketAddr local) : net_(std::move(net)), local_(local), queue_(kSocketQueueBytes) {}
  ~VSocket() override { shut(); }

  PacketQueue& queue() { return queue_; }

  Task<Result<void>> connect(SocketAddr peer) override {
    if (closed_) co_return rt::fail(Error::closed_conn());
    peer_ = peer;
    co_return net::ok();
  }

  Task<Result<size_t>> recv(std::span<uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return r.failure();
    co_return r->n;
  }

  Task<Result<Received>> recv_from(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return rt::fail(Error::closed_conn());
      auto r = co_await queue_.read_from(buf, /*truncate=*/true);
      if (!r) {
        if (r.error() == kBufferClosed) co_return rt::fail(Error::closed_conn());
        co_return rt::fail(Error::io(IoKind::Canceled, r.error()));
      }
      if (peer_ && r->from != *peer_) continue;  // a connected socket hears only its peer
      co_return *r;
    }
  }

  Task<Result<size_t>> send(std::span<const uint8_t> data) override {
    if (!peer_) co_return rt::fail(Error::not_connected());
    co_return co_await send_to(data, *peer_);
  }

  Task<Result<size_t>> send_to(std::span<const uint8_t> data, SocketAddr to) override {
    if (closed_) co_return rt::fail(Error::closed_conn());
    if (to.ip.family() != local_.ip.family())
      co_return rt::fail(Error::io(IoKind::InvalidInput, "address family mismatch: " + to.to_string()));
    if (data.size() > kMaxPacketSize) co_return rt::fail(Error::from_errno(EMSGSIZE));
    IpAddr src = local_.ip;
    if (src.is_unspecified()) {
      if (to.ip.is_loopback()) {
        src = IpAddr::loopback(src.family());
      } else if (auto a = net_->first_addr(src.family())) {
        src = *a;
      } else {
        co_return rt::fail(Error::from_errno(ENETUNREACH));
      }
    }
    if (auto router = net_->router.lock()) router->deliver(net_, SocketAddr(src, local_.port), to, data);
    co_return data.size();
  }

  Result<SocketAddr> local_addr() const override {
    if (closed_) return rt::fail(Error::closed_conn());
    return local_;
  }

  std::optional<SocketAddr> remote_addr() const override { return peer_; }

  Task<Result<void>> close() override {
    shut();
    co_return net::ok();
  }

 private:
  void shut() {
    if (closed_.exchange(true)) return;
    net_->unbind(local_, this);
    queue_.close();
    queue_.clear();
  }

  std::shared_ptr<NetCore> net_;
  SocketAddr local_;
  std::optional<SocketAddr> peer_;
  std::atomic<bool> closed_{false};
  PacketQueue queue_;
};

void NetCore::unbind(const SocketAddr& a, const VSocket* s) {
  std::lock_guard lk(mu);
  auto it = sockets.find(a);
  if (it == sockets.end()) return;
  auto held = it->second.lock();
  if (!held || held.get() == s) sockets.erase(it);
}

void RouterImpl::deliver(const std::shared_ptr<NetCore>& from, SocketAddr src, SocketAddr dst,
                         std::span<const uint8_t> data) {
  std::shared_ptr<NetCore> target;
  {
    std::lock_guard lk(mu_);
    if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
      ++lost_;
      return;
    }
    if (dst.ip.is_loopback()) {
      target = from;
    } else {
      if (auto it = nat_in_.find(dst.ip); it != nat_in_.end()) dst.ip = it->second;
      if (auto it = nat_out_.find(src.ip); it != nat_out_.end()) src.ip = it->second;
      if (auto it = owners_.find(dst.ip); it != owners_.end()) target = it->second.lock();
    }
  }
  auto sock = target ? target->find(dst) : nullptr;
  if (!sock || !sock->queue().write_from(data, src)) {
    ++unreachable_;
    return;
  }
  ++delivered_;
}

class VirtualNetImpl final : public Net {
 public:
  explicit VirtualNetImpl(std::shared_ptr<NetCore> core) : core_(std::move(core)) {}

  bool is_virtual() const override { return true; }

  Task<Result<std::vector<Interface>>> interfaces() override { co_return core_->interfaces; }

  Task<Result<std::shared_ptr<Conn>>> bind_udp(SocketAddr local) override {
    local.scope_id = 0;
    const auto& ip = local.ip;
    if (!ip.is_unspecified() && !core_->owns(ip)) co_return rt::fail(Error::from_errno(EADDRNOTAVAIL));
    std::lock_guard lk(core_->mu);
    if (local.port == 0) {
      uint32_t p = kFirstEphemeralPort;
      for (; p <= 65535; ++p)
        if (!core_->taken(SocketAddr(ip, static_cast<uint16_t>(p)))) break;
      if (p > 65535) co_return rt::fail(Error::from_errno(EADDRINUSE));
      local.port = static_cast<uint16_t>(p);
    } else if (core_->taken(local)) {
      co_return rt::fail(Error::from_errno(EADDRINUSE));
    }
    auto sock = std::make_shared<VSocket>(core_, local);
    core_->sockets[local] = sock;
    std::shared_ptr<Conn> conn = sock;
    co_return conn;
  }

  Task<Result<std::vector<SocketAddr>>> resolve(std::string host_port) override {
    auto hp = split_host_port(host_port);
    if (!hp) co_return rt::fail(Error::io(IoKind::InvalidInput, "invalid host and port: " + host_port));
    if (auto ip = IpAddr::parse(hp->host)) co_return std::vector<SocketAddr>{SocketAddr(*ip, hp->port)};
    auto router = core_->router.lock();
    auto addrs = router ? router->lookup(hp->host) : std::nullopt;
    if (!addrs || addrs->empty()) co_return rt::fail(Error::io(IoKind::NotFound, "no such host: " + hp->host));
    std::vector<SocketAddr> out;
    for (const auto& a : *addrs) out.emplace_back(a, hp->port);
    co_return out;
  }

  Task<Result<TcpStream>> connect_tcp(SocketAddr, std::chrono::milliseconds) override {
    co_return rt::fail(Error::io(IoKind::Unsupported, "TCP is not supported on the virtual network"));
  }

 private:
  std::shared_ptr<NetCore> core_;
};

}  // namespace

std::shared_ptr<VirtualRouter> VirtualRouter::create() { return std::make_shared<RouterImpl>(); }

std::shared_ptr<Net> make_virtual_net(std::shared_ptr<VirtualRouter> router, std::vector<Interface> interfaces) {
  auto core = std::make_shared<NetCore>();
  auto impl = std::dynamic_pointer_cast<RouterImpl>(router);
  if (!impl) throw std::invalid_argument("virtual network: unknown router");
  core->router = impl;
  Interface lo;
  lo.name = "lo";
  lo.loopback = true;
  lo.multicast = false;
  lo.addrs = {IpAddr::loopback(IpAddr::Family::V4), IpAddr::loopback(IpAddr::Family::V6)};
  core->interfaces.push_back(lo);
  for (auto& i : interfaces) {
    i.loopback = false;
    i.up = true;
    i.multicast = true;
    core->interfaces.push_back(std::move(i));
  }
  for (size_t k = 0; k < core->interfaces.size(); ++k) core->interfaces[k].index = static_cast<uint32_t>(k + 1);
  impl->attach(core);
  return std::make_shared<VirtualNetImpl>(std::move(core));
}

}  // namespace net
