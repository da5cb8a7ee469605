#include "src/core/identity.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic {
namespace {

namespace fs = std::filesystem;

mode_t modo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DeviceId, KeepsAnExistingIdAndReplacesABlankOne) {
  teste::PastaTemporaria pasta;
  const fs::path arquivo = pasta / "a" / "b" / "device_id";
  auto novo = identity::load_or_create_device_id(arquivo);  // creates the folders
  ASSERT_TRUE(novo.ok()) << novo.error();
  EXPECT_TRUE(std::regex_match(*novo, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *novo;
  EXPECT_EQ(ler_arquivo(arquivo), *novo);
  EXPECT_EQ(*identity::load_or_create_device_id(arquivo), *novo);

  std::ofstream(arquivo) << "meu-id\n  ";
  EXPECT_EQ(*identity::load_or_create_device_id(arquivo), "meu-id");
  EXPECT_EQ(ler_arquivo(arquivo), "meu-id\n  ") << "not rewritten";

  for (const char* ruim : {"", " \n\t", "\xff\xfe"}) {
    std::ofstream(arquivo) << ruim;
    auto id = identity::load_or_create_device_id(arquivo);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(ler_arquivo(arquivo), *id);
  }
}

TEST(DeviceId, ReportsTheSystemError) {
  teste::PastaTemporaria pasta;
  std::ofstream(pasta / "arquivo") << "x";
  auto id = identity::load_or_create_device_id(pasta / "arquivo" / "device_id");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "Not a directory");
}

TEST(Secret, StoredTrimmedWithMode0600) {
  teste::PastaTemporaria pasta;
  const fs::path arquivo = pasta / "cfg" / "agent_secret";
  EXPECT_EQ(identity::load_secret(arquivo), "");
  ASSERT_TRUE(identity::save_secret(arquivo, "  s3gredo \n").ok());
  EXPECT_EQ(ler_arquivo(arquivo), "s3gredo");
  EXPECT_EQ(modo(arquivo), 0600u);
  EXPECT_EQ(identity::load_secret(arquivo), "s3gredo");

  ::chmod(arquivo.c_str(), 0644);
  ASSERT_TRUE(identity::save_secret(arquivo, "outro").ok());
  EXPECT_EQ(modo(arquivo), 0600u);
  EXPECT_EQ(identity::load_secret(arquivo), "outro");
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta / "cfg"), {}), 1);

  std::ofstream(arquivo) << " \n";
  EXPECT_EQ(identity::load_secret(arquivo), "");
}

// The stored secret is what lets this computer back in; a failed write must not lose it.
TEST(Secret, FailedWriteKeepsTheStoredSecret) {
  teste::PastaTemporaria pasta;
  const fs::path arquivo = pasta / "agent_secret";
  ASSERT_TRUE(identity::save_secret(arquivo, "segredo-antigo").ok());

  struct rlimit antes {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &antes), 0);
  auto sinal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit pequeno = antes;
  pequeno.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &pequeno), 0);
  auto r = identity::save_secret(arquivo, "segredo-novo-e-comprido");
  setrlimit(RLIMIT_FSIZE, &antes);
  std::signal(SIGXFSZ, sinal);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(identity::load_secret(arquivo), "segredo-antigo");
  EXPECT_EQ(modo(arquivo), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta.caminho()), {}), 1) << "temporary file removed";

  std::ofstream(pasta / "arquivo") << "x";
  auto e = identity::save_secret(pasta / "arquivo" / "agent_secret", "s");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "Not a directory");
}

TEST(Secret, GuardarSegredoAndTheHello) {
  teste::PastaTemporaria pasta;
  client::AgentIdentity id{"dev", "host", "linux", "0.1.0", pasta / "agent_secret", std::nullopt};
  auto h = id.hello();
  EXPECT_EQ(h.secret, "") << "a computer never paired sends an empty secret";
  EXPECT_EQ(h.device_id, "dev");
  EXPECT_EQ(h.maquina, std::nullopt);

  ::testing::internal::CaptureStdout();
  id.guardar_segredo(std::nullopt);
  id.guardar_segredo("   ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(pasta / "agent_secret"));

  ::testing::internal::CaptureStdout();
  id.guardar_segredo(" novo ");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("segredo do aparelho guardado em \"" +
                                                          (pasta / "agent_secret").string() + "\""),
            std::string::npos);
  EXPECT_EQ(id.hello().secret, "novo");

  std::ofstream(pasta / "arquivo") << "x";
  client::AgentIdentity ruim = id;
  ruim.secret_path = pasta / "arquivo" / "agent_secret";
  ::testing::internal::CaptureStdout();
  ruim.guardar_segredo("s");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "FALHA ao guardar o segredo do aparelho em \"" + (pasta / "arquivo/agent_secret").string() +
                "\": Not a directory -                  a próxima conexão será recusada"),
            std::string::npos);

  client::AgentIdentity sem_caminho = id;
  sem_caminho.secret_path.reset();
  EXPECT_EQ(sem_caminho.hello().secret, "");
}

TEST(Maquina, UuidDoIoreg) {
  struct Caso {
    const char* saida;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {"+-o Mac  <class IOPlatformExpertDevice>\n"
       "    \"IOPlatformSerialNumber\" = \"C02\"\n"
       "    \"IOPlatformUUID\" = \"ABCD-1234\"\n",
       "ABCD-1234"},
      {"\"IOPlatformUUID\"=  \"\"x\"\" = y\n", "x"},
      {"\"IOPlatformUUID\" sem igual\n\"IOPlatformUUID\" = \"depois\"\n", std::nullopt},
      {"IOPlatformUUID = \"sem aspas na chave\"\n", std::nullopt},
      {"\"IOPlatformUUID\" = \"  \"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(identity::uuid_do_ioreg(c.saida), c.esperado) << c.saida;
}

TEST(Maquina, Resumo) {
  auto a = identity::resumo_da_maquina(" 0E1F2A3B-AAAA-BBBB-CCCC-DDDDEEEEFFFF ");
  auto b = identity::resumo_da_maquina("0e1f2a3b-aaaa-bbbb-cccc-ddddeeeeffff");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(identity::resumo_da_maquina("outro"), a);
  EXPECT_EQ(identity::resumo_da_maquina("  "), std::nullopt);
  EXPECT_TRUE(identity::resumo_da_maquina(std::string(128, 'a')).has_value());
  EXPECT_EQ(identity::resumo_da_maquina(std::string(129, 'a')), std::nullopt);

  teste::PastaTemporaria pasta;
  EXPECT_EQ(identity::imp::machine_id_de(pasta / "machine-id"), std::nullopt);
  std::ofstream(pasta / "machine-id") << "\n";
  EXPECT_EQ(identity::imp::machine_id_de(pasta / "machine-id"), std::nullopt);
  std::ofstream(pasta / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(identity::imp::machine_id_de(pasta / "machine-id"), "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace tarvonic
