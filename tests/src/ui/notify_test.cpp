// The pairing code: the slot, the file's text and place, who can read it, and how it is replaced.
#include "src/ui/notify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ambiente.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic {
namespace {

namespace fs = std::filesystem;

unsigned modo(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

struct SemAviso {
  ~SemAviso() { notify::on_pairing_code({}); }
};

TEST(CodigoDePareamento, TextoDoArquivo) {
  struct Caso {
    std::string codigo;
    std::uint64_t segundos;
    std::string minutos;
  };
  const Caso casos[] = {{"123456", 600, "10"}, {"AB-12 ç", 59, "0"}, {"x", 119, "1"}, {"", 0, "0"}};
  for (const auto& c : casos) {
    EXPECT_EQ(notify::code_file_text(c.codigo, c.segundos), "Código de pareamento do Tarvonic: " + c.codigo +
                                                                "\nExpira em " + c.minutos +
                                                                " min. Informe este código no aplicativo.\n");
  }
}

TEST(CodigoDePareamento, OndeFicaOArquivo) {
  struct Caso {
    std::optional<std::string> config, xdg, home;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {"/c", "/x", "/h", "/c/tarvonic/pairing-code.txt"},
      {"", "/x", "/h", "tarvonic/pairing-code.txt"},  // set, even empty, wins
      {std::nullopt, "/x", "/h", "/x/tarvonic/pairing-code.txt"},
      {std::nullopt, "", "/h", "tarvonic/pairing-code.txt"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/tarvonic/pairing-code.txt"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    teste::Variavel a("TARVONIC_CONFIG_DIR", c.config), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    const auto p = notify::code_file_path();
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.esperado)
        << c.config.value_or("-") << " " << c.xdg.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST(CodigoDePareamento, SoODonoLeEAPastaSoODonoAbre) {
  SemAviso sem;
  teste::PastaTemporaria base;
  const fs::path config = base / "a" / "b";
  teste::Variavel v("TARVONIC_CONFIG_DIR", config.string());
  // Even with no file-creation mask at all.
  const mode_t antes = ::umask(0);
  notify::announce_pairing_code("482913", 600);
  ::umask(antes);
  const fs::path arquivo = config / "tarvonic" / "pairing-code.txt";
  EXPECT_EQ(ler_arquivo(arquivo), notify::code_file_text("482913", 600));
  EXPECT_EQ(modo(arquivo), 0600u);
  EXPECT_EQ(modo(config / "tarvonic"), 0700u);
  EXPECT_EQ(modo(base / "a"), 0700u);

  // A folder that only lets others read is closed before the code goes in.
  fs::remove_all(config / "tarvonic");
  fs::create_directories(config / "tarvonic");
  ::chmod((config / "tarvonic").c_str(), 0755);
  notify::announce_pairing_code("111111", 60);
  EXPECT_EQ(modo(config / "tarvonic"), 0700u);
  EXPECT_EQ(modo(arquivo), 0600u);

  // One that others may write in is not the user's alone: the code stays out of it.
  fs::remove_all(config / "tarvonic");
  fs::create_directories(config / "tarvonic");
  ::chmod((config / "tarvonic").c_str(), 0777);
  notify::announce_pairing_code("222222", 60);
  EXPECT_FALSE(fs::exists(arquivo));
  EXPECT_EQ(modo(config / "tarvonic"), 0777u);
  ASSERT_TRUE(notify::pending_pairing_code());
  EXPECT_EQ(notify::pending_pairing_code()->codigo, "222222");
}

TEST(CodigoDePareamento, NovoAnuncioSubstituiOArquivoInteiroEChamaAJanela) {
  SemAviso sem;
  teste::PastaDeConfiguracao cfg;
  const fs::path arquivo = cfg.dir() / "pairing-code.txt";
  std::atomic<int> chamadas{0};
  std::string visto_no_arquivo;
  std::optional<notify::Codigo> visto_no_slot;
  notify::on_pairing_code([&] {
    ++chamadas;
    visto_no_arquivo = ler_arquivo(arquivo).value_or("");
    visto_no_slot = notify::pending_pairing_code();
  });

  notify::announce_pairing_code("AAAAAA-muito-longo-para-caber", 600);
  EXPECT_EQ(chamadas, 1);
  const int velho = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(velho, 0);

  notify::announce_pairing_code("BB", 59);
  EXPECT_EQ(chamadas, 2);
  // When the window is told, the new code is already in the slot and in the file.
  EXPECT_EQ(visto_no_arquivo, notify::code_file_text("BB", 59));
  ASSERT_TRUE(visto_no_slot);
  EXPECT_EQ(visto_no_slot->codigo, "BB");
  EXPECT_EQ(visto_no_slot->minutos, 0u);
  // Replaced by a rename: a reader of the old file still has all of it, never a mix.
  char buf[256] = {};
  const ssize_t n = ::pread(velho, buf, sizeof buf, 0);
  ::close(velho);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), notify::code_file_text("AAAAAA-muito-longo-para-caber", 600));
  // No temporary file left behind.
  int arquivos = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cfg.dir())) ++arquivos;
  EXPECT_EQ(arquivos, 1);

  notify::clear_pairing_code();
  EXPECT_FALSE(fs::exists(arquivo));
  EXPECT_FALSE(notify::pending_pairing_code());
  EXPECT_EQ(chamadas, 2);        // clearing does not call the window
  notify::clear_pairing_code();  // nothing left to clear: nothing happens
}

TEST(CodigoDePareamento, SemLugarParaOArquivoAJanelaAindaMostra) {
  SemAviso sem;
  int chamadas = 0;
  notify::on_pairing_code([&] { ++chamadas; });
  teste::PastaTemporaria base;
  std::ofstream(base / "arquivo") << "não é pasta";
  struct Caso {
    std::optional<std::string> config;
    std::optional<std::string> home;
  };
  // No variable at all, and a configuration "folder" that is a file.
  for (const auto& c : {Caso{std::nullopt, std::nullopt}, Caso{(base / "arquivo").string(), std::nullopt}}) {
    teste::Variavel a("TARVONIC_CONFIG_DIR", c.config), b("XDG_CONFIG_HOME", std::nullopt), h("HOME", c.home);
    notify::announce_pairing_code("999999", 300);
    ASSERT_TRUE(notify::pending_pairing_code());
    EXPECT_EQ(notify::pending_pairing_code()->codigo, "999999");
    EXPECT_EQ(notify::pending_pairing_code()->minutos, 5u);
    notify::clear_pairing_code();
    EXPECT_FALSE(notify::pending_pairing_code());
  }
  EXPECT_EQ(chamadas, 2);
  EXPECT_EQ(ler_arquivo(base / "arquivo"), "não é pasta");
}

}  // namespace
}  // namespace tarvonic
