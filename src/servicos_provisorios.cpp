// Stand-ins for desktop services that are not built yet; each refuses with a plain text so the
// connection reports it and goes on.
#include <string>

#include "src/apps.hpp"
#include "src/mac.hpp"
#include "src/power.hpp"

namespace tarvonic {

rt::Result<void> power::imp::apply(protocol::PowerAction) {
  return rt::fail("comandos de energia ainda não disponíveis nesta versão");
}

rt::Result<void> apps::imp::launch(const std::string&) {
  return rt::fail("abrir programas ainda não está disponível nesta versão");
}

rt::Result<void> apps::imp::close(const std::string&) {
  return rt::fail("encerrar programas ainda não está disponível nesta versão");
}

rt::Result<void> mac::trazer_para_frente(std::uint32_t pid) {
  return rt::fail("nenhum programa aberto com o PID " + std::to_string(pid));
}

}  // namespace tarvonic
