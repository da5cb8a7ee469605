#include "src/ui/gui.hpp"

#include "src/ui/bandeja.hpp"
#include "src/ui/barra.hpp"
#include "src/ui/janela.hpp"
#include "src/ui/laco.hpp"

namespace tarvonic::gui {

Compartilhado compartilhar(Estado estado) { return std::make_shared<EstadoCompartilhado>(std::move(estado)); }

void rodar(Compartilhado estado) {
  barra::imp::iniciar(estado);
  // The window's confirming "Desinstalar" runs the same uninstall as the tray's; its "Atualizar"
  // keeps whatever the start-up registered.
  janela::ao_agir({.atualizar = janela::acoes().atualizar, .desinstalar = bandeja::desinstalar_em_segundo_plano});
  janela::imp::iniciar(estado);
  bandeja::ao_mostrar([] { janela::imp::mostrar(); });
  bandeja::imp::iniciar(estado);
  imp::laco([] { return true; });
}

}  // namespace tarvonic::gui
