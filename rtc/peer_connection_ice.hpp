#pragma once
// The ICE agent's connection over its selected pair, seen as a datagram transport: the bottom of
// a peer connection's stack (demultiplexer, DTLS, SCTP sit on it).
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "rt/waker.hpp"
#include "rtc/datagram.hpp"

namespace ice {
class AgentConn;
}

namespace rtc {

// Sends are queued and written one at a time (a Conn allows one outstanding send); a reader task
// delivers what arrives. Everything runs on `executor`, the agent's strand.
class IceLink : public DatagramTransport, public std::enable_shared_from_this<IceLink> {
 public:
  static constexpr std::size_t kMaxQueued = 512;

  IceLink(boost::asio::any_io_executor executor, std::shared_ptr<ice::AgentConn> conn);
  ~IceLink() override;

  // Starts the reader; it ends when the connection does or after stop().
  void start();
  // Drops the receiver and refuses later sends.
  void stop();

  // False when stopped or when too many datagrams wait already (the datagram is lost).
  bool send(Bytes datagram) override;
  void set_receiver(Receiver receiver) override { receiver_ = std::move(receiver); }

  // Waits, at most `limit`, until everything queued has gone to the socket.
  rt::awaitable<void> flush(std::chrono::milliseconds limit);

  std::uint64_t dropped() const { return dropped_; }

 private:
  rt::awaitable<void> read_loop();
  rt::awaitable<void> write_loop();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ice::AgentConn> conn_;
  Receiver receiver_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool writing_ = false;
  bool stopped_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace rtc
