#include "src/desktop/lote.hpp"

#include <utility>

namespace tarvonic::lote {

std::vector<Item> itens(protocol::msg::LaunchMany m) {
  std::vector<Item> out;
  out.reserve(m.apps.size());
  for (std::size_t i = 0; i < m.apps.size(); ++i) {
    Item item{std::move(m.apps[i]), std::nullopt};
    if (m.zones && i < m.zones->size()) item.zone = (*m.zones)[i];
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tarvonic::lote
