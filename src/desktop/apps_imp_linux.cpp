// Stand-in until the XDG launcher is built: launching and closing refuse with a plain text, so
// the connection reports it and goes on.
#include <string>

#include "src/desktop/apps.hpp"

namespace tarvonic::apps::imp {

rt::Result<void> launch(const std::string&) {
  return rt::fail("abrir programas ainda não está disponível nesta versão");
}

rt::Result<void> close(const std::string&) {
  return rt::fail("encerrar programas ainda não está disponível nesta versão");
}

}  // namespace tarvonic::apps::imp
