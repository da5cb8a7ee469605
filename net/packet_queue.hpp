#pragma once
// An in-memory queue of whole packets with a byte limit: the receive loops of the ICE agent write
// the datagrams they accept, and the connection over the selected pair reads them one at a time.
// Thread-safe: writers and readers may run on different threads and executors; a waiting reader
// resumes on its own executor.
//
// Accounting: every stored packet counts its length plus 2 bytes; a write fails with
// "buffer: full" when the stored count plus 2 plus the new packet's length would exceed the limit.
// Errors are the queue's own texts:
//   "buffer: closed"  write after close; read after close once the queued packets are drained
//   "packet too big"  write of a packet longer than 65,535 bytes
//   "buffer: full"    write beyond the byte limit (the packet is not stored)
//   "buffer: short"   read into a buffer shorter than the packet: the bytes that fit are copied,
//                     the rest of that packet is discarded
// A read waits without time limit while the queue is empty and open; it supports per-operation
// cancellation (fails with "operation canceled" and takes no packet). The queue must outlive the
// reads awaiting it; `close` wakes them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/addr.hpp"
#include "net/conn.hpp"
#include "rt/result.hpp"

namespace net {

inline constexpr const char* kBufferFull = "buffer: full";
inline constexpr const char* kBufferClosed = "buffer: closed";
inline constexpr const char* kBufferShort = "buffer: short";
inline constexpr const char* kPacketTooBig = "packet too big";
inline constexpr size_t kMaxPacketSize = 65535;

class PacketQueue {
 public:
  explicit PacketQueue(size_t limit_bytes);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Stores one packet whole at the end; returns its length. Never waits.
  rt::Result<size_t> write(std::span<const uint8_t> packet);
  // As write, remembering the packet's source (for datagram sockets built on the queue).
  rt::Result<size_t> write_from(std::span<const uint8_t> packet, SocketAddr from);

  // Takes the oldest packet into `buf`; returns the bytes copied.
  Task<rt::Result<size_t>> read(std::span<uint8_t> buf);
  // As read, with the source given to write_from (0.0.0.0:0 for write). With `truncate` a packet
  // longer than `buf` is cut silently instead of failing with "buffer: short".
  Task<rt::Result<Received>> read_from(std::span<uint8_t> buf, bool truncate = false);

  // Refuses later writes and wakes every waiting reader. Idempotent.
  void close();
  // Drops every queued packet (a closed queue then fails reads at once).
  void clear();
  bool closed() const;
  size_t packets() const;
  size_t bytes() const;  // by the accounting above

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace net
