#pragma once
// SCTP (RFC 4960) over DTLS as WebRTC data channels use it (RFC 8261, RFC 8831): usrsctp with
// AF_CONN, so its packets travel as DTLS application data instead of IP datagrams.
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rt/result.hpp"
#include "rtc/datagram.hpp"
#include "rtc/dcep.hpp"

struct socket;  // usrsctp's

namespace rtc {

enum class SctpState { idle, connecting, connected, failed, closed };
const char* to_string(SctpState state);

// How many bytes one association may hold for sending before send refuses more. 4 MiB keeps a
// path of 100 Mbit/s with 300 ms of round trip busy, holds many of the largest messages we send,
// and matches usrsctp's own send buffer, so a peer that stops acknowledging costs us at most this
// much (plus usrsctp's bookkeeping) instead of growing without end.
inline constexpr std::size_t kDefaultSendBuffer = 4 * 1024 * 1024;

struct SctpOptions {
  std::uint16_t port = 5000;         // ours, as our a=sctp-port says
  std::uint16_t remote_port = 5000;  // the peer's a=sctp-port
  std::size_t max_message_size = 262144;           // the largest message we take (our a=max-message-size)
  std::uint64_t remote_max_message_size = 262144;  // the largest the peer takes; 0: no limit
  std::size_t send_buffer = kDefaultSendBuffer;    // see kDefaultSendBuffer
};

struct SctpCounters {
  std::uint64_t dropped_packets = 0;   // SCTP packets that could not be handed to usrsctp
  std::uint64_t dropped_messages = 0;  // messages received over our maximum, or that usrsctp refused
  std::uint64_t refused_sends = 0;     // sends over the peer's maximum or beyond a full send buffer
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

  // Sets usrsctp up for the process (and its timer thread, asleep until an association exists):
  // what the first association would otherwise do once its handshake ends. Any thread, any number
  // of times.
  static void warm_up();

  // Opens the association (both sides connect: SCTP handles the simultaneous INITs, §5.2.1).
  void start();
  // Aborts the association and detaches from `lower`; no callback runs afterwards.
  void stop();

  // Sends one whole message; an empty one is sent as the single byte RFC 8831 §6.6 asks for.
  // `max_retransmits` < 0 means fully reliable. Refused, and nothing queued, when the association
  // is not open, the message is over the peer's maximum size, or it would take the buffered
  // bytes beyond `send_buffer`: the caller decides what to drop, never this layer silently.
  rt::Result<void> send(std::uint16_t stream, Ppid ppid, Bytes message, bool ordered = true,
                        int max_retransmits = -1);
  // Resets our outgoing side of `stream` (RFC 8831 §6.7: closing a data channel).
  void reset_stream(std::uint16_t stream);

  void on_message(MessageCallback cb) { on_message_ = std::move(cb); }
  // The peer reset its outgoing side of a stream (it closed the channel).
  void on_stream_reset(StreamCallback cb) { on_stream_reset_ = std::move(cb); }
  void on_state(StateCallback cb) { on_state_ = std::move(cb); }

  SctpState state() const { return state_; }
  const SctpCounters& counters() const { return counters_; }
  std::size_t max_message_size() const { return options_.max_message_size; }
  std::uint64_t remote_max_message_size() const { return options_.remote_max_message_size; }

  // Bytes given to send and not yet known to be acknowledged by the peer: those still waiting
  // here for room in usrsctp's buffer, and those usrsctp holds until the peer acknowledges them.
  // An empty message counts as its one byte. usrsctp tells how much of its buffer is free after
  // each acknowledgement; acknowledged bytes are credited to the oldest messages handed to it, so
  // the amount of one stream may lag (never run ahead of) the truth while several streams are busy.
  std::size_t buffered_amount() const { return buffered_; }
  std::size_t buffered_amount(std::uint16_t stream) const;

  struct Glue;  // usrsctp's callbacks, which come on its own threads

 private:
  SctpTransport(boost::asio::any_io_executor executor, DatagramTransport& lower, SctpOptions options);
  void incoming(Bytes packet);
  void received(std::vector<std::uint8_t> data, std::uint16_t stream, std::uint32_t ppid, std::uint32_t tsn, int flags);
  void notification(const std::vector<std::uint8_t>& data);
  void flush();
  void writable(std::uint32_t free, std::optional<std::uint64_t> handed);
  void release(std::uint16_t stream, std::size_t bytes);
  void set_state(SctpState state);

  struct Pending {
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::uint8_t> data;
    bool ordered;
    int max_retransmits;
  };
  // A message usrsctp holds, or the part of it not yet credited as acknowledged.
  struct Handed {
    std::uint16_t stream;
    std::size_t bytes;
  };

  boost::asio::any_io_executor executor_;
  DatagramTransport& lower_;
  SctpOptions options_;
  std::uintptr_t id_ = 0;
  struct ::socket* socket_ = nullptr;
  SctpState state_ = SctpState::idle;
  SctpCounters counters_;
  std::deque<Pending> pending_;
  std::deque<Handed> handed_;
  std::size_t buffered_ = 0;                         // pending_ and handed_ together
  std::map<std::uint16_t, std::size_t> by_stream_;   // the same per stream, without zeros
  std::size_t sndbuf_ = 0;                           // usrsctp's send buffer size, as it reports it
  // Bytes ever given to usrsctp; shared with its callbacks, which read it on their own threads.
  std::shared_ptr<std::atomic<std::uint64_t>> handed_total_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t acked_total_ = 0;                    // of those, bytes credited as acknowledged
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
