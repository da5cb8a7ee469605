#pragma once
// SCTP (RFC 4960) over DTLS as WebRTC data channels use it (RFC 8261, RFC 8831): usrsctp with
// AF_CONN, so its packets travel as DTLS application data instead of IP datagrams.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "rtc/datagram.hpp"
#include "rtc/dcep.hpp"

struct socket;  // usrsctp's

namespace rtc {

enum class SctpState { idle, connecting, connected, failed, closed };
const char* to_string(SctpState state);

struct SctpOptions {
  std::uint16_t port = 5000;
  std::size_t max_message_size = 262144;
};

struct SctpCounters {
  std::uint64_t dropped_packets = 0;   // SCTP packets that could not be handed to usrsctp
  std::uint64_t dropped_messages = 0;  // messages over the maximum size or otherwise refused
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  using MessageCallback = std::function<void(std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> data)>;
  using StreamCallback = std::function<void(std::uint16_t stream)>;
  using StateCallback = std::function<void(SctpState)>;

  // `lower` (the DTLS transport) must outlive this object; every method and callback runs on
  // `executor`, the executor `lower` delivers on.
  static std::shared_ptr<SctpTransport> create(boost::asio::any_io_executor executor, DatagramTransport& lower,
                                               SctpOptions options = {});
  ~SctpTransport();

  // Opens the association (both sides connect: SCTP handles the simultaneous INITs, §5.2.1).
  void start();
  // Aborts the association and detaches from `lower`; no callback runs afterwards.
  void stop();

  // Sends one whole message; an empty one is sent as the single byte RFC 8831 §6.6 asks for.
  // Messages queue while usrsctp's buffer is full. `max_retransmits` < 0 means fully reliable.
  bool send(std::uint16_t stream, Ppid ppid, Bytes message, bool ordered = true, int max_retransmits = -1);
  // Resets our outgoing side of `stream` (RFC 8831 §6.7: closing a data channel).
  void reset_stream(std::uint16_t stream);

  void on_message(MessageCallback cb) { on_message_ = std::move(cb); }
  // The peer reset its outgoing side of a stream (it closed the channel).
  void on_stream_reset(StreamCallback cb) { on_stream_reset_ = std::move(cb); }
  void on_state(StateCallback cb) { on_state_ = std::move(cb); }

  SctpState state() const { return state_; }
  const SctpCounters& counters() const { return counters_; }
  std::size_t max_message_size() const { return options_.max_message_size; }

  struct Glue;  // usrsctp's callbacks, which come on its own threads

 private:
  SctpTransport(boost::asio::any_io_executor executor, DatagramTransport& lower, SctpOptions options);
  void incoming(Bytes packet);
  void received(std::vector<std::uint8_t> data, std::uint16_t stream, std::uint32_t ppid, std::uint32_t tsn, int flags);
  void notification(const std::vector<std::uint8_t>& data);
  void flush();
  void set_state(SctpState state);

  struct Pending {
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::uint8_t> data;
    bool ordered;
    int max_retransmits;
  };

  boost::asio::any_io_executor executor_;
  DatagramTransport& lower_;
  SctpOptions options_;
  std::uintptr_t id_ = 0;
  struct ::socket* socket_ = nullptr;
  SctpState state_ = SctpState::idle;
  SctpCounters counters_;
  std::deque<Pending> pending_;
  // Messages of one stream still arriving in pieces, or complete but waiting behind an earlier one
  // that is not (usrsctp can hand over a later message in the middle of a partial delivery).
  struct Assembly {
    std::uint32_t tsn;  // the message's first TSN, the same in each of its pieces
    std::uint32_t ppid;
    std::vector<std::uint8_t> data;
    bool complete = false;
    bool oversized = false;
  };
  std::map<std::uint16_t, std::deque<Assembly>> partial_;
  MessageCallback on_message_;
  StreamCallback on_stream_reset_;
  StateCallback on_state_;
};

}  // namespace rtc
