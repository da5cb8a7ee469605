#include "net/error.hpp"

#include <cerrno>
#include <cstring>

namespace net {

std::string_view io_kind_name(IoKind k) {
  switch (k) {
    case IoKind::Other: return "Other";
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Canceled: return "Canceled";
  }
  return "Other";
}

static IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES: case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case EOPNOTSUPP: case EAFNOSUPPORT: case EPROTONOSUPPORT: return IoKind::Unsupported;
    case ENOMEM: case ENOBUFS: return IoKind::OutOfMemory;
    case ECANCELED: return IoKind::Canceled;
    default: return IoKind::Other;
  }
}

Error Error::from_errno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  return io(kind_of_errno(err), text);
}

}  // namespace net
