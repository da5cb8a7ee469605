#include "src/core/migracao.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "src/core/config_dir.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic {
namespace {

namespace fs = std::filesystem;

TEST(Migracao, TrocarServidor) {
  struct Caso {
    const char* url;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {"wss://dev.brimsolet.com/ws/agent", "wss://backend.tarvonic.com/ws/agent"},
      {"ws://DEV.Brimsolet.COM:8443/ws/agent?x=1", "ws://backend.tarvonic.com:8443/ws/agent?x=1"},
      {"wss://dev.brimsolet.com?q", "wss://backend.tarvonic.com?q"},
      {"qualquer://dev.brimsolet.com", "qualquer://backend.tarvonic.com"},
      {"wss://dev.brimsolet.com.example/ws", std::nullopt},
      {"wss://backend.tarvonic.com/ws/agent", std::nullopt},
      {"dev.brimsolet.com/ws/agent", std::nullopt},
      {"wss:///ws", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(migracao::trocar_servidor(c.url), c.esperado) << c.url;
}

TEST(Migracao, RenomearChaves) {
  EXPECT_EQ(migracao::renomear_chaves("BRIMSOLET_BACKEND_URL=x\n BRIMSOLET_BACKEND_URL=x"),
            "TARVONIC_BACKEND_URL=x\n BRIMSOLET_BACKEND_URL=x");
  EXPECT_EQ(migracao::renomear_chaves("# c\r\nBRIMSOLET_A=1\r\nbrimsolet_b=2\r\n\r\n"),
            "# c\nTARVONIC_A=1\nbrimsolet_b=2\n\n");
  EXPECT_EQ(migracao::renomear_chaves(""), "");
}

TEST(Migracao, RetiredServerRewritesTheSettingsFile) {
  teste::PastaDeConfiguracao pasta;
  Config c;
  c.set("TARVONIC_BACKEND_URL", "wss://dev.brimsolet.com/ws/agent");
  c.set("OUTRA", "1");
  ASSERT_TRUE(save_config(c).ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(migrar_servidor_antigo("wss://dev.brimsolet.com/ws/agent"), "wss://backend.tarvonic.com/ws/agent");
  const std::string saida = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(saida.find("servidor antigo trocado: wss://dev.brimsolet.com/ws/agent → "
                       "wss://backend.tarvonic.com/ws/agent"),
            std::string::npos);
  EXPECT_EQ(load_config().get("TARVONIC_BACKEND_URL"), "wss://backend.tarvonic.com/ws/agent");
  EXPECT_EQ(load_config().get("OUTRA"), "1");

  // From the environment: the file (on another host) is left alone; other URLs pass through.
  c.set("TARVONIC_BACKEND_URL", "wss://meu/ws/agent");
  ASSERT_TRUE(save_config(c).ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(migrar_servidor_antigo("ws://dev.brimsolet.com:1/x"), "ws://backend.tarvonic.com:1/x");
  EXPECT_EQ(migrar_servidor_antigo("wss://meu/ws/agent"), "wss://meu/ws/agent");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(load_config(), c);
}

struct PastasDeMigracao : ::testing::Test {
  teste::PastaDeConfiguracao pasta;
  fs::path antiga = pasta.pasta / "brimsolet";
  void SetUp() override {
    fs::create_directories(antiga / "sub");
    std::ofstream(antiga / "agent.conf") << "BRIMSOLET_BACKEND_URL=wss://a/ws/agent\nOUTRA=1\n";
    std::ofstream(antiga / "device_id") << "id-antigo";
    std::ofstream(antiga / "agent_secret") << "segredo";
    ::chmod((antiga / "agent_secret").c_str(), 0600);
    std::ofstream(antiga / "sub" / "dentro") << "x";
  }
};

TEST_F(PastasDeMigracao, CopiesFilesIntoANewFolder) {
  ASSERT_EQ(config_dir_antiga(), antiga);
  // What a start-up writes before the migration runs.
  const bool existia = pasta_de_configuracao_existe();
  EXPECT_FALSE(existia);
  fs::create_directories(pasta.dir());
  std::ofstream(pasta.dir() / "agent.log") << "[+0.0s] agente 0.1.0 iniciando\n";
  std::ofstream(pasta.dir() / "agente.lock");

  ::testing::internal::CaptureStdout();
  migrar_configuracao_antiga(existia);
  const std::string saida = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(saida.find("configuração migrada de " + antiga.string() + " para " + pasta.dir().string()),
            std::string::npos);

  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent.conf"), "TARVONIC_BACKEND_URL=wss://a/ws/agent\nOUTRA=1\n");
  EXPECT_EQ(ler_arquivo(pasta.dir() / "device_id"), "id-antigo");
  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent_secret"), "segredo");
  struct stat st {};
  ASSERT_EQ(::stat((pasta.dir() / "agent_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(pasta.dir() / "sub"));
  EXPECT_TRUE(ler_arquivo(pasta.dir() / "agent.log")->starts_with("[+0.0s] agente 0.1.0 iniciando\n"))
      << "this run's journal kept";
  // The old folder is left as it was.
  EXPECT_EQ(ler_arquivo(antiga / "agent.conf"), "BRIMSOLET_BACKEND_URL=wss://a/ws/agent\nOUTRA=1\n");
  EXPECT_TRUE(fs::exists(antiga / "sub" / "dentro"));
}

TEST_F(PastasDeMigracao, LeavesAnEstablishedFolderAlone) {
  fs::create_directories(pasta.dir());
  std::ofstream(pasta.dir() / "device_id") << "id-novo";
  const bool existia = pasta_de_configuracao_existe();
  EXPECT_TRUE(existia);
  EXPECT_FALSE(migracao::migrar(antiga, pasta.dir(), existia));
  EXPECT_EQ(ler_arquivo(pasta.dir() / "device_id"), "id-novo");
  EXPECT_FALSE(fs::exists(pasta.dir() / "agent.conf"));
  // No old folder: nothing to do.
  EXPECT_FALSE(migracao::migrar(pasta.pasta / "nada", pasta.pasta / "outra", false));
}

}  // namespace
}  // namespace tarvonic
