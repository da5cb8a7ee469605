// The Linux side of the power actions: systemctl, started without a shell and waited for.
//
// The child gets /dev/null as input and output and a pipe as its error output, which becomes the
// reason of a refusal; every other descriptor of the agent is closed in it.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "src/core/diario.hpp"
#include "src/core/processo.hpp"
#include "src/system/power.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::power::imp {
namespace {

// A refusal's explanation is a line or two; a tool that writes more is cut here.
constexpr std::size_t kLimiteDoErro = 64 * 1024;

}  // namespace

std::vector<std::string> comando(protocol::PowerAction acao) {
  switch (acao) {
    case protocol::PowerAction::shutdown:
      return {"systemctl", "poweroff"};
    case protocol::PowerAction::restart:
      return {"systemctl", "reboot"};
    case protocol::PowerAction::suspend:
      return {"systemctl", "suspend"};
  }
  return {"systemctl", "suspend"};
}

rt::Result<void> apply_com(protocol::PowerAction acao, const std::string& programa) {
  std::vector<std::string> args = comando(acao);
  args[0] = programa;
  auto saida = processo::rodar(args, kLimiteDoErro);
  if (!saida) return rt::fail("não consegui pedir ao computador: " + saida.error());
  if (!(WIFEXITED(saida->status) && WEXITSTATUS(saida->status) == 0)) {
    const std::string erro = utf8_com_substituicao(saida->erro);
    // A tool that fails in silence still deserves a reason the user can pass on.
    if (aparar(erro).empty()) {
      return rt::fail("o computador recusou: " + programa + " " + processo::como_terminou(saida->status));
    }
    return rt::fail(motivo_no_mac(erro));
  }
  diario("energia: " + std::string(protocol::display_name(acao)) + " pedido ao computador");
  return {};
}

rt::Result<void> apply(protocol::PowerAction acao) { return apply_com(acao, "systemctl"); }

}  // namespace tarvonic::power::imp
