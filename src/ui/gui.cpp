#include "src/ui/gui.hpp"

#include "src/ui/barra.hpp"
#include "src/ui/laco.hpp"

namespace tarvonic::gui {

Compartilhado compartilhar(Estado estado) { return std::make_shared<EstadoCompartilhado>(std::move(estado)); }

void rodar(Compartilhado estado) {
  barra::imp::iniciar(estado);
  imp::laco([] { return true; });
}

}  // namespace tarvonic::gui
