#pragma once
// RFC 6544 TCP candidate types.
#include <cstdint>
#include <string>
#include <string_view>

namespace ice {

enum class TcpType : uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

// "unspecified", "active", "passive", "so"
std::string to_string(TcpType t);
// Whole text, case-sensitive: "active", "passive", "so"; anything else is Unspecified.
TcpType tcp_type_from_str(std::string_view text);

}  // namespace ice
