#include "src/core/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/core/identity.hpp"
#include "src/core/instance.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic {
namespace {

using teste::Variavel;

TEST(Config, ParseSkipsCommentsAndKeepsTheLastValue) {
  const Config c = Config::parse(
      "   \t # comentário\n"
      "chave_a = 1\n"
      "CHAVE_A=2\r\n"
      "sem igual\n"
      "=começa com igual\n"
      "B=a=b\n"
      "C = # não é comentário \n"
      "vazio=\n"
      "ação=x");
  const std::map<std::string, std::string> esperado{
      {"AÇÃO", "x"}, {"B", "a=b"}, {"C", "# não é comentário"}, {"CHAVE_A", "2"}, {"VAZIO", ""}};
  EXPECT_EQ(c.entradas(), esperado);
  EXPECT_EQ(c.get("chave_a"), "2");
  EXPECT_EQ(c.get("nada"), std::nullopt);
}

TEST(Config, WritesHeaderAndSortedKeysAndReadsBack) {
  Config c;
  c.set("b", "2");
  c.set("A", "1");
  c.set("z", "x");
  c.set("Z", "");  // an empty value removes the key
  const std::string texto = c.to_text();
  EXPECT_EQ(texto,
            "# Configuração do agente do Tarvonic.\n"
            "# Uma chave por linha. As variáveis de ambiente de mesmo nome têm\n"
            "# prioridade sobre o que estiver aqui.\n"
            "\n"
            "A=1\n"
            "B=2\n");
  EXPECT_EQ(Config().to_text().size(), 148u);
  EXPECT_EQ(Config::parse(texto), c);
}

TEST(Config, ResolvePrefersANonBlankEnvironmentVariable) {
  const Config c = Config::parse("TARVONIC_X=arquivo\nTARVONIC_VAZIO=\n");
  {
    Variavel v("TARVONIC_X", " amb ");
    EXPECT_EQ(config::resolve(c, "TARVONIC_X"), " amb ");  // untrimmed
  }
  for (const char* branco : {"", "  ", "\t\n"}) {
    Variavel v("TARVONIC_X", branco);
    EXPECT_EQ(config::resolve(c, "TARVONIC_X"), "arquivo") << '"' << branco << '"';
  }
  {
    Variavel v("TARVONIC_X", "\xff\xfe");
    EXPECT_EQ(config::resolve(c, "TARVONIC_X"), "arquivo");
  }
  {
    Variavel v("tarvonic_x", "minúsculo");  // the variable's name is not folded
    Variavel x("TARVONIC_X", std::nullopt);
    EXPECT_EQ(config::resolve(c, "TARVONIC_X"), "arquivo");
  }
  EXPECT_EQ(config::resolve(c, "TARVONIC_VAZIO"), "");
  EXPECT_EQ(config::resolve(c, "TARVONIC_NADA"), std::nullopt);
}

// One setting per line: a value or key that could start another line (or make the file unreadable)
// is refused by the writer, and the file on disk stays as it was.
TEST(ConfigFile, ControlCharactersAreRefused) {
  teste::PastaDeConfiguracao p;
  Config antiga;
  antiga.set("TARVONIC_BACKEND_URL", "wss://antigo/ws/agent");
  ASSERT_TRUE(save_config(antiga).ok());
  const std::string no_disco = teste::ler(p.dir() / "agent.conf");
  const std::string chave_da_url = "TARVONIC_BACKEND_URL";
  struct Caso {
    const char* nome;
    std::string chave, valor;
    std::string erro;  // empty: written
  };
  const std::string de_valor =
      "o valor de TARVONIC_BACKEND_URL tem caracteres de controle ou que não são UTF-8";
  const Caso casos[] = {
      {"quebra de linha no valor", chave_da_url, "wss://x/ws\nTARVONIC_UPDATE_PUBLIC_KEY=abc", de_valor},
      {"retorno no valor", chave_da_url, "wss://x/ws\rTARVONIC_UPDATE_PUBLIC_KEY=abc", de_valor},
      {"nulo no valor", chave_da_url, std::string("wss://x\0y", 9), de_valor},
      {"escape no valor", chave_da_url, "wss://x/\x1b[2J", de_valor},
      {"DEL no valor", chave_da_url, "wss://x/\x7f", de_valor},
      {"NEL no valor", chave_da_url, "wss://x/\xC2\x85", de_valor},
      {"valor que não é UTF-8", chave_da_url, "wss://x/\xff", de_valor},
      {"quebra de linha na chave", "A\nTARVONIC_UPDATE_PUBLIC_KEY", "abc",
       "a chave A\\nTARVONIC_UPDATE_PUBLIC_KEY tem caracteres de controle ou que não são UTF-8"},
      {"TAB no meio do valor", "TARVONIC_ICE_SERVERS", "stun:a:3478,\tstun:b:3478", ""},
      {"acentos e símbolos", "TARVONIC_X", "ação ● \xC2\xA0 fim", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Config nova = antiga;
    nova.set(c.chave, c.valor);
    const auto r = save_config(nova);
    if (c.erro.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(load_config(), nova);
      ASSERT_TRUE(save_config(antiga).ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "não consegui gravar " + (p.dir() / "agent.conf").string() + ": " + c.erro);
    EXPECT_EQ(teste::ler(p.dir() / "agent.conf"), no_disco);
    EXPECT_FALSE(load_config().get("TARVONIC_UPDATE_PUBLIC_KEY"));
  }
}

TEST(ConfigDir, Precedence) {
  struct Caso {
    std::optional<std::string> config, xdg, home;
    std::string esperado;
  };
  const Caso casos[] = {
      {"/x", "/y", "/Users/a", "/x/tarvonic"},
      {"", "/y", "/Users/a", "tarvonic"},
      {std::nullopt, "/y", "/Users/a", "/y/tarvonic"},
      {std::nullopt, std::nullopt, "/Users/a", "/Users/a/.config/tarvonic"},
      {std::nullopt, std::nullopt, std::nullopt, "./tarvonic"},
  };
  for (const auto& c : casos) {
    Variavel a("TARVONIC_CONFIG_DIR", c.config), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(config_dir(), c.esperado);
    EXPECT_EQ(device_id_path(), std::filesystem::path(c.esperado) / "device_id");
    EXPECT_EQ(agent_secret_path(), std::filesystem::path(c.esperado) / "agent_secret");
  }
}

TEST(ConfigFile, SaveAndLoad) {
  teste::PastaDeConfiguracao p;
  EXPECT_TRUE(load_config().entradas().empty());  // missing file
  Config c;
  c.set("TARVONIC_KEEP_AWAKE", "0");
  ASSERT_TRUE(save_config(c).ok());  // creates the folder
  EXPECT_EQ(load_config(), c);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.dir()), {}), 1) << "no temporary file left";

  std::ofstream(p.dir() / "agent.conf") << "A=1\n\xff\n";
  EXPECT_TRUE(load_config().entradas().empty()) << "not UTF-8 reads as empty";
}

TEST(ConfigFile, SaveFailureReportsThePathAndTheSystemError) {
  teste::PastaTemporaria pasta;
  std::ofstream(pasta / "arquivo") << "não é pasta";
  Variavel v("TARVONIC_CONFIG_DIR", (pasta / "arquivo").string());
  auto r = save_config(Config::parse("A=1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "não consegui gravar " + (pasta / "arquivo/tarvonic/agent.conf").string() + ": Not a directory");
}

// A write that fails half-way (here: the file-size limit, as a full disk would) must leave
// the settings that were there.
TEST(ConfigFile, FailedSaveKeepsTheOldFile) {
  teste::PastaDeConfiguracao p;
  Config antiga;
  antiga.set("TARVONIC_BACKEND_URL", "wss://antigo/ws/agent");
  ASSERT_TRUE(save_config(antiga).ok());

  Config nova = antiga;
  nova.set("TARVONIC_KEEP_AWAKE", std::string(4096, 'x'));
  struct rlimit antes {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &antes), 0);
  auto sinal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit pequeno = antes;
  pequeno.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &pequeno), 0);
  auto r = save_config(nova);
  setrlimit(RLIMIT_FSIZE, &antes);
  std::signal(SIGXFSZ, sinal);

  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("não consegui gravar "), std::string::npos);
  EXPECT_EQ(load_config(), antiga);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.dir()), {}), 1) << "temporary file removed";
}

// Another user's folder, or one that others can write in, would give them the backend address
// and this user's journal: it is refused, and nothing in it is read or written.
TEST(ConfigDir, AFolderOfAnotherUserOrOpenToOthersIsRefused) {
  namespace fs = std::filesystem;
  constexpr uid_t outro = 12345;
  struct Caso {
    const char* nome;
    bool na_base;  // on the folder the variable names, else on its "tarvonic"
    uid_t dono;
    gid_t grupo;
    mode_t modo;
    std::string recusa;  // empty: accepted
  };
  const Caso casos[] = {
      {"base de outro usuário", true, outro, 0, 0700, "pertence a outro usuário (uid 12345)"},
      {"pasta de outro usuário", false, outro, 0, 0700, "pertence a outro usuário (uid 12345)"},
      {"base aberta a todos", true, 0, 0, 0777, "pode ser alterada por outros usuários (permissões 0777)"},
      {"pasta aberta a todos", false, 0, 0, 0703, "pode ser alterada por outros usuários (permissões 0703)"},
      {"pasta de um grupo alheio", false, 0, outro, 0770, "pode ser alterada por outros usuários (permissões 0770)"},
      {"base aberta só à leitura", true, 0, 0, 0755, ""},
      {"pasta do usuário", false, 0, 0, 0755, ""},
  };
  ASSERT_EQ(::geteuid(), 0u) << "the folders of another user are made with chown";
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::PastaTemporaria raiz;
    const fs::path base = raiz / "base";
    fs::create_directories(base / "tarvonic");
    const fs::path alvo = c.na_base ? base : base / "tarvonic";
    ASSERT_EQ(::chown(alvo.c_str(), c.dono, c.grupo), 0);
    ASSERT_EQ(::chmod(alvo.c_str(), c.modo), 0);
    std::ofstream(base / "tarvonic" / "agent.conf") << "TARVONIC_BACKEND_URL=ws://outro/ws/agent\n";
    std::ofstream(raiz / "da-vitima") << "intacto\n";
    fs::create_symlink(raiz / "da-vitima", base / "tarvonic" / "agent.log");
    Variavel v("TARVONIC_CONFIG_DIR", base.string());

    const auto r = conferir_config_dir();
    ::testing::internal::CaptureStdout();
    diario("uma linha");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(teste::ler(raiz / "da-vitima"), "intacto\n") << "never appended through a link";
    if (c.recusa.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(load_config().get("TARVONIC_BACKEND_URL"), "ws://outro/ws/agent");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pasta de configuração recusada: " + alvo.string() + " " + c.recusa);
    EXPECT_TRUE(load_config().entradas().empty());
    EXPECT_FALSE(preparar_config_dir());
    const auto gravado = save_config(Config::parse("A=1"));
    ASSERT_FALSE(gravado.ok());
    EXPECT_EQ(gravado.error(), r.error());
  }
}

// In a folder of the user's own, a link planted in a file's place is not followed either.
TEST(ConfigDir, LinksInTheFilesPlacesAreNotFollowed) {
  namespace fs = std::filesystem;
  teste::PastaDeConfiguracao p;
  ASSERT_TRUE(preparar_config_dir());
  std::ofstream(p.pasta / "da-vitima") << "TARVONIC_BACKEND_URL=ws://outro/ws/agent\n";
  for (const char* nome : {"agent.conf", "device_id", "mostrar-janela"})
    fs::create_symlink(p.pasta / "da-vitima", p.dir() / nome);
  EXPECT_TRUE(load_config().entradas().empty());
  auto id = identity::load_or_create_device_id(device_id_path());
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(id->find("TARVONIC"), std::string::npos) << *id;
  auto primeira = instance::imp::reivindicar();
  auto segunda = instance::imp::reivindicar();  // leaves its marker, truncating whatever is there
  EXPECT_FALSE(segunda.has_value());
  EXPECT_EQ(teste::ler(p.pasta / "da-vitima"), "TARVONIC_BACKEND_URL=ws://outro/ws/agent\n");
}

}  // namespace
}  // namespace tarvonic
