#include "src/core/relogio.hpp"

#include <mutex>
#include <optional>

namespace tarvonic::relogio {

namespace {

struct Estado {
  std::mutex mutex;
  std::function<Instante()> fonte;
  std::optional<Instante> inicio;  // INICIO
};

Estado& estado() {
  static Estado e;
  return e;
}

}  // namespace

double desde_o_inicio() {
  Estado& e = estado();
  std::lock_guard lock(e.mutex);
  const Instante agora = e.fonte ? e.fonte() : std::chrono::steady_clock::now();
  if (!e.inicio) e.inicio = agora;
  return std::chrono::duration<double>(agora - *e.inicio).count();
}

namespace para_testes {
void usar_fonte(std::function<Instante()> fonte) {
  Estado& e = estado();
  std::lock_guard lock(e.mutex);
  e.fonte = std::move(fonte);
  e.inicio.reset();
}
}  // namespace para_testes

}  // namespace tarvonic::relogio
