#pragma once
// Where the backend connection goes: the one reading of a backend URL that both the TLS rule
// and the WebSocket client use, so that the host that is checked is the host that is dialled.
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/result.hpp"

namespace tarvonic {

struct Endereco {
  bool secure = false;  // wss: TLS on top of TCP
  std::string host;     // without IPv6 brackets, percent-decoded
  std::uint16_t port = 0;
  std::string target;  // path and query as written, "/" when the path is empty

  bool operator==(const Endereco&) const = default;
};

// Reads a ws:// or wss:// URL as RFC 3986 does (the host follows the last "@" of the
// authority; an IPv6 host sits between brackets). White space around the URL is ignored.
rt::Result<Endereco> endereco_do_backend(std::string_view url);

}  // namespace tarvonic
