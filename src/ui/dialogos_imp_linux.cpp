// Dialogs through zenity: its own process, so a dialog never blocks the window or the UI loop, and
// it shows also while the window is hidden.
#include <sys/wait.h>

#include <system_error>
#include <thread>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/core/processo.hpp"
#include "src/ui/dialogos.hpp"

namespace tarvonic::dialogos::imp {

int rodar_e_esperar(const std::vector<std::string>& argumentos) {
  // Nothing to read and nothing worth keeping from it.
  auto fim = processo::rodar(argumentos, 0);
  if (!fim) return -1;
  return WIFEXITED(fim->status) ? WEXITSTATUS(fim->status) : -1;
}

void caixa(std::string mensagem) {
  try {
    rt::start_thread("tarvonic-caixa", [m = std::move(mensagem)] { (void)rodar_e_esperar(argumentos_de_caixa(m)); })
        .detach();
  } catch (const std::system_error& e) {
    diario(std::string("diálogo: não consegui criar a thread da mensagem: ") + e.what());
  }
}

bool pergunta(const std::string& mensagem, const std::string& confirmar, const std::string& padrao) {
  return rodar_e_esperar(argumentos_de_pergunta(mensagem, confirmar, padrao)) == 0;
}

}  // namespace tarvonic::dialogos::imp
