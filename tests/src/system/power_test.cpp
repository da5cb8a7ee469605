#include "src/system/power.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ambiente.hpp"
#include "src/core/config_dir.hpp"

namespace tarvonic {
namespace {

namespace fs = std::filesystem;
using protocol::PowerAction;
using teste::PastaTemporaria;
using teste::Variavel;

using tarvonic::teste::ler;

// A stand-in for systemctl in a folder of its own: records its arguments (one per line) and
// whether descriptor 47, left open without close-on-exec by the test, reached it; then writes
// `erro` to its error output and exits with `codigo`.
fs::path falso_systemctl(const fs::path& pasta, int codigo = 0, const std::string& erro = "") {
  const fs::path programa = pasta / "systemctl";
  std::ofstream(programa) << "#!/bin/sh\n"
                          << "d=$(dirname \"$0\")\n"
                          << "printf '%s\\n' \"$@\" > \"$d/argumentos\"\n"
                          << "if [ -e /proc/self/fd/47 ]; then echo vazou > \"$d/descritor\"; fi\n"
                          << "printf '" << erro << "' >&2\n"
                          << "exit " << codigo << "\n";
  fs::permissions(programa, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return programa;
}

// Descriptor 47 open without close-on-exec for one scope, as a careless library might leave one.
struct DescritorSolto {
  DescritorSolto() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 47);
    ::close(fd);
  }
  ~DescritorSolto() { ::close(47); }
};

TEST(Energia, CadaAcaoChamaOSystemctlDoPath) {
  const struct {
    PowerAction acao;
    const char* argumento;
    const char* nome;
  } casos[] = {
      {PowerAction::shutdown, "poweroff\n", "Shutdown"},
      {PowerAction::restart, "reboot\n", "Restart"},
      {PowerAction::suspend, "suspend\n", "Suspend"},
  };
  DescritorSolto solto;
  for (const auto& c : casos) {
    PastaTemporaria pasta;
    falso_systemctl(pasta.caminho());
    const char* antes = std::getenv("PATH");
    Variavel path("PATH", pasta.caminho().string() + ":" + (antes ? antes : "/usr/bin:/bin"));
    auto r = power::imp::apply(c.acao);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ler(pasta / "argumentos"), c.argumento);
    EXPECT_FALSE(fs::exists(pasta / "descritor")) << "a descriptor of the agent reached the child";
    EXPECT_NE(ler(config_dir() / "agent.log").find(std::string("energia: ") + c.nome + " pedido ao computador"),
              std::string::npos);
  }
}

TEST(Energia, RecusaDoSistemaViraOTextoDoUsuario) {
  const struct {
    int codigo;
    std::string erro;  // printf format text
    std::string esperado;
  } casos[] = {
      {1, "Failed to suspend system via logind: Sleep verb \"suspend\" not supported\\n",
       "o computador recusou: Failed to suspend system via logind: Sleep verb \"suspend\" not supported"},
      {1, "  \\n\\tInteractive authentication required.\\n\\n",
       "o computador recusou: Interactive authentication required."},
      {1, "\\377 falhou\\n", "o computador recusou: \xEF\xBF\xBD falhou"},
      // Silent failures still name what happened.
      {3, "", "o computador recusou: {programa} saiu com o código 3"},
  };
  for (const auto& c : casos) {
    PastaTemporaria pasta;
    const fs::path programa = falso_systemctl(pasta.caminho(), c.codigo, c.erro);
    auto r = power::imp::apply_com(PowerAction::suspend, programa.string());
    ASSERT_FALSE(r) << c.esperado;
    std::string esperado = c.esperado;
    if (const auto i = esperado.find("{programa}"); i != std::string::npos) {
      esperado.replace(i, 10, programa.string());
    }
    EXPECT_EQ(r.error(), esperado);
    EXPECT_EQ(ler(pasta / "argumentos"), "suspend\n");
  }
}

TEST(Energia, ProgramaAusenteNaoSobe) {
  PastaTemporaria vazia;
  auto r = power::imp::apply_com(PowerAction::shutdown, (vazia / "systemctl").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "não consegui pedir ao computador: No such file or directory");

  Variavel path("PATH", vazia.caminho().string());
  r = power::imp::apply(PowerAction::restart);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "não consegui pedir ao computador: No such file or directory");
}

TEST(Energia, MotivoDaRecusa) {
  const struct {
    const char* saida;
    const char* texto;
  } casos[] = {
      {"execution error: Not authorized to send Apple events to loginwindow. (-1743)\n",
       "o computador não deixou: libere a ação para o seu usuário nas regras do polkit"},
      {"execution error: User canceled. (-128)\n",
       "um programa no computador pediu para salvar antes e o desligamento foi cancelado"},
      {"  Access denied\n", "o computador recusou: Access denied"},
      {"", "o computador recusou: "},
  };
  for (const auto& c : casos) EXPECT_EQ(power::motivo_no_mac(c.saida), c.texto) << c.saida;
}

}  // namespace
}  // namespace tarvonic
