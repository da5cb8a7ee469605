#pragma once
// The weekly schedule of automations the backend sends; kept in memory only.
#include <vector>

#include "src/protocol/protocol.hpp"

namespace tarvonic {

struct Agenda {
  std::vector<protocol::AgendaItem> itens;
};

}  // namespace tarvonic
