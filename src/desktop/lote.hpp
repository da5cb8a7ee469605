#pragma once
// Batch launches: one item per application to open, with an optional zone for its window.
#include <optional>
#include <string>

#include "src/protocol/protocol.hpp"

namespace tarvonic::lote {

struct Item {
  std::string id;
  std::optional<protocol::Zona> zone;
};

}  // namespace tarvonic::lote
