#include "ice/candidate/candidate_base.hpp"

#include <boost/crc.hpp>

#include <limits>

#include "ice/candidate/candidate_host.hpp"
#include "ice/candidate/candidate_peer_reflexive.hpp"
#include "ice/candidate/candidate_relay.hpp"
#include "ice/log.hpp"
#include "ice/candidate/candidate_server_reflexive.hpp"
#include "ice/rand.hpp"
#include "ice/text.hpp"
#include "stun/turn_client.hpp"

namespace ice {
namespace {

uint64_t now_unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

SystemTime from_unix_nanos(uint64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}

// RFC 6544 §4.2 direction preferences for TCP candidates.
uint32_t direction_preference(CandidateType type, TcpType tcp) {
  const bool host_like = type == CandidateType::Host || type == CandidateType::Relay;
  switch (tcp) {
    case TcpType::Active: return host_like ? 6 : 4;
    case TcpType::Passive: return host_like ? 4 : 2;
    case TcpType::SimultaneousOpen: return host_like ? 2 : 6;
    case TcpType::Unspecified: break;
  }
  return 0;
}

template <class T>
Result<T> parse_decimal(std::string_view text) {
  if (text.empty()) return rt::fail(Error(ParseIntError{ParseIntError::Kind::Empty}));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return rt::fail(Error(ParseIntError{ParseIntError::Kind::InvalidDigit}));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return rt::fail(Error(ParseIntError{ParseIntError::Kind::InvalidDigit}));
    v = v * 10 + uint64_t(c - '0');
    if (v > std::numeric_limits<T>::max()) return rt::fail(Error(ParseIntError{ParseIntError::Kind::PosOverflow}));
  }
  return T(v);
}

}  // namespace

// ---- Candidate operations ----

std::string CandidateBase::to_string() const {
  std::string out = ice::to_string(network_type()) + " " + ice::to_string(candidate_type_) + " " + address_ + ":" +
                    std::to_string(port_);
  if (related_address_) out += related_address_->to_string();
  return out;
}

std::string CandidateBase::foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  // Computed on every call: set_ip may change the network type.
  std::string buf = ice::to_string(candidate_type_) + address_ + ice::to_string(network_type());
  return std::to_string(candidate_base::crc32c(buf));
}

SystemTime CandidateBase::last_received() const { return from_unix_nanos(last_received_.load()); }
SystemTime CandidateBase::last_sent() const { return from_unix_nanos(last_sent_.load()); }

// RFC 8445 §5.1.2.1, with the TCP local preference of RFC 6544 §4.2.
uint32_t CandidateBase::priority() const {
  if (priority_override_ != 0) return priority_override_;
  uint32_t local_pref = 65535;
  if (is_tcp(network_type())) {
    local_pref = candidate_type_ == CandidateType::Unspecified
                     ? 8191
                     : direction_preference(candidate_type_, tcp_type_) * 8192 + 8191;
  }
  // Modulo 2^32: a component of 0 carries into the local preference.
  return uint32_t(candidate_type_preference(candidate_type_)) * (1u << 24) + local_pref * (1u << 8) + 256u -
         uint32_t(component());
}

std::string CandidateBase::marshal() const {
  std::string out = foundation() + " " + std::to_string(component()) + " " + network_short(network_type()) + " " +
                    std::to_string(priority()) + " " + address_ + " " + std::to_string(port_) + " typ " +
                    ice::to_string(candidate_type_);
  if (tcp_type_ != TcpType::Unspecified) out += " tcptype " + ice::to_string(tcp_type_);
  if (related_address_)
    out += " raddr " + related_address_->address + " rport " + std::to_string(related_address_->port);
  return out;
}

net::SocketAddr CandidateBase::addr() const {
  std::lock_guard lock(resolved_mu_);
  return resolved_addr_;
}

void CandidateBase::seen(bool outbound) {
  (outbound ? last_sent_ : last_received_).store(now_unix_nanos());
}

net::Task<Result<void>> CandidateBase::close() {
  // Releasing the sender tells the receive loop that the candidate is closed.
  const bool was_armed = closed_ch_->take();
  // Errors of the socket's and the TURN client's close change nothing for the caller.
  if (conn_) (void)co_await conn_->close();
  if (relay_client_) (void)co_await relay_client_->close();
  if (!was_armed) co_return rt::fail(Error::ErrClosed);
  co_return Result<void>{};
}

net::Task<Result<size_t>> CandidateBase::write_to(std::span<const uint8_t> raw, const Candidate& dst) {
  size_t n = 0;
  if (conn_) {
    auto to = dst.addr();
    auto sent = co_await conn_->send_to(raw, to);
    if (!sent) co_return rt::fail(Error(sent.error()));
    n = *sent;
  }
  seen(true);
  co_return n;
}

bool CandidateBase::equal(const Candidate& other) const {
  return network_type() == other.network_type() && candidate_type_ == other.candidate_type() &&
         address_ == other.address() && port_ == other.port() && tcp_type_ == other.tcp_type() &&
         related_address_ == other.related_address();
}

Result<void> CandidateBase::set_ip(const net::IpAddr& ip) {
  auto nt = determine_network_type(network_, ip);
  if (!nt) return nt.failure();
  // The type first, then the address: a reader may briefly see the new type with the old address.
  network_type_.store(uint8_t(*nt));
  std::lock_guard lock(resolved_mu_);
  resolved_addr_ = net::SocketAddr(ip, port_);
  return {};
}

// ---- Constructors ----

Result<std::shared_ptr<CandidateBase>> CandidateBase::new_reflexive(CandidateType type, CandidateBaseConfig b,
                                                                    std::string rel_addr, uint16_t rel_port) {
  auto ip = net::IpAddr::parse(b.address);
  if (!ip) return rt::fail(Error::ErrAddressParseFailed);
  auto nt = determine_network_type(b.network, *ip);
  if (!nt) return nt.failure();

  auto c = std::make_shared<CandidateBase>();
  c->id_ = b.candidate_id.empty() ? rand::generate_cand_id() : std::move(b.candidate_id);
  c->candidate_type_ = type;
  c->network_type_.store(uint8_t(*nt));
  c->address_ = std::move(b.address);
  c->port_ = b.port;
  c->component_.store(b.component);
  c->foundation_override_ = std::move(b.foundation);
  c->priority_override_ = b.priority;
  c->resolved_addr_ = net::SocketAddr(*ip, b.port);
  c->conn_ = std::move(b.conn);
  c->related_address_ = CandidateRelatedAddress{std::move(rel_addr), rel_port};
  return c;
}

// ---- The candidate line ----

namespace candidate_base {

uint32_t crc32c(std::string_view bytes) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

Result<uint16_t> parse_u16(std::string_view text) { return parse_decimal<uint16_t>(text); }
Result<uint32_t> parse_u32(std::string_view text) { return parse_decimal<uint32_t>(text); }

Result<std::shared_ptr<CandidateBase>> unmarshal_candidate(std::string_view raw) {
  auto split = text::split_white_space(raw);
  if (split.size() < 8)
    return rt::fail(Error::other(log::fmt("{} ({})", error_kind_name(Error::ErrAttributeTooShortIceCandidate),
                                          split.size())));

  std::string foundation(split[0]);
  auto component = parse_u16(split[1]);
  if (!component) return component.failure();
  std::string network(split[2]);
  auto priority = parse_u32(split[3]);
  if (!priority) return priority.failure();
  std::string address(split[4]);
  auto port = parse_u16(split[5]);
  if (!port) return port.failure();
  // split[6] is "typ"; it is not looked at.
  std::string_view typ = split[7];

  std::string rel_addr;
  uint16_t rel_port = 0;
  TcpType tcp_type = TcpType::Unspecified;
  if (split.size() > 8) {
    if (split[8] == "raddr") {
      if (split.size() < 12)
        return rt::fail(
            Error::other(log::fmt("{}: incorrect length", error_kind_name(Error::ErrParseRelatedAddr))));
      rel_addr = std::string(split[9]);
      // split[10] is "rport"; it is not looked at.
      auto rp = parse_u16(split[11]);
      if (!rp) return rp.failure();
      rel_port = *rp;
    } else if (split[8] == "tcptype") {
      if (split.size() < 10)
        return rt::fail(Error::other(log::fmt("{}: incorrect length", error_kind_name(Error::ErrParseType))));
      tcp_type = tcp_type_from_str(split[9]);
    }
  }

  CandidateBaseConfig base{
      .candidate_id = {},
      .network = std::move(network),
      .address = std::move(address),
      .port = *port,
      .component = *component,
      .priority = *priority,
      .foundation = std::move(foundation),
      .conn = nullptr,
  };
  if (typ == "host") return CandidateHostConfig{std::move(base), tcp_type}.new_candidate_host();
  if (typ == "srflx")
    return CandidateServerReflexiveConfig{std::move(base), std::move(rel_addr), rel_port}
        .new_candidate_server_reflexive();
  if (typ == "prflx")
    return CandidatePeerReflexiveConfig{std::move(base), std::move(rel_addr), rel_port}.new_candidate_peer_reflexive();
  if (typ == "relay")
    return CandidateRelayConfig{std::move(base), std::move(rel_addr), rel_port}.new_candidate_relay();
  return rt::fail(Error::other(log::fmt("{} ({})", error_kind_name(Error::ErrUnknownCandidateType), typ)));
}

}  // namespace candidate_base
}  // namespace ice
