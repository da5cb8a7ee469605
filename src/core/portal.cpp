// The choice of road from what the session tells about itself, and where the screen grant is kept.
#include "src/core/portal.hpp"

namespace tarvonic::portal {

Estrada escolher(const Ambiente& a) {
  if (a.tipo_sessao == "x11") return Estrada::x11;
  const bool wayland = a.tipo_sessao == "wayland" || !a.wayland.empty();
  if (wayland) return a.tem_portal ? Estrada::portal : Estrada::nenhuma;
  return a.display.empty() ? Estrada::nenhuma : Estrada::x11;
}

std::string linha_da_escolha(Estrada e, const Ambiente& a) {
  switch (e) {
    case Estrada::x11:
      return "sessão X11 (" + (a.display.empty() ? std::string("DISPLAY vazio") : a.display) +
             "): tela e controle pelo servidor X";
    case Estrada::portal:
      return "sessão Wayland: tela e controle pelo portal da área de trabalho (xdg-desktop-portal) e pelo PipeWire";
    case Estrada::nenhuma:
      break;
  }
  if (a.tipo_sessao == "wayland" || !a.wayland.empty())
    return "sessão Wayland sem o portal da área de trabalho (xdg-desktop-portal com RemoteDesktop e "
           "ScreenCast): o celular não vai ver a tela nem controlar o computador";
  return "nenhuma sessão gráfica (sem DISPLAY nem WAYLAND_DISPLAY): o celular não vai ver a tela nem "
         "controlar o computador";
}

std::filesystem::path arquivo_do_token(const std::filesystem::path& pasta) { return pasta / "portal.token"; }

}  // namespace tarvonic::portal
