// Stand-in until the systemctl actions are built: every power action refuses.
#include "src/system/power.hpp"

namespace tarvonic::power::imp {

rt::Result<void> apply(protocol::PowerAction) {
  return rt::fail("comandos de energia ainda não disponíveis nesta versão");
}

}  // namespace tarvonic::power::imp
