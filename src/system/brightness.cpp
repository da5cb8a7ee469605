// The brightness arithmetic, the same over every display.
#include "src/system/brightness.hpp"

#include <algorithm>

namespace tarvonic::brightness {

rt::Result<std::uint8_t> ajustar_com(std::optional<std::uint8_t> level, std::optional<std::int16_t> delta,
                                     const std::function<rt::Result<std::uint8_t>()>& ler,
                                     const std::function<rt::Result<void>(std::uint8_t)>& definir) {
  std::uint8_t alvo = 0;
  if (level) {
    alvo = std::min<std::uint8_t>(*level, 100);
  } else if (delta) {
    auto atual = ler();
    if (!atual) return atual.failure();
    alvo = static_cast<std::uint8_t>(std::clamp(static_cast<int>(*atual) + static_cast<int>(*delta), 5, 100));
  } else {
    return rt::fail("nenhum brilho pedido");
  }
  if (auto r = definir(alvo); !r) return r.failure();
  return alvo;
}

rt::Result<std::uint8_t> ajustar(std::optional<std::uint8_t> level, std::optional<std::int16_t> delta) {
  return ajustar_com(level, delta, [] { return imp::ler(); }, [](std::uint8_t n) { return imp::definir(n); });
}

}  // namespace tarvonic::brightness
