#pragma once
// Batch launches: one item per application to open, with an optional zone for its window.
#include <optional>
#include <string>
#include <vector>

#include "src/protocol/protocol.hpp"

namespace tarvonic::lote {

struct Item {
  std::string id;
  std::optional<protocol::Zona> zone;
};

// The items of a `launch_many`: the zones pair with the applications by position; a missing or
// null zone leaves that application where the system puts it, and zones past the last
// application are ignored.
std::vector<Item> itens(protocol::msg::LaunchMany m);

}  // namespace tarvonic::lote
