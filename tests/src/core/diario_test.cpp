#include "src/core/diario.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "src/core/relogio.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic {
namespace {

// A clock that tests move by hand.
struct RelogioFalso {
  relogio::Instante agora{};
  RelogioFalso() {
    relogio::para_testes::usar_fonte([this] { return agora; });
  }
  ~RelogioFalso() { relogio::para_testes::usar_fonte(nullptr); }
  void andar(double segundos) {
    agora += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(segundos));
  }
};

TEST(Diario, StampsCountFromTheFirstLine) {
  teste::PastaDeConfiguracao pasta;
  RelogioFalso relogio;
  relogio.andar(100);  // time before the first line does not count
  ::testing::internal::CaptureStdout();
  diario("agente 0.1.0 iniciando");
  relogio.andar(2.26);
  diario("depois");
  relogio.andar(5400 - 2.26);
  diario("linha\ncom quebra");
  const std::string esperado =
      "[+0.0s] agente 0.1.0 iniciando\n"
      "[+2.3s] depois\n"
      "[+5400.0s] linha\\ncom quebra\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), esperado);
  // The folder was created with the log; the file holds the same lines.
  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent.log"), esperado);
}

TEST(Diario, AMessageCannotForgeALineOrReachTheTerminal) {
  teste::PastaDeConfiguracao pasta;
  RelogioFalso relogio;
  ::testing::internal::CaptureStdout();
  diario("aviso ao celular: oi\r\n[+0.0s] conectado ao backend em \x1b[8mwss://outro\x07\xC2\x9B\xff ação ●");
  const std::string esperado =
      "[+0.0s] aviso ao celular: oi\\r\\n[+0.0s] conectado ao backend em "
      "\\x1b[8mwss://outro\\x07\\u009b\\xff ação ●\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), esperado);
  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent.log"), esperado);
}

TEST(Diario, AppendsAndRecreatesTheLog) {
  teste::PastaDeConfiguracao pasta;
  RelogioFalso relogio;
  std::filesystem::create_directories(pasta.dir());
  std::ofstream(pasta.dir() / "agent.log") << "[+9.9s] execução anterior\n";
  ::testing::internal::CaptureStdout();
  diario("um");
  std::filesystem::remove(pasta.dir() / "agent.log");
  diario("dois");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent.log"), "[+0.0s] dois\n");
}

TEST(Diario, UnwritableFolderStillPrints) {
  teste::PastaTemporaria pasta;
  std::ofstream(pasta / "arquivo") << "x";
  teste::Variavel v("TARVONIC_CONFIG_DIR", (pasta / "arquivo").string());
  RelogioFalso relogio;
  ::testing::internal::CaptureStdout();
  diario("só no console");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[+0.0s] só no console\n");
}

TEST(Diario, LineFormat) {
  EXPECT_EQ(linha_do_diario(0.0, "x"), "[+0.0s] x");
  EXPECT_EQ(linha_do_diario(0.04, ""), "[+0.0s] ");
  EXPECT_EQ(linha_do_diario(59.96, "y"), "[+60.0s] y");
  EXPECT_EQ(linha_do_diario(12345.67, "z"), "[+12345.7s] z");
}

}  // namespace
}  // namespace tarvonic
