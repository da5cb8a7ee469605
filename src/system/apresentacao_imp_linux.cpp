// The Linux side of presentation mode: there is no common "do not disturb" switch across the
// desktops of this system, so notifications are left alone and the watcher reports it.
#include "src/system/apresentacao.hpp"

namespace tarvonic::apresentacao::imp {

rt::Result<void> silenciar(bool on) {
  if (!on) return {};
  return rt::fail(
      "no Linux a tela fica acesa, mas as notificações não silenciam: não há um \"Não Perturbe\" disponível "
      "neste sistema");
}

}  // namespace tarvonic::apresentacao::imp
