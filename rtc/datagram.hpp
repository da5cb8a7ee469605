#pragma once
// The smallest thing a WebRTC layer needs from the layer below: send one datagram, and a callback
// for each datagram received. The ICE connection, an in-memory test pipe and the DTLS transport
// itself (for SCTP above it) all have this shape.
#include <cstdint>
#include <functional>
#include <span>

namespace rtc {

using Bytes = std::span<const std::uint8_t>;

class DatagramTransport {
 public:
  using Receiver = std::function<void(Bytes)>;
  virtual ~DatagramTransport() = default;
  // Sends one datagram; false when it could not be sent (closed, too large). Datagrams may be lost.
  virtual bool send(Bytes datagram) = 0;
  // Installs (or, with an empty function, removes) the receive callback. It runs on the
  // transport's serial executor, one datagram at a time.
  virtual void set_receiver(Receiver receiver) = 0;
};

}  // namespace rtc
