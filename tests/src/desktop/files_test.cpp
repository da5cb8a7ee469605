// The home-folder browser: confinement, listings, names, and the file side of transfers.
#include "src/desktop/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void escrever(const fs::path& p, std::string_view conteudo) {
  std::ofstream f(p, std::ios::binary);
  f << conteudo;
}

using tarvonic::teste::ler;

// The names in a folder, sorted.
std::vector<std::string> nomes(const fs::path& pasta) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// HOME at <tmp>/user, with a sibling <tmp>/userX beside it.
struct Casa {
  teste::PastaTemporaria raiz;
  fs::path home = fs::canonical(raiz.caminho()) / "user";
  fs::path irmao = fs::canonical(raiz.caminho()) / "userX";
  teste::Variavel var{"HOME", home.string()};
  Casa() {
    fs::create_directories(home / "Documents");
    fs::create_directories(irmao);
    escrever(irmao / "segredo.txt", "x");
    escrever(raiz / "fora.txt", "fora");
  }
  fs::path inbox() const { return home / "Downloads" / "Tarvonic"; }
};

TEST(Files, ResolveConfinesToTheHomeFolder) {
  Casa c;
  fs::create_directory_symlink(c.raiz.caminho(), c.home / "saida");
  fs::create_directory_symlink(c.home / "Documents", c.home / "atalho");
  fs::create_symlink(c.raiz / "fora.txt", c.home / "fora.txt");
  const std::string fora = "fora da pasta do usuário";
  struct Caso {
    std::string caminho;
    std::string esperado;  // the path, or the error text
    bool ok;
  };
  const Caso casos[] = {
      {"", c.home.string(), true},
      {" \t ", c.home.string(), true},
      {"Documents", (c.home / "Documents").string(), true},
      {(c.home / "Documents").string(), (c.home / "Documents").string(), true},
      {"Documents/../Documents/.", (c.home / "Documents").string(), true},
      {"atalho", (c.home / "Documents").string(), true},
      {"..", fora, false},
      {"../userX/segredo.txt", fora, false},
      {c.irmao.string(), fora, false},
      {"/etc", fora, false},
      {"/etc/passwd", fora, false},
      {"saida", fora, false},
      {"saida/user/Documents", (c.home / "Documents").string(), true},
      {"fora.txt", fora, false},
      {"nada", "caminho inacessível: No such file or directory (os error 2)", false},
      {"Documents\0/../../userX"s, "caminho inacessível: Invalid argument (os error 22)", false},
  };
  for (const auto& caso : casos) {
    auto r = resolve(caso.caminho);
    ASSERT_EQ(r.ok(), caso.ok) << caso.caminho << " " << (r ? r->string() : r.error());
    EXPECT_EQ(r ? r->string() : r.error(), caso.esperado) << caso.caminho;
  }
}

TEST(Files, AHomeThatCannotConfineRefusesEverything) {
  teste::PastaTemporaria cwd;
  fs::create_directory_symlink("/", cwd / "raiz");
  // A relative home would be taken from the working folder: a fresh one, put back at the end.
  struct Aqui {
    fs::path antes = fs::current_path();
    explicit Aqui(const fs::path& p) { fs::current_path(p); }
    ~Aqui() { fs::current_path(antes); }
  } aqui(cwd.caminho());
  const std::string sem = "não consegui descobrir a pasta do usuário (";
  struct Caso {
    std::optional<std::string> home;
    std::string erro;
  };
  const Caso casos[] = {
      {std::nullopt, sem + "a variável HOME não existe)"},
      {"", sem + "a variável HOME está vazia)"},
      {"relativo", sem + "HOME não é um caminho absoluto: relativo)"},
      {"\xff/x", sem + "a variável HOME não é texto válido)"},
      // The root folder, however it is spelt, would hold every path.
      {"/", sem + "HOME é a pasta raiz do sistema)"},
      {"//", sem + "HOME é a pasta raiz do sistema)"},
      {"/./", sem + "HOME é a pasta raiz do sistema)"},
      {"/tmp/..", sem + "HOME é a pasta raiz do sistema)"},
      {(cwd / "raiz").string(), sem + "HOME é a pasta raiz do sistema)"},
      {(cwd / "sumiu").string(), "caminho inacessível: No such file or directory (os error 2)"},
  };
  fs::create_directory(cwd / "relativo");
  for (const auto& caso : casos) {
    teste::Variavel home("HOME", caso.home);
    for (const std::string p : {"/etc/passwd", "", "relativo", "/"}) {
      auto r = resolve(p);
      ASSERT_FALSE(r) << p << " -> " << r->string();
      EXPECT_EQ(r.error(), caso.erro) << p;
      EXPECT_FALSE(open_read(p)) << p;
      EXPECT_FALSE(list_page(p, 0)) << p;
    }
    if (caso.home && caso.home->find("sumiu") != std::string::npos) continue;
    EXPECT_FALSE(inbox());
    EXPECT_FALSE(Incoming::create("a.txt", 1));
  }
  EXPECT_EQ(nomes(cwd.caminho()), (std::vector<std::string>{"raiz", "relativo"}))
      << "nothing created in the working folder";
}

TEST(Files, ListingOrderRowsAndHiddenEntries) {
  Casa c;
  const fs::path p = c.home / "Documents";
  fs::create_directory(p / "b");
  fs::create_directory(p / "a");
  fs::create_directory(p / ".oculta");
  for (const char* n : {"A", "c", "C", "e", "\xC3\x89", "Zeta",
                        "\xC3\xA1"
                        "baco",
                        ".oculto"})
    escrever(p / n, "12345");
  escrever(p / "\xff.txt", "");
  fs::create_directory_symlink(p / "a", p / "link");
  auto l = list_page("Documents", 0);
  ASSERT_TRUE(l) << l.error();
  std::vector<std::string> vistos;
  for (const auto& e : l->entries) vistos.push_back(e.name);
  // Folders first; then by lower case in code-point order (é and á after z); C before c.
  const std::vector<std::string> esperados = {"a",
                                              "b",
                                              "A",
                                              "C",
                                              "c",
                                              "e",
                                              "link",
                                              "Zeta",
                                              "\xC3\xA1"
                                              "baco",
                                              "\xC3\x89",
                                              "\xEF\xBF\xBD.txt"};
  EXPECT_EQ(vistos, esperados);
  EXPECT_EQ(l->total, esperados.size());
  EXPECT_EQ(l->path, p.string());
  ASSERT_EQ(l->parent, c.home.string());
  EXPECT_TRUE(l->shortcuts.empty());
  const auto& pasta = l->entries[0];
  EXPECT_TRUE(pasta.is_dir);
  EXPECT_EQ(pasta.size, 0u);
  EXPECT_EQ(pasta.path, (p / "a").string());
  EXPECT_FALSE(l->entries[2].is_dir);
  EXPECT_EQ(l->entries[2].size, 5u);
  const auto& link = l->entries[6];
  EXPECT_FALSE(link.is_dir) << "a link to a folder is listed as a file";
  EXPECT_EQ(link.size, (p / "a").string().size()) << "with the link's own length";

  escrever(c.home / "arquivo", "");
  auto r = list_page("arquivo", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "não é uma pasta");
}

TEST(Files, PagesOfFiveHundredAndTheirJson) {
  Casa c;
  for (int i = 0; i < 503; ++i) escrever(c.home / ("f" + std::to_string(1000 + i)), "");
  escrever(c.home / ".escondido", "");
  struct Caso {
    std::uint64_t offset;
    std::size_t linhas;
    std::string primeira;
    bool atalhos;
  };
  const Caso casos[] = {
      {0, 500, "Documents", true}, {500, 4, "f1499", false}, {504, 0, "", false}, {9999, 0, "", false}};
  for (const auto& caso : casos) {
    auto l = list_page("", caso.offset);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->total, 504u) << caso.offset;
    EXPECT_EQ(l->offset, caso.offset);
    ASSERT_EQ(l->entries.size(), caso.linhas) << caso.offset;
    if (caso.linhas > 0) EXPECT_EQ(l->entries[0].name, caso.primeira);
    EXPECT_FALSE(l->parent) << "the home folder has no parent";
    EXPECT_EQ(l->shortcuts.size(), caso.atalhos ? shortcuts().size() : 0u) << caso.offset;
  }
  // Past the end: no entries, no shortcuts, no parent; the offset is kept.
  auto fim = list_page("", 9999);
  ASSERT_TRUE(fim);
  const std::string json =
      protocol::serialize(protocol::ClientMessage::FileList{"r1", std::move(fim).value(), std::nullopt});
  EXPECT_EQ(json, R"({"type":"file_list","request_id":"r1","listing":{"path":")" + c.home.string() +
                      R"(","entries":[],"total":504,"offset":9999}})");
  // A first-level folder: its parent, no "offset", no "shortcuts".
  escrever(c.home / "Documents" / "x", "ab");
  auto sub = list_page("Documents", 0);
  ASSERT_TRUE(sub);
  const std::string doc = (c.home / "Documents").string();
  EXPECT_EQ(
      protocol::serialize(protocol::ClientMessage::FileList{"r2", std::move(sub).value(), std::nullopt}),
      R"({"type":"file_list","request_id":"r2","listing":{"path":")" + doc + R"(","parent":")" +
          c.home.string() + R"(","entries":[{"name":"x","path":")" + doc +
          R"(/x","is_dir":false,"size":2}],"total":1}})");
}

TEST(Files, ShortcutsKeepExistingFoldersInsideHomeOnce) {
  Casa c;
  fs::create_directory(c.home / "Desktop");
  escrever(c.home / "Pictures", "not a folder");
  fs::create_directory_symlink(c.home / "Documents", c.home / "Music");  // same folder as Documentos
  fs::create_directory_symlink(c.raiz.caminho(), c.home / "Videos");     // outside
  const auto lista = imp_shortcuts();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].name, "Área de Trabalho");
  EXPECT_EQ(lista[0].path, (c.home / "Desktop").string());
  EXPECT_TRUE(lista[0].is_dir);
  EXPECT_EQ(lista[1].name, "Documentos");
  EXPECT_EQ(lista[1].path, (c.home / "Documents").string());
  teste::Variavel vazio("HOME", "");
  EXPECT_TRUE(imp_shortcuts().empty());
}

TEST(Files, SafeName) {
  const std::string longo(300, 'a');
  const std::string acentos = [] {
    std::string s = "a";
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  struct Caso {
    std::string entrada;
    std::string saida;
  };
  const Caso casos[] = {
      {"../../x/relatorio.pdf", "relatorio.pdf"},
      {"C:\\docs\\relatorio.pdf", "relatorio.pdf"},
      {"../../.bashrc", "bashrc"},
      {"  ..foto.png.  ", "foto.png"},
      {"a:b?c.txt", "abc.txt"},
      {"a.?", "a."},
      {"x\x01y\x7f"
       "z\xC2\x85.txt",
       "xyz.txt"},
      {"", "arquivo"},
      {"...", "arquivo"},
      {"???", "arquivo"},
      {"..", "arquivo"},
      {"con.txt", "_con.txt"},
      {"CON.txt", "_CON.txt"},
      {"nul .txt", "_nul .txt"},
      {"CONIN$", "_CONIN$"},
      {"lpt9.log", "_lpt9.log"},
      {"COM0", "COM0"},
      {"console.log", "console.log"},
      {longo + ".txt", std::string(MAIOR_NOME - 1 - 4, 'a') + ".txt"},
      {longo, std::string(MAIOR_NOME - 1, 'a')},
      {"x." + longo, "x." + std::string(MAIOR_NOME - 1 - 2, 'a')},
      {acentos, acentos.substr(0, 237)},  // cut on a character boundary
  };
  for (const auto& c : casos) EXPECT_EQ(safe_name(c.entrada), c.saida) << c.entrada;
}

TEST(Files, FreePathSkipsTakenNamesAndUploadsUnderWay) {
  teste::PastaTemporaria p;
  for (const char* n : {"foto.jpg", "foto (2).jpg", "relatorio", "copia.tar.gz", "x.parte"})
    escrever(p / n, "");
  fs::create_symlink(p / "sumiu", p / "pendente");
  struct Caso {
    std::string nome;
    std::string livre;
  };
  const Caso casos[] = {
      {"foto.jpg", "foto (3).jpg"},
      {"novo.jpg", "novo.jpg"},
      {"relatorio", "relatorio (2)"},
      {"copia.tar.gz", "copia.tar (2).gz"},
      {"x", "x (2)"},
      {"pendente", "pendente (2)"},
      {".bashrc", ".bashrc"},
  };
  for (const auto& c : casos) {
    auto r = free_path(p.caminho(), c.nome);
    ASSERT_TRUE(r) << c.nome;
    EXPECT_EQ(r->filename().string(), c.livre) << c.nome;
  }
  // Every numbered name and the fallback taken: a failure, never a name in use.
  escrever(p / "z", "");
  for (int n = 2; n <= 999; ++n) escrever(p / ("z (" + std::to_string(n) + ")"), "");
  // The fallback carries the process id, which in a small pid namespace is one of the numbers
  // already taken.
  if (::getpid() > 999) {
    auto ultimo = free_path(p.caminho(), "z");
    ASSERT_TRUE(ultimo);
    EXPECT_EQ(ultimo->filename().string(), "z (" + std::to_string(::getpid()) + ")");
    escrever(*ultimo, "");
  }
  auto nenhum = free_path(p.caminho(), "z");
  ASSERT_FALSE(nenhum);
  EXPECT_EQ(nenhum.error(), "File exists (os error 17)");
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Files, IncomingWritesUnderParteAndTakesItsNameWhenComplete) {
  Casa c;
  auto e = Incoming::create("../../x/foto.jpg", 10);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->final_path(), c.inbox() / "foto.jpg");
  EXPECT_EQ(nomes(c.inbox()), std::vector<std::string>{"foto.jpg.parte"});
  struct stat st;
  ASSERT_EQ(::stat(e->temporary_path().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  ASSERT_TRUE(e->write(bytes("123456")));
  ASSERT_TRUE(e->write(bytes("7890")));
  for (int i = 0; i < 2; ++i) {
    auto mais = e->write(bytes("x"));
    ASSERT_FALSE(mais);
    EXPECT_EQ(mais.error(), "arquivo maior que o limite de 10 bytes");
  }
  EXPECT_EQ(ler(e->temporary_path()), "1234567890");
  std::move(*e).cancel();
  EXPECT_TRUE(nomes(c.inbox()).empty());

  auto ok = Incoming::create("foto.jpg", 3);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->write(bytes("abc")));
  auto fim = std::move(*ok).finish();
  ASSERT_TRUE(fim) << fim.error();
  EXPECT_EQ(*fim, (c.inbox() / "foto.jpg").string());
  EXPECT_EQ(nomes(c.inbox()), std::vector<std::string>{"foto.jpg"});

  auto segunda = Incoming::create("foto.jpg", 0);
  ASSERT_TRUE(segunda);
  EXPECT_EQ(std::move(*segunda).finish().value(), (c.inbox() / "foto (2).jpg").string()) << "an empty upload";
  EXPECT_EQ(ler(c.inbox() / "foto (2).jpg"), "");
  EXPECT_EQ(ler(c.inbox() / "foto.jpg"), "abc");

  {
    auto largado = Incoming::create("largado.bin", 5);
    ASSERT_TRUE(largado);
    ASSERT_TRUE(largado->write(bytes("ab")));
  }
  EXPECT_EQ(ler(c.inbox() / "largado.bin.parte"), "ab") << "a dropped upload leaves its partial file";
}

TEST(Files, IncomingRefusesASizeOtherThanTheOneDeclared) {
  Casa c;
  struct Caso {
    std::uint64_t declarado;
    std::uint64_t limite;
    std::vector<std::string> pedacos;
    std::string erro;  // of the last write, or of finish when every write passed
  };
  const Caso casos[] = {
      {10, LIMITE, {"1234"}, "arquivo incompleto: recebi 4 de 10 bytes"},
      {10, LIMITE, {}, "arquivo incompleto: recebi 0 de 10 bytes"},
      {4, LIMITE, {"12", "345"}, "arquivo maior que o limite de 4 bytes"},
      {200, 100, {std::string(100, 'a'), "b"}, "arquivo maior que o limite de 100 bytes"},
  };
  for (const auto& caso : casos) {
    auto e = Incoming::create("curto.bin", caso.declarado, caso.limite);
    ASSERT_TRUE(e);
    std::optional<std::string> erro;
    for (const auto& p : caso.pedacos) {
      if (auto r = e->write(bytes(p)); !r) erro = r.error();
    }
    if (!erro) {
      auto fim = std::move(*e).finish();
      ASSERT_FALSE(fim) << *fim;
      erro = fim.error();
    } else {
      std::move(*e).cancel();
    }
    EXPECT_EQ(*erro, caso.erro);
    EXPECT_TRUE(nomes(c.inbox()).empty()) << caso.erro << ": neither a final nor a partial file";
  }
}

TEST(Files, SameNameUploadsSideBySideNeverShareOrReplaceAFile) {
  Casa c;
  // Each upload of a pair gets its own partial file; each lands under its own name, with its own bytes.
  struct Caso {
    std::vector<std::string> nomes;
    bool inverso;                     // finished in the reverse order of creation
    std::vector<std::string> finais;  // in finishing order
  };
  const Caso casos[] = {
      {{"x", "x"}, true, {"x (2)", "x"}},
      {{"x", "x.parte"}, true, {"x (2).parte", "x"}},
      // "x.parte" finishes while "x.parte" is the other upload's partial file.
      {{"x.parte", "x"}, false, {"x (2).parte", "x"}},
  };
  for (const auto& caso : casos) {
    fs::remove_all(c.inbox());
    std::vector<Incoming> envios;
    for (std::size_t i = 0; i < caso.nomes.size(); ++i) {
      auto e = Incoming::create(caso.nomes[i], 1);
      ASSERT_TRUE(e) << e.error();
      ASSERT_TRUE(e->write(bytes(std::to_string(i))));
      envios.push_back(std::move(e).value());
    }
    EXPECT_NE(envios[0].temporary_path(), envios[1].temporary_path());
    for (std::size_t k = 0; k < envios.size(); ++k) {
      const std::size_t i = caso.inverso ? envios.size() - 1 - k : k;
      auto fim = std::move(envios[i]).finish();
      ASSERT_TRUE(fim) << fim.error();
      EXPECT_EQ(fs::path(*fim).filename(), caso.finais[k]) << caso.nomes[i];
      EXPECT_EQ(ler(*fim), std::to_string(i));
    }
    EXPECT_EQ(nomes(c.inbox()).size(), 2u);
  }
  // A file that appears at the final name while the upload runs is kept.
  fs::remove_all(c.inbox());
  auto e = Incoming::create("a.txt", 4);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->write(bytes("novo")));
  escrever(c.inbox() / "a.txt", "antigo");
  auto fim = std::move(*e).finish();
  ASSERT_TRUE(fim);
  EXPECT_EQ(*fim, (c.inbox() / "a (2).txt").string());
  EXPECT_EQ(ler(c.inbox() / "a.txt"), "antigo");
  EXPECT_EQ(ler(c.inbox() / "a (2).txt"), "novo");
}

TEST(Files, OpenReadTakesRegularFilesInsideHomeOnly) {
  Casa c;
  escrever(c.home / "Documents" / "nota.txt", "conteudo");
  fs::create_symlink(c.home / "Documents" / "nota.txt", c.home / "link");
  fs::create_symlink(c.raiz / "fora.txt", c.home / "fora");
  ASSERT_EQ(::mkfifo((c.home / "fila").c_str(), 0600), 0);
  struct Caso {
    std::string caminho;
    std::string resultado;  // the content, or the error text
    bool ok;
  };
  const Caso casos[] = {
      {"Documents/nota.txt", "conteudo", true},
      {"link", "conteudo", true},
      {"Documents", "não é um arquivo", false},
      {"", "não é um arquivo", false},
      {"fila", "não é um arquivo", false},
      {"fora", "fora da pasta do usuário", false},
      {"nada", "caminho inacessível: No such file or directory (os error 2)", false},
  };
  for (const auto& caso : casos) {
    auto r = open_read(caso.caminho);
    ASSERT_EQ(r.ok(), caso.ok) << caso.caminho << ": " << (r ? "" : r.error());
    if (!r) {
      EXPECT_EQ(r.error(), caso.resultado) << caso.caminho;
      continue;
    }
    EXPECT_EQ(r->size(), caso.resultado.size());
    std::vector<std::uint8_t> buf(64);
    auto n = r->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), caso.resultado);
  }
}

using teste::correndo;

// HOME with a folder `pasta` and, beside it, `troca`: a link to a folder outside holding files of
// the same names with other bytes.
struct Corrida : Casa {
  fs::path fora = raiz / "fora";
  Corrida() {
    fs::create_directories(home / "pasta");
    fs::create_directories(fora / "Tarvonic");
    escrever(home / "pasta" / "a.txt", "de dentro");
    escrever(home / "pasta" / "so-dentro", "");
    escrever(fora / "a.txt", "DE FORA!!");
    escrever(fora / "so-fora", "");
    fs::create_directory_symlink(fora, home / "troca");
  }
};

TEST(Files, OpensBeneathAFolderFollowNoLinkOnAnyComponent) {
  Corrida c;
  fs::create_symlink(c.home / "pasta" / "a.txt", c.home / "pasta" / "atalho");
  const int casa = ::open(c.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(casa, 0);
  using Abridor = rt::Result<int, int> (*)(int, const fs::path&, int);
  struct Caso {
    std::string relativo;
    int flags;
    int erro;  // 0: opens
  };
  const Caso casos[] = {
      {"pasta/a.txt", O_RDONLY, 0},
      {"pasta", O_RDONLY | O_DIRECTORY, 0},
      {"", O_PATH | O_DIRECTORY, 0},
      {"troca/a.txt", O_RDONLY, ELOOP},
      {"troca", O_RDONLY | O_DIRECTORY, ELOOP},
      {"troca", O_PATH, ELOOP},
      {"pasta/atalho", O_RDONLY, ELOOP},
      {"pasta/atalho", O_PATH, ELOOP},
      {"..", O_PATH, EXDEV},
      {"pasta/../pasta/a.txt", O_RDONLY, EXDEV},
      {"pasta/a.txt/x", O_RDONLY, ENOTDIR},
      {"nada", O_RDONLY, ENOENT},
  };
  for (Abridor abrir : {&imp::abrir_abaixo, &imp::abrir_passo_a_passo}) {
    for (const auto& caso : casos) {
      auto r = abrir(casa, caso.relativo, caso.flags);
      if (r) ::close(*r);
      EXPECT_EQ(r ? 0 : r.error(), caso.erro) << caso.relativo;
    }
    // Racing a swap of the folder for the link: the file inside, or a refusal; never the one outside.
    int dentro_lidos = 0;
    const int erro = correndo(c.home / "pasta", c.home / "troca", 3000, [&] {
      auto r = abrir(casa, "pasta/a.txt", O_RDONLY);
      if (!r) {
        EXPECT_TRUE(r.error() == ELOOP || r.error() == ENOENT) << r.error();
        return;
      }
      char b[32];
      const ssize_t n = ::read(*r, b, sizeof b);
      ::close(*r);
      ASSERT_EQ(std::string(b, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "de dentro");
      ++dentro_lidos;
    });
    EXPECT_EQ(erro, 0);
    EXPECT_GT(dentro_lidos, 0);
  }
  ::close(casa);
}

TEST(Files, AFolderSwappedForALinkOutsideLetsNothingOutsideThrough) {
  Corrida c;
  int lidos = 0, listados = 0;
  int erro = correndo(c.home / "pasta", c.home / "troca", 1500, [&] {
    if (auto r = open_read("pasta/a.txt")) {
      std::vector<std::uint8_t> buf(64);
      auto n = r->read(buf);
      ASSERT_TRUE(n);
      ASSERT_EQ(std::string(buf.begin(), buf.begin() + *n), "de dentro");
      ++lidos;
    }
    if (auto l = list_page((c.home / "pasta").string(), 0)) {
      ASSERT_EQ(l->entries.size(), 2u);
      for (const auto& e : l->entries) ASSERT_NE(e.name, "so-fora");
      ++listados;
    }
  });
  EXPECT_EQ(erro, 0);
  EXPECT_GT(lidos, 0);
  EXPECT_GT(listados, 0);

  // Uploads: the inbox's parent folder swapped for the same link.
  fs::create_directories(c.inbox());
  int recebidos = 0;
  erro = correndo(c.home / "Downloads", c.home / "troca", 600, [&] {
    auto e = Incoming::create("x.bin", 4);
    if (!e) return;
    if (!e->write(bytes("abcd")) || !std::move(*e).finish()) return;
    ++recebidos;
  });
  EXPECT_EQ(erro, 0);
  EXPECT_GT(recebidos, 0);
  EXPECT_TRUE(nomes(c.fora / "Tarvonic").empty()) << "nothing was written outside";
  EXPECT_EQ(nomes(c.inbox()).size(), static_cast<std::size_t>(recebidos));
}

}  // namespace
}  // namespace tarvonic::files
