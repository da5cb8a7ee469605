#pragma once
// The error value of the network layer: every Conn operation, socket opener, resolver, TCP stream
// and mDNS operation fails with one of these. Two cases, mirroring what callers above need to tell
// apart: an I/O error (a kind and a text) and a general error (a text only). The display text is
// the text alone, so wrappers that print "the wrapped error's text" print exactly `text()`.
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/result.hpp"

namespace net {

// I/O error kinds (the classic POSIX/socket failure classes). `Other` is the catch-all that
// non-OS failures use; operating-system errors are mapped by errno where a kind fits.
enum class IoKind : uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Canceled,  // the operation was cancelled (per-operation cancellation or the socket was closed)
};

// "Other", "AddrNotAvailable", ... (the enumerator's name).
std::string_view io_kind_name(IoKind k);

class Error {
 public:
  // A general error carrying a text; also what `rt::fail("text")` converts to.
  explicit Error(std::string text) : text_(std::move(text)) {}
  static Error general(std::string text) { return Error(std::move(text)); }
  static Error io(IoKind kind, std::string text) {
    Error e(std::move(text));
    e.io_ = true;
    e.kind_ = kind;
    return e;
  }
  // From an errno value: the kind it maps to and strerror's text.
  static Error from_errno(int err);
  // A Conn used after it was closed: "use of closed network connection", kind NotConnected.
  static Error closed_conn() { return io(IoKind::NotConnected, "use of closed network connection"); }
  // A send without a destination on a Conn that has no peer: "socket is not connected", kind
  // NotConnected.
  static Error not_connected() { return io(IoKind::NotConnected, "socket is not connected"); }

  bool is_io() const { return io_; }
  // The I/O kind; `Other` for a general error.
  IoKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The display text: the text alone, for both cases.
  const std::string& to_string() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  bool io_ = false;
  IoKind kind_ = IoKind::Other;
};

template <class T>
using Result = rt::Result<T, Error>;

// For functions returning net::Result<void>: `return net::ok();`
inline Result<void> ok() { return {}; }

}  // namespace net
