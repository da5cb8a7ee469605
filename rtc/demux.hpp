#pragma once
// Demultiplexes one datagram flow by its first byte (RFC 7983 §7): 0–3 STUN, 20–63 DTLS,
// 128–191 RTP/RTCP. Anything else is counted and dropped.
#include <cstdint>
#include <memory>

#include "rtc/datagram.hpp"

namespace rtc {

enum class PacketKind { stun, dtls, rtp, unknown };

PacketKind classify(Bytes datagram);

class Demultiplexer {
 public:
  // Takes over the receive callback of `lower`, which must outlive this object.
  explicit Demultiplexer(DatagramTransport& lower);
  ~Demultiplexer();
  Demultiplexer(const Demultiplexer&) = delete;
  Demultiplexer& operator=(const Demultiplexer&) = delete;

  // The DTLS side: sends go straight to `lower`, receives get only DTLS datagrams.
  DatagramTransport& dtls();
  void on_rtp(DatagramTransport::Receiver receiver);
  void on_stun(DatagramTransport::Receiver receiver);
  bool send_rtp(Bytes datagram);

  std::uint64_t dropped_unknown() const { return dropped_unknown_; }

 private:
  class DtlsSide;
  void incoming(Bytes datagram);

  DatagramTransport& lower_;
  std::unique_ptr<DtlsSide> dtls_;
  DatagramTransport::Receiver rtp_;
  DatagramTransport::Receiver stun_;
  std::uint64_t dropped_unknown_ = 0;
};

}  // namespace rtc
