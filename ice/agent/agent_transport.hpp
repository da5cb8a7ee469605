#pragma once
// AgentConn: the connection over the selected candidate pair that the agent hands to the WebRTC
// stack (DTLS runs over it). Reads return the non-STUN datagrams the receive loops accepted from
// known remote candidates; writes go through the selected pair or, before one is selected, the
// best pair that has not failed. STUN never passes through it in either direction.
//
// It also holds the checklist and the selected-pair slot, which the rest of the agent works on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ice/candidate/candidate.hpp"
#include "net/conn.hpp"
#include "net/packet_queue.hpp"
#include "net/swap_cell.hpp"
#include "rt/mutex.hpp"

namespace ice {

using PairPtr = std::shared_ptr<CandidatePair>;
using Checklist = std::vector<PairPtr>;

inline constexpr size_t kAgentConnBufferLimit = 1'000'000;

// Errors of the Conn operations.
inline constexpr const char* kErrConnClosed = "Conn is closed";
inline constexpr const char* kErrNotApplicable = "Not applicable";
inline constexpr const char* kErrAddrNotAvailable = "Addr Not Available";
inline constexpr const char* kErrIceWriteStunMessage = "ErrIceWriteStunMessage";

class AgentConn final : public net::Conn {
 public:
  AgentConn();

  // Lock-free; null when no pair is selected.
  PairPtr get_selected_pair() const { return selected_pair.load(); }
  // The Succeeded pair of highest pair priority (the earliest of equal ones), or null.
  rt::awaitable<PairPtr> get_best_valid_candidate_pair();
  // The same over every pair that has not Failed, or null.
  rt::awaitable<PairPtr> get_best_available_candidate_pair();

  // net::Conn
  net::Task<net::Result<void>> connect(net::SocketAddr peer) override;
  net::Task<net::Result<size_t>> recv(std::span<uint8_t> buf) override;
  // The address is that of the pair selected when the call began.
  net::Task<net::Result<net::Received>> recv_from(std::span<uint8_t> buf) override;
  net::Task<net::Result<size_t>> send(std::span<const uint8_t> data) override;
  net::Task<net::Result<size_t>> send_to(std::span<const uint8_t> data, net::SocketAddr to) override;
  net::Result<net::SocketAddr> local_addr() const override;
  std::optional<net::SocketAddr> remote_addr() const override;
  // Changes nothing: only Agent::close shuts the connection.
  net::Task<net::Result<void>> close() override;

  net::SwapCell<CandidatePair> selected_pair;
  rt::Locked<Checklist> checklist;
  net::PacketQueue buffer{kAgentConnBufferLimit};
  std::atomic<bool> done{false};
};

// The test both the receive loop and AgentConn::send use: at least 20 bytes, a first byte of 0 to 3
// and the magic cookie in bytes 4 to 7 (RFC 7983 demultiplexing decides by the first byte first).
bool is_stun_message(std::span<const uint8_t> bytes);

}  // namespace ice
