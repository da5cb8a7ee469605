#include "rtc/demux.hpp"

#include <utility>

namespace rtc {

PacketKind classify(Bytes datagram) {
  if (datagram.empty()) return PacketKind::unknown;
  const std::uint8_t b = datagram[0];
  if (b <= 3) return PacketKind::stun;
  if (b >= 20 && b <= 63) return PacketKind::dtls;
  if (b >= 128 && b <= 191) return PacketKind::rtp;
  return PacketKind::unknown;
}

class Demultiplexer::DtlsSide : public DatagramTransport {
 public:
  explicit DtlsSide(DatagramTransport& lower) : lower_(lower) {}
  bool send(Bytes datagram) override { return lower_.send(datagram); }
  void set_receiver(Receiver receiver) override { receiver_ = std::move(receiver); }
  void deliver(Bytes datagram) {
    if (receiver_) receiver_(datagram);
  }

 private:
  DatagramTransport& lower_;
  Receiver receiver_;
};

Demultiplexer::Demultiplexer(DatagramTransport& lower) : lower_(lower), dtls_(std::make_unique<DtlsSide>(lower)) {
  lower_.set_receiver([this](Bytes d) { incoming(d); });
}

Demultiplexer::~Demultiplexer() { lower_.set_receiver({}); }

DatagramTransport& Demultiplexer::dtls() { return *dtls_; }
void Demultiplexer::on_rtp(DatagramTransport::Receiver receiver) { rtp_ = std::move(receiver); }
void Demultiplexer::on_stun(DatagramTransport::Receiver receiver) { stun_ = std::move(receiver); }
bool Demultiplexer::send_rtp(Bytes datagram) { return lower_.send(datagram); }

void Demultiplexer::incoming(Bytes datagram) {
  switch (classify(datagram)) {
    case PacketKind::dtls:
      dtls_->deliver(datagram);
      return;
    case PacketKind::rtp:
      if (rtp_) rtp_(datagram);
      return;
    case PacketKind::stun:
      if (stun_) stun_(datagram);
      return;
    case PacketKind::unknown:
      ++dropped_unknown_;
      return;
  }
}

}  // namespace rtc
