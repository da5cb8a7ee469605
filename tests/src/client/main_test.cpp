// The one-off modes of the executable, run as a user would.
#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "processo.hpp"
#include "src/core/inicio.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic {
namespace {

TEST(Executavel, OneOffModes) {
  teste::PastaDeConfiguracao pasta;
  const auto& p = pasta.pasta.caminho();
  const auto saida = [&](const char* nome) { return ler_arquivo(p / (std::string(nome) + ".out")).value_or("?"); };

  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "uso", {"ajuda"}), 0);
  EXPECT_EQ(saida("uso"), std::string(TEXTO_DE_USO) + "\n");
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "uso2", {"--aplicar-atualizacao", "abc"}), 0);
  EXPECT_EQ(saida("uso2"), saida("uso"));

  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "lic", {"licencas"}), 0);
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "lic2", {"-psn_0_1", "licenses"}), 0);
  EXPECT_EQ(saida("lic"), texto_das_licencas());
  EXPECT_EQ(saida("lic2"), saida("lic"));

  // None of these touched the configuration folder (install, uninstall and status have tests of
  // their own with the installation).
  EXPECT_FALSE(std::filesystem::exists(pasta.dir()));
}

}  // namespace
}  // namespace tarvonic
