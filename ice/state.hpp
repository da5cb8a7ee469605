#pragma once
// The agent's connection state and gathering state, each kept in one atomic byte.
#include <cstdint>
#include <string>

namespace ice {

enum class ConnectionState : uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};

// "Unspecified", "New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed"
std::string to_string(ConnectionState s);
// A stored byte of 8 or more reads as Unspecified.
ConnectionState connection_state_from_u8(uint8_t v);

enum class GatheringState : uint8_t {
  Unspecified = 0,
  New = 1,
  Gathering = 2,
  Complete = 3,
};

// "unspecified", "new", "gathering", "complete"
std::string to_string(GatheringState s);
// A stored byte of 4 or more reads as Unspecified.
GatheringState gathering_state_from_u8(uint8_t v);

}  // namespace ice
