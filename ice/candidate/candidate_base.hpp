#pragma once
// CandidateBase, the one implementation of Candidate, and the candidate-line reader.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ice/candidate/candidate.hpp"

namespace turn {
class Client;
}

namespace ice {

// What the four kinds of candidate share at construction.
struct CandidateBaseConfig {
  std::string candidate_id;  // empty = generate "candidate:" + 32 random characters
  std::string network;       // "udp", "udp4", "tcp" ...
  std::string address;       // IP literal, or a ".local" name for an mDNS host candidate
  uint16_t port = 0;
  uint16_t component = 0;
  uint32_t priority = 0;     // 0 = compute
  std::string foundation;    // empty = compute
  std::shared_ptr<net::Conn> conn = nullptr;  // the socket of a local candidate; null for a remote one
};

struct CandidateHostConfig;
struct CandidateServerReflexiveConfig;
struct CandidatePeerReflexiveConfig;
struct CandidateRelayConfig;

class CandidateBase final : public Candidate {
 public:
  // The empty candidate; the constructors start from it.
  CandidateBase() = default;
  CandidateBase(const CandidateBase&) = delete;
  CandidateBase& operator=(const CandidateBase&) = delete;

  std::string to_string() const override;
  std::string foundation() const override;
  std::string id() const override { return id_; }
  uint16_t component() const override { return component_.load(); }
  void set_component(uint16_t component) override { component_.store(component); }
  SystemTime last_received() const override;
  SystemTime last_sent() const override;
  NetworkType network_type() const override { return network_type_from_u8(network_type_.load()); }
  std::string address() const override { return address_; }
  uint16_t port() const override { return port_; }
  uint32_t priority() const override;
  std::optional<CandidateRelatedAddress> related_address() const override { return related_address_; }
  CandidateType candidate_type() const override { return candidate_type_; }
  TcpType tcp_type() const override { return tcp_type_; }
  std::string marshal() const override;
  net::SocketAddr addr() const override;
  void seen(bool outbound) override;
  net::Task<Result<void>> close() override;
  net::Task<Result<size_t>> write_to(std::span<const uint8_t> raw, const Candidate& dst) override;
  bool equal(const Candidate& other) const override;
  Result<void> set_ip(const net::IpAddr& ip) override;
  std::shared_ptr<net::Conn> get_conn() const override { return conn_; }
  std::shared_ptr<ClosedSignalSlot> get_closed_ch() const override { return closed_ch_; }

  // The network text a host candidate was built with; empty for the other kinds.
  const std::string& network() const { return network_; }
  // The TURN client that owns a relay candidate's allocation; null otherwise.
  const std::shared_ptr<turn::Client>& relay_client() const { return relay_client_; }

 private:
  friend struct CandidateHostConfig;
  friend struct CandidateServerReflexiveConfig;
  friend struct CandidatePeerReflexiveConfig;
  friend struct CandidateRelayConfig;

  // The server-reflexive, peer-reflexive and relay constructors differ only in the type.
  static Result<std::shared_ptr<CandidateBase>> new_reflexive(CandidateType type, CandidateBaseConfig base,
                                                              std::string rel_addr, uint16_t rel_port);

  std::string id_;
  std::atomic<uint8_t> network_type_{uint8_t(NetworkType::Unspecified)};
  CandidateType candidate_type_ = CandidateType::Unspecified;
  std::atomic<uint16_t> component_{0};
  std::string address_;
  uint16_t port_ = 0;
  std::optional<CandidateRelatedAddress> related_address_;
  TcpType tcp_type_ = TcpType::Unspecified;
  mutable std::mutex resolved_mu_;
  net::SocketAddr resolved_addr_;  // 0.0.0.0:0 until an IP is known
  std::atomic<uint64_t> last_sent_{0};      // ns since the UNIX epoch; 0 = never
  std::atomic<uint64_t> last_received_{0};  // same
  std::shared_ptr<ClosedSignalSlot> closed_ch_ = std::make_shared<ClosedSignalSlot>();
  std::string foundation_override_;
  uint32_t priority_override_ = 0;
  std::string network_;
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<turn::Client> relay_client_;
};

namespace candidate_base {

// CRC-32C (Castagnoli, RFC 3720): the foundation's checksum.
uint32_t crc32c(std::string_view bytes);

// Reads an SDP candidate-attribute value (without "candidate:"), RFC 8839 §5.1:
// "<foundation> <component> <transport> <priority> <address> <port> typ <type>
//  [raddr <addr> rport <port> | tcptype <type>] ..."
Result<std::shared_ptr<CandidateBase>> unmarshal_candidate(std::string_view raw);

// A decimal number as the candidate line writes it: an optional "+", then digits only.
Result<uint16_t> parse_u16(std::string_view text);
Result<uint32_t> parse_u32(std::string_view text);

}  // namespace candidate_base
}  // namespace ice
