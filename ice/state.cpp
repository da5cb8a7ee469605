#include "ice/state.hpp"

namespace ice {

std::string to_string(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "New";
    case ConnectionState::Checking: return "Checking";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Completed: return "Completed";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closed: return "Closed";
    default: return "Unspecified";
  }
}

ConnectionState connection_state_from_u8(uint8_t v) {
  return v <= 7 ? ConnectionState(v) : ConnectionState::Unspecified;
}

std::string to_string(GatheringState s) {
  switch (s) {
    case GatheringState::New: return "new";
    case GatheringState::Gathering: return "gathering";
    case GatheringState::Complete: return "complete";
    default: return "unspecified";
  }
}

GatheringState gathering_state_from_u8(uint8_t v) {
  return v <= 3 ? GatheringState(v) : GatheringState::Unspecified;
}

}  // namespace ice
