#include "src/ui/gui.hpp"

#include "src/ui/bandeja.hpp"
#include "src/ui/barra.hpp"
#include "src/ui/janela.hpp"
#include "src/ui/laco.hpp"

namespace tarvonic::gui {

Compartilhado compartilhar(Estado estado) { return std::make_shared<EstadoCompartilhado>(std::move(estado)); }

void rodar(Compartilhado estado) {
  barra::imp::iniciar(estado);
  // The window's confirming "Desinstalar" runs the same uninstall as the tray's, and without a tray the
  // window offers the menu's other entries; hooks registered before (the start-up's "Atualizar") stay.
  janela::completar_acoes({
      .atualizar = {},
      .desinstalar = bandeja::desinstalar_em_segundo_plano,
      .procurar = [](Compartilhado e) { bandeja::verificar_atualizacao(e, bandeja::acoes()); },
      .sair = [] { bandeja::acoes().sair(0); },
      .ha_bandeja = bandeja::imp::ativa,
  });
  janela::imp::iniciar(estado);
  bandeja::ao_mostrar([] { janela::imp::mostrar(); });
  bandeja::ao_avisar([] { janela::imp::mostrar_sem_foco(); });
  bandeja::imp::iniciar(estado);
  imp::laco([] { return true; });
}

}  // namespace tarvonic::gui
