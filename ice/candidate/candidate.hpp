#pragma once
// The candidate interface, the candidate kinds and the candidate pair of the checklist.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "ice/error.hpp"
#include "ice/network_type.hpp"
#include "ice/tcp_type.hpp"
#include "net/addr.hpp"
#include "net/conn.hpp"

namespace ice {

enum class CandidateType : uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };

// "Unknown candidate type", "host", "srflx", "prflx", "relay"
std::string to_string(CandidateType t);
// RFC 8445 §5.1.2.2 type preference: host 126, prflx 110, srflx 100, relay and unspecified 0.
uint16_t candidate_type_preference(CandidateType t);

// The base address of a reflexive or relayed candidate (raddr/rport).
struct CandidateRelatedAddress {
  std::string address;
  uint16_t port = 0;

  // " related 198.51.100.7:50123" (with the leading blank)
  std::string to_string() const;
  bool operator==(const CandidateRelatedAddress&) const = default;
};

// The sender of a candidate's closed signal sits here. The agent arms the slot with a fresh sender
// when it starts a local candidate's receive loop; `close` takes it out, and releasing the sender
// is what tells the receivers that the candidate is closed. The slot must hold the only owner of
// the sender.
class ClosedSignalSlot {
 public:
  // Stores the sender; a sender already there is released.
  void arm(std::shared_ptr<void> sender);
  // Releases the sender; false when there was none (never armed, or already taken).
  bool take();
  bool armed() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<void> sender_;
};

using SystemTime = std::chrono::system_clock::time_point;

// One ICE candidate, local or remote. CandidateBase is the implementation; candidates are shared
// (candidate tables, pairs, receive loops, the WebRTC stack) through std::shared_ptr<Candidate>.
class Candidate {
 public:
  virtual ~Candidate() = default;

  // "udp4 host 192.0.2.10:54321", followed by the related address's text when there is one.
  virtual std::string to_string() const = 0;
  virtual std::string foundation() const = 0;
  virtual std::string id() const = 0;
  virtual uint16_t component() const = 0;
  virtual void set_component(uint16_t component) = 0;
  virtual SystemTime last_received() const = 0;
  virtual SystemTime last_sent() const = 0;
  virtual NetworkType network_type() const = 0;
  virtual std::string address() const = 0;
  virtual uint16_t port() const = 0;
  virtual uint32_t priority() const = 0;
  virtual std::optional<CandidateRelatedAddress> related_address() const = 0;
  virtual CandidateType candidate_type() const = 0;
  virtual TcpType tcp_type() const = 0;
  // The SDP candidate-attribute text, without the leading "candidate:".
  virtual std::string marshal() const = 0;
  virtual net::SocketAddr addr() const = 0;
  // Fires the closed signal (ending the candidate's receive loop) and closes the socket and the
  // TURN client. ErrClosed when the signal was not armed (a remote candidate, or a second close);
  // the socket and the TURN client are closed all the same.
  virtual net::Task<Result<void>> close() = 0;
  // Records now as the last send (outbound) or the last receipt.
  virtual void seen(bool outbound) = 0;
  // Sends to the destination's socket address through this candidate's socket; without a socket
  // nothing is sent and the count is 0. A send error comes back as Util and leaves last_sent alone.
  virtual net::Task<Result<size_t>> write_to(std::span<const uint8_t> raw, const Candidate& dst) = 0;
  virtual bool equal(const Candidate& other) const = 0;
  // Re-derives the network type and the socket address from an IP (after an mDNS answer).
  virtual Result<void> set_ip(const net::IpAddr& ip) = 0;
  // The socket of a local candidate; null for a remote one.
  virtual std::shared_ptr<net::Conn> get_conn() const = 0;
  virtual std::shared_ptr<ClosedSignalSlot> get_closed_ch() const = 0;
};

enum class CandidatePairState : uint8_t { Unspecified = 0, Waiting = 1, InProgress = 2, Failed = 3, Succeeded = 4 };

// One entry of the checklist; always shared.
class CandidatePair {
 public:
  CandidatePair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote, bool controlling)
      : local(std::move(local)), remote(std::move(remote)), ice_role_controlling(controlling) {}

  const std::shared_ptr<Candidate> local;
  const std::shared_ptr<Candidate> remote;
  // The agent's role when the pair was made.
  const bool ice_role_controlling;
  std::atomic<uint16_t> binding_request_count{0};
  std::atomic<bool> nominated{false};
  std::atomic<bool> nominate_on_binding_success{false};

  CandidatePairState state() const;  // a stored byte of 5 or more reads as Unspecified
  void set_state(CandidatePairState s) { state_.store(uint8_t(s)); }

  // The pair priority of RFC 8445 §6.1.2.3 with (2^32 - 1) as the factor of min(G, D), as the
  // peers we interoperate with compute it: (2^32-1)·min(G,D) + 2·max(G,D) + (G>D ? 1 : 0), G the
  // controlling side's candidate priority, D the controlled side's. Never overflows 64 bits.
  uint64_t priority() const;

  // The local candidate's write_to towards the remote candidate.
  net::Task<Result<size_t>> write(std::span<const uint8_t> raw) const;

  // "prio {} (local, prio {}) {} <-> {} (remote, prio {})"; also the debugging form.
  std::string to_string() const;

 private:
  std::atomic<uint8_t> state_{uint8_t(CandidatePairState::Waiting)};
};

}  // namespace ice
