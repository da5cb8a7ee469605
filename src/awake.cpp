#include "src/awake.hpp"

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

namespace awake {
// Stand-in until the /sys/class/power_supply reader is built.
PowerSource power_source() { return PowerSource::Unknown; }
}  // namespace awake

}  // namespace tarvonic
