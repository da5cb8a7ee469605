// The user's text for a power action the system refused.
#include "src/system/power.hpp"

#include "src/util/texto.hpp"

namespace tarvonic::power {

std::string motivo_no_mac(std::string_view saida_de_erro) {
  // Apple-event codes: -1743 is a refused automation permission, -128 a request the user (or a
  // program asking to save first) cancelled.
  if (saida_de_erro.find("-1743") != std::string_view::npos) {
    return "o computador não deixou: libere a ação para o seu usuário nas regras do polkit";
  }
  if (saida_de_erro.find("-128") != std::string_view::npos) {
    return "um programa no computador pediu para salvar antes e o desligamento foi cancelado";
  }
  return "o computador recusou: " + std::string(aparar(saida_de_erro));
}

}  // namespace tarvonic::power
