#include "src/system/awake.hpp"

#include <cstdio>

namespace tarvonic {

void Keeper::set(bool ligado) {
  if (ligado == ligado_) return;
  ligado_ = ligado;
  std::fputs(ligado ? "Mantendo o computador acordado (tela continua apagando normalmente)\n"
                    : "Soltando o computador: ele volta a poder suspender\n",
             stdout);
  std::fflush(stdout);
}

}  // namespace tarvonic
