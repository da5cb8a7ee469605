#include "ice/tcp_type.hpp"

namespace ice {

std::string to_string(TcpType t) {
  switch (t) {
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
    case TcpType::Unspecified: break;
  }
  return "unspecified";
}

TcpType tcp_type_from_str(std::string_view text) {
  if (text == "active") return TcpType::Active;
  if (text == "passive") return TcpType::Passive;
  if (text == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

}  // namespace ice
