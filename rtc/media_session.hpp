#pragma once
// SRTP over a connected DTLS association (RFC 5764): the RTP/RTCP side of the first-byte
// demultiplexer. Outgoing: the bound senders' RTP, protected and sent; a sender report with the
// CNAME for each sending stream about once a second (RFC 3550 §6.2). Incoming: SRTCP
// unprotected, parsed and routed to the senders whose SSRC it names; generic NACKs are answered
// from the sender's history (RFC 4585 §6.2.1). Incoming RTP is not played, only authenticated and
// counted. Every failure of wire input is counted and the datagram dropped.
//
// Everything runs on the strand given to create(), which must be the one the demultiplexer
// delivers on; only MediaSender::write_sample comes from other threads, by posting.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rt/result.hpp"
#include "rtc/demux.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/media_sender.hpp"
#include "rtc/srtp_session.hpp"

namespace rtc {

struct MediaTimings {
  std::chrono::milliseconds sender_report_interval{1000};
};

// An outgoing RTP packet as a send filter sees it, already protected and kept for NACKs.
struct OutgoingRtp {
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  bool retransmission = false;  // sent again for a NACK
};
// For tests and diagnosis: false loses the packet on purpose, as a lossy network would.
using RtpSendFilter = std::function<bool(const OutgoingRtp&)>;

struct MediaCounters {
  std::uint64_t rtp_sent = 0;
  std::uint64_t rtp_send_dropped = 0;  // the link refused (queue full, closed)
  std::uint64_t retransmitted = 0;     // packets sent again for a NACK
  std::uint64_t rtp_filtered = 0;      // lost on purpose by the send filter
  std::uint64_t sender_reports = 0;
  std::uint64_t rtp_received = 0;      // authenticated RTP from the peer, not used
  std::uint64_t rtcp_received = 0;
  std::uint64_t rtcp_malformed = 0;    // authenticated but not well-formed RTCP
  std::uint64_t rtcp_unrouted = 0;     // naming none of our senders
};

enum class MediaState { idle, running, stopped };
const char* to_string(MediaState state);

class MediaSession : public std::enable_shared_from_this<MediaSession> {
 public:
  // Sends one datagram on the link (false: not sent, the datagram is lost).
  using Send = std::function<bool(Bytes)>;

  static rt::Result<std::shared_ptr<MediaSession>> create(boost::asio::any_io_executor strand,
                                                          const SrtpKeying& keying, Send send,
                                                          MediaTimings timings = {});
  // The media path of a peer connection whose DTLS has just connected: keys SRTP from it, sends
  // through the demultiplexer (which must outlive the session, or see stop() first), takes over
  // its RTP/RTCP side, binds the senders with their payload types and starts. Fails when DTLS
  // negotiated no SRTP profile; the connection is then unusable for media.
  static rt::Result<std::shared_ptr<MediaSession>> connect(
      boost::asio::any_io_executor strand, const DtlsTransport& dtls, Demultiplexer& demux,
      const std::vector<std::pair<std::shared_ptr<MediaSender>, std::uint8_t>>& senders, MediaTimings timings = {});
  ~MediaSession();
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;

  // Binds a sender with the payload type the answer gave its media section.
  void add_sender(std::shared_ptr<MediaSender> sender, std::uint8_t payload_type);
  // Consulted for every RTP packet about to be sent, first sends and retransmissions alike.
  void set_send_filter(RtpSendFilter filter) { filter_ = std::move(filter); }
  // Starts the sender-report timer.
  void start();
  // Unbinds every sender (they stay open) and stops the timer; nothing is sent afterwards.
  void stop();

  // One datagram of the RTP/RTCP side (first byte 128–191).
  void incoming(Bytes datagram);

  MediaState state() const { return state_; }
  const MediaCounters& counters() const { return counters_; }
  const SrtpCounters& srtp_counters() const { return srtp_->counters(); }
  const boost::asio::any_io_executor& executor() const { return strand_; }

 private:
  friend class MediaSender;
  MediaSession(boost::asio::any_io_executor strand, std::unique_ptr<SrtpSession> srtp, Send send,
               MediaTimings timings);
  // On the strand: protects, keeps and sends a sender's packets.
  void send_media(MediaSender& sender, std::vector<std::vector<std::uint8_t>> packets);
  void send_sender_reports();
  void arm_timer();
  void answer_nack(MediaSender& sender, const rtcp::Nack& nack);
  // The filter's verdict on a protected packet; counts what it loses.
  bool passes_filter(Bytes packet, bool retransmission);

  struct Timer;
  boost::asio::any_io_executor strand_;
  std::unique_ptr<SrtpSession> srtp_;
  Send send_;
  RtpSendFilter filter_;
  MediaTimings timings_;
  std::unique_ptr<Timer> timer_;
  std::vector<std::shared_ptr<MediaSender>> senders_;
  MediaState state_ = MediaState::idle;
  MediaCounters counters_;
};

}  // namespace rtc
