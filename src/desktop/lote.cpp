#include "src/desktop/lote.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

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

std::vector<Resultado> abrir_todos_com(const std::vector<Item>& itens, std::chrono::milliseconds intervalo,
                                       const Abrir& abrir, const Dormir& dormir) {
  const std::size_t n = std::min(itens.size(), max_itens);
  std::vector<Resultado> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && intervalo > std::chrono::milliseconds::zero()) dormir(intervalo);
    Resultado r{itens[i].id, true, std::nullopt};
    std::visit(
        [&r](auto&& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, Desfecho::ComNota>) {
            r.error = std::move(d.nota);
          } else if constexpr (std::is_same_v<T, Desfecho::Falhou>) {
            r.ok = false;
            r.error = std::move(d.texto);
          }
        },
        abrir(itens[i]).valor);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarvonic::lote
