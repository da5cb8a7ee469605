#pragma once
// A connected TCP stream (real network only), made by `Net::connect_tcp`. It can be split into a
// read half and a write half that are used by different coroutines at the same time (one
// outstanding read and one outstanding write; same strand rules as net/conn.hpp). The socket
// closes when the stream, or both halves, are gone; dropping the write half shuts down the sending
// direction (the peer reads end of stream) while the read half keeps reading.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "net/conn.hpp"

namespace net {

namespace detail {
struct TcpSocket;
}

class TcpReadHalf {
 public:
  TcpReadHalf() = default;
  explicit TcpReadHalf(std::shared_ptr<detail::TcpSocket> s) : s_(std::move(s)) {}
  // Reads what is available, at most buf.size() bytes; 0 means the peer closed its sending side.
  // Supports per-operation cancellation (fails with kind Canceled).
  Task<Result<size_t>> read(std::span<uint8_t> buf);
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::TcpSocket> s_;
};

class TcpWriteHalf {
 public:
  TcpWriteHalf() = default;
  explicit TcpWriteHalf(std::shared_ptr<detail::TcpSocket> s) : s_(std::move(s)) {}
  TcpWriteHalf(TcpWriteHalf&&) noexcept = default;
  TcpWriteHalf& operator=(TcpWriteHalf&& o) noexcept;
  ~TcpWriteHalf();  // shuts down the sending direction

  // One write; returns the bytes the system accepted (may be fewer than data.size()).
  Task<Result<size_t>> write(std::span<const uint8_t> data);
  // Shuts down the sending direction; later writes fail. Idempotent.
  Result<void> shutdown();
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::TcpSocket> s_;
};

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(std::shared_ptr<detail::TcpSocket> s) : s_(std::move(s)) {}

  Result<void> set_nodelay(bool on);
  Result<SocketAddr> local_addr() const;
  Result<SocketAddr> peer_addr() const;
  // Same as the halves' operations, on the whole stream.
  Task<Result<size_t>> read(std::span<uint8_t> buf);
  Task<Result<size_t>> write(std::span<const uint8_t> data);
  Result<void> shutdown_send();
  // Hands the socket to two halves; the stream is empty afterwards.
  std::pair<TcpReadHalf, TcpWriteHalf> split() &&;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::TcpSocket> s_;
};

// Writes all of `data`, continuing after partial writes. A write that accepts 0 bytes fails with
// kind WriteZero.
Task<Result<void>> write_all(TcpWriteHalf& w, std::span<const uint8_t> data);

}  // namespace net
