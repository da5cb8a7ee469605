#include "src/ui/aviso.hpp"

#include <mutex>
#include <utility>

#include "src/core/diario.hpp"

namespace tarvonic::aviso {
namespace {

std::mutex trava;
std::optional<std::string> caixa;

}  // namespace

void avisar(std::string texto) {
  diario("aviso ao celular: " + texto);
  std::lock_guard lock(trava);
  caixa = std::move(texto);
}

std::optional<std::string> tomar() {
  std::lock_guard lock(trava);
  return std::exchange(caixa, std::nullopt);
}

}  // namespace tarvonic::aviso
