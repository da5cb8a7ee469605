#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/system/permissoes_mac.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic {
namespace {

namespace fs = std::filesystem;
using permissoes_mac::Permissao;
using teste::PastaDeConfiguracao;
using teste::Variavel;

using tarvonic::teste::esperar;
using tarvonic::teste::ler;

TEST(Reabrir, PacoteEComando) {
  const struct {
    const char* executavel;
    const char* pacote;  // nullptr: none
    const char* comando;
  } casos[] = {
      {"/Applications/Tarvonic.app/Contents/MacOS/tarvonic-agent", "/Applications/Tarvonic.app",
       "sleep 1; /usr/bin/open '/Applications/Tarvonic.app'"},
      {"/Users/o'neil/Tarvonic.app/Contents/MacOS/tarvonic-agent", "/Users/o'neil/Tarvonic.app",
       "sleep 1; /usr/bin/open '/Users/o'\\''neil/Tarvonic.app'"},
      {"/x/Tarvonic.APP/Contents/MacOS/tarvonic-agent", nullptr,
       "sleep 1; '/x/Tarvonic.APP/Contents/MacOS/tarvonic-agent' &"},
      {"/x/Tarvonic.app/Contents/tarvonic-agent", nullptr,
       "sleep 1; '/x/Tarvonic.app/Contents/tarvonic-agent' &"},
      {"/opt/it's/tarvonic-agent", nullptr, "sleep 1; '/opt/it'\\''s/tarvonic-agent' &"},
      {"/t/a b$(x)\"`y`", nullptr, "sleep 1; '/t/a b$(x)\"`y`' &"},
  };
  for (const auto& c : casos) {
    const auto pacote = permissoes_mac::pacote_do_app(c.executavel);
    if (c.pacote) {
      EXPECT_EQ(pacote, fs::path(c.pacote)) << c.executavel;
    } else {
      EXPECT_FALSE(pacote) << c.executavel;
    }
    EXPECT_EQ(permissoes_mac::comando_de_reabrir(c.executavel), c.comando) << c.executavel;
  }
  // Here the executable is always started itself, bundle or not.
  EXPECT_EQ(permissoes_mac::comando_de_reabrir_executavel("/A.app/Contents/MacOS/a"),
            "sleep 1; '/A.app/Contents/MacOS/a' &");
}

struct Caso {
  std::vector<std::string> xvfb;
  std::vector<Permissao> faltando;
  const char* tela;
  const char* acessibilidade;
};

TEST(Permissoes, ComESemXtest) {
  const Caso casos[] = {
      {{"-screen", "0", "640x480x24"}, {}, "liberada", "liberada"},
      {{"-screen", "0", "640x480x24", "-extension", "XTEST"},
       {Permissao::Acessibilidade},
       "liberada",
       "falta"},
  };
  for (const auto& c : casos) {
    PastaDeConfiguracao pasta;
    testkit::Xvfb x(c.xvfb);
    ASSERT_TRUE(x.running()) << x.error();
    testkit::Xvfb::Scope d(x);
    EXPECT_EQ(permissoes_mac::faltando(), c.faltando) << c.xvfb.size();
    permissoes_mac::conferir_na_partida();
    const std::string diario = ler(pasta.dir() / "agent.log");
    EXPECT_NE(diario.find(std::string("permissão Gravação de Tela: ") + c.tela + "\n"), std::string::npos)
        << diario;
    EXPECT_NE(diario.find(std::string("permissão Acessibilidade: ") + c.acessibilidade + "\n"),
              std::string::npos)
        << diario;
  }
}

TEST(Permissoes, SemTelaFaltamAsDuas) {
  Variavel d("DISPLAY", std::nullopt);
  EXPECT_EQ(permissoes_mac::faltando(),
            (std::vector<Permissao>{Permissao::GravacaoDeTela, Permissao::Acessibilidade}));
}

TEST(Permissoes, AbrirAjustesExplicaNoDiario) {
  PastaDeConfiguracao pasta;
  Variavel d("DISPLAY", ":77");
  permissoes_mac::abrir_ajustes(Permissao::Acessibilidade);
  permissoes_mac::abrir_ajustes(Permissao::GravacaoDeTela);
  const std::string diario = ler(pasta.dir() / "agent.log");
  EXPECT_NE(diario.find("XTEST"), std::string::npos) << diario;
  EXPECT_NE(diario.find(":77"), std::string::npos) << diario;
}

TEST(Permissoes, OsPassosParaLiberarFalamDoLinuxEDaTela) {
  Variavel d("DISPLAY", ":77");
  for (const Permissao p : {Permissao::GravacaoDeTela, Permissao::Acessibilidade}) {
    const std::string t = permissoes_mac::passos_para_liberar(p);
    SCOPED_TRACE(t);
    EXPECT_EQ(t.rfind(std::string(permissoes_mac::nome(p)) + " no Linux\n\n", 0), 0u);
    EXPECT_NE(t.find(":77"), std::string::npos);
    EXPECT_NE(t.find("\"Reabrir o Tarvonic\""), std::string::npos);
    EXPECT_EQ(t.find("Mac"), std::string::npos);
    EXPECT_EQ(t.find("Ajustes do Sistema"), std::string::npos);
  }
  EXPECT_NE(permissoes_mac::passos_para_liberar(Permissao::Acessibilidade).find("XTEST"), std::string::npos);
}

// The relaunch must outlive the process that asked for it: the calling process ends at once, and
// the shell, in a session of its own, starts the new copy a second later.
TEST(Reabrir, NovaCopiaComecaDepoisQueOChamadorSaiu) {
  PastaDeConfiguracao pasta;
  const fs::path dir = pasta.pasta / "it's a folder";
  fs::create_directories(dir);
  const fs::path marca = dir / "marca";
  std::ofstream(marca) << "#!/bin/sh\n"
                       << "d=$(dirname \"$0\")\n"
                       << "pid=$(cat \"$d/pid\")\n"
                       << "st=$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | cut -d' ' -f1)\n"
                       << "case \"$st\" in ''|Z|X) e=saiu;; *) e=vivo;; esac\n"
                       << "sid=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)\n"
                       << "echo \"$e $sid\" > \"$d/estado.tmp\"\n"
                       << "mv \"$d/estado.tmp\" \"$d/estado\"\n";
  fs::permissions(marca, fs::perms::owner_all);

  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    std::ofstream(dir / "pid") << ::getpid() << "\n";
    permissoes_mac::imp::reabrir_para(marca);
    ::_exit(3);  // reabrir came back: the shell did not start
  }
  int st = 0;
  ASSERT_EQ(::waitpid(filho, &st, 0), filho);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  ASSERT_TRUE(esperar([&] { return fs::exists(dir / "estado"); })) << "the new copy never started";
  std::istringstream estado(ler(dir / "estado"));
  std::string como;
  pid_t sessao = 0;
  estado >> como >> sessao;
  EXPECT_EQ(como, "saiu") << "started before the caller had ended";
  EXPECT_NE(sessao, ::getsid(0)) << "the relaunch stayed in the caller's session";
}

}  // namespace
}  // namespace tarvonic
