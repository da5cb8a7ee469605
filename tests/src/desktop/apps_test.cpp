// Application lists, launches and closes: the Dock text and names, the XDG entries in temporary data
// folders, launches that must run (or must not), and closes of real processes and X programs.
#include "src/desktop/apps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/desktop/mac.hpp"
#include "src/util/base64.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/x_app.hpp"
#include "tools/testkit/xvfb.hpp"

extern char** environ;

namespace tarvonic::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void escrever(const fs::path& p, std::string_view conteudo) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << conteudo;
}

// A desktop entry for an application (running `true` unless `mais` has an Exec line of its own);
// `mais` adds lines to its group.
void entrada(const fs::path& p, std::string_view nome, std::string_view mais = "") {
  std::string t = "[Desktop Entry]\nType=Application\n";
  if (!mais.starts_with("Exec=") && mais.find("\nExec=") == std::string_view::npos) t += "Exec=true\n";
  if (!nome.empty()) t += "Name=" + std::string(nome) + "\n";
  t += mais;
  escrever(p, t);
}

std::vector<std::string> nomes(const std::vector<AppInfo>& l) {
  std::vector<std::string> r;
  for (const auto& a : l) r.push_back(a.name);
  return r;
}

std::vector<std::string> ids(const std::vector<AppInfo>& l) {
  std::vector<std::string> r;
  for (const auto& a : l) r.push_back(a.id);
  return r;
}

using tarvonic::teste::esperar;

// --- Pure text -----------------------------------------------------------------------------------------

TEST(Apps, DockTextGivesTheApplicationBundlesInOrder) {
  const std::string texto =
      "(\n"
      "        {\n"
      "        \"tile-data\" =         {\n"
      "            \"file-data\" =             {\n"
      "                \"_CFURLString\" = \"file:///Applications/Safari.app/\";\n"
      "                \"_CFURLStringType\" = 15;\n"
      "            };\n"
      "        };\n"
      "    },\n"
      "                \"_CFURLString\" = \"file:///Applications/Utilities/\";\n"
      "                \"_CFURLString\" = \"file:///Users/ana/notas.txt\";\n"
      "                \"_CFURLString\" = \"file:///Applications/Caf%C3%A9%20Novo.app\";\n"
      "                \"_CFURLString\" = \"https://exemplo.com/Web.app\";\n"
      "                \"_CFURLString\" = \"file:///Applications/Mail.APP\";\n"
      "                \"_CFURLString\" = \"file:///Applications/Quebrado.app\n"
      "                \"_CFURLString\" = file:///Applications/SemAspas.app;\n"
      "                _CFURLString = \"file:///Applications/Chave.app\";\n"
      "                \"_CFURLString\" = \"file:///Applications/Notes.app\";";
  EXPECT_EQ(apps_do_dock(texto),
            (std::vector<std::string>{"/Applications/Safari.app", "/Applications/Café Novo.app",
                                      "/Applications/Quebrado.app", "/Applications/Notes.app"}));
  EXPECT_TRUE(apps_do_dock("").empty());
}

TEST(Apps, NameTheMacKnows) {
  const std::pair<std::string, std::string> casos[] = {
      {"C:\\Programs\\Editor.EXE", "Editor"},
      {"/Applications/Notes.app", "Notes"},
      {"Report.pdf", "Report.pdf"},
      {".app", ".app"},
      {"  Atalho.lnk ", "Atalho"},
      {"site.URL", "site"},
      {"pasta/sub\\Nome.App/", ""},
      {"Versão 2.0", "Versão 2.0"},
      {"a.b.exe", "a.b"},
      {"", ""},
  };
  for (const auto& [entrada, esperado] : casos) EXPECT_EQ(nome_para_o_mac(entrada), esperado) << entrada;
}

TEST(Apps, ExecLineQuotingAndFieldCodes) {
  using V = std::vector<std::string>;
  struct Caso {
    std::string exec;
    std::optional<V> esperado;  // nothing: refused
  };
  const Caso casos[] = {
      {"editor --new %U", V{"editor", "--new"}},
      {"editor %f %F %u %d %D %n %N %v %m", V{"editor"}},
      {"  editor   a\tb  ", V{"editor", "a", "b"}},
      {R"("/opt/Meu App/bin" "um arg" "" x)", V{"/opt/Meu App/bin", "um arg", "", "x"}},
      {R"(sh -c "echo \"oi\" \`x\` \$HOME \\ fim")", V{"sh", "-c", R"(echo "oi" `x` $HOME \ fim)"}},
      {"app %i", V{"app", "--icon", "icone-x"}},
      {"app --titulo=%c %k 100%%", V{"app", "--titulo=Meu Nome", "/a/b.desktop", "100%"}},
      {"app --arquivo=%f", V{"app", "--arquivo="}},
      {R"(app "%c")", V{"app", "Meu Nome"}},
      {"app \"sem fim", std::nullopt},
      {"app %x", std::nullopt},
      {"app 50%", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"%f", std::nullopt},
  };
  for (const auto& c : casos) {
    const auto r = imp::argumentos_do_exec(c.exec, "icone-x", "Meu Nome", "/a/b.desktop");
    if (c.esperado) {
      ASSERT_TRUE(r.ok()) << c.exec << ": " << r.error();
      EXPECT_EQ(*r, *c.esperado) << c.exec;
    } else {
      EXPECT_FALSE(r.ok()) << c.exec;
    }
  }
  // Without an icon %i leaves nothing behind.
  const auto sem_icone = imp::argumentos_do_exec("app %i x", "", "n", "k");
  ASSERT_TRUE(sem_icone.ok());
  EXPECT_EQ(*sem_icone, (V{"app", "x"}));
}

// --- XDG folders ---------------------------------------------------------------------------------------

// A home folder with its own data folders: `casa` (XDG_DATA_HOME) and two system folders `a` and `b`
// (XDG_DATA_DIRS, in that order), each with its "applications" folder.
struct Xdg {
  teste::PastaTemporaria raiz;
  fs::path home = fs::canonical(raiz.caminho()) / "home";
  fs::path casa = home / ".local" / "share" / "applications";
  fs::path a = fs::canonical(raiz.caminho()) / "a" / "applications";
  fs::path b = fs::canonical(raiz.caminho()) / "b" / "applications";
  teste::Variavel v_home{"HOME", home.string()};
  teste::Variavel v_dados{"XDG_DATA_HOME", std::nullopt};
  teste::Variavel v_dirs{"XDG_DATA_DIRS", a.parent_path().string() + ":" + b.parent_path().string()};
  teste::Variavel v_config{"XDG_CONFIG_HOME", std::nullopt};
  Xdg() {
    fs::create_directories(casa);
    fs::create_directories(a);
    fs::create_directories(b);
  }
};

TEST(Apps, InstalledListFollowsXdgPrecedenceAndFolding) {
  Xdg x;
  // The same desktop-file id in a later root is shadowed, even by an entry that hides itself.
  entrada(x.casa / "editor.desktop", "Editor");
  entrada(x.a / "editor.desktop", "Editor de Sistema");
  entrada(x.casa / "removido.desktop", "Removido", "Hidden=true\n");
  entrada(x.b / "removido.desktop", "Removido do Sistema");
  // A sub-folder's entry has the id "kde-calc.desktop" and shadows the flat one of that id.
  entrada(x.casa / "kde" / "calc.desktop", "Calculadora");
  entrada(x.a / "kde-calc.desktop", "Calculadora Plana");
  entrada(x.a / "kde" / "fundo" / "profundo.desktop", "Profundo");
  // Folders are followed through links.
  entrada(x.raiz / "fora" / "ligado.desktop", "Ligado");
  fs::create_directory_symlink(x.raiz / "fora", x.b / "ligacao");
  // Left out: hidden from menus, removed, not an application, not an entry at all.
  entrada(x.a / "invisivel.desktop", "Invisível", "NoDisplay=true\n");
  entrada(x.a / "oculto.desktop", "Oculto", "Hidden=true\n");
  escrever(x.a / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://exemplo.com\n");
  escrever(x.a / "sem-grupo.desktop", "Type=Application\nName=Sem Grupo\n");
  entrada(x.a / "copia.desktop.bak", "Cópia");
  entrada(x.a / "leia.txt", "Leia");
  // Names that differ only in ASCII case collapse to the earliest root's; non-ASCII case stays.
  entrada(x.casa / "alfa1.desktop", "alfa");
  entrada(x.b / "alfa2.desktop", "ALFA");
  entrada(x.a / "edito1.desktop", "Édito");
  entrada(x.b / "edito2.desktop", "édito");
  entrada(x.b / "zeta.desktop", "Zeta");
  entrada(x.a / "beta.desktop", "Beta");
  // The Portuguese name wins, and an entry without a name is its file's stem.
  entrada(x.b / "musica.desktop", "Music", "Name[pt]=Música PT\nName[pt_BR]=Música\n");
  entrada(x.b / "video.desktop", "Video", "Name[pt]=Vídeo\n");
  entrada(x.b / "anonimo.desktop", "");

  const auto lista = imp::list_installed();
  EXPECT_EQ(nomes(lista), (std::vector<std::string>{"alfa", "anonimo", "Beta", "Calculadora", "Editor",
                                                    "Ligado", "Música", "Vídeo", "Zeta", "Édito", "édito"}));
  const auto id_de = [&](std::string_view nome) {
    for (const auto& app : lista) {
      if (app.name == nome) return app.id;
    }
    return std::string();
  };
  EXPECT_EQ(id_de("Editor"), (x.casa / "editor.desktop").string());
  EXPECT_EQ(id_de("alfa"), (x.casa / "alfa1.desktop").string());
  EXPECT_EQ(id_de("Calculadora"), (x.casa / "kde" / "calc.desktop").string());
  EXPECT_EQ(id_de("Ligado"), (x.b / "ligacao" / "ligado.desktop").string());
  EXPECT_EQ(id_de("Édito"), (x.a / "edito1.desktop").string());
  EXPECT_EQ(apps::list(AppKind::installed).size(), lista.size());
}

TEST(Apps, InstalledRootsFromTheEnvironment) {
  Xdg x;
  const fs::path dados = x.raiz / "dados";
  teste::Variavel v{"XDG_DATA_HOME", dados.string()};
  entrada(dados / "applications" / "proprio.desktop", "Próprio");
  entrada(x.casa / "ignorado.desktop", "Ignorado");  // ~/.local/share only without XDG_DATA_HOME
  entrada(x.a / "sistema.desktop", "Sistema");
  EXPECT_EQ(nomes(imp::list_installed()), (std::vector<std::string>{"Próprio", "Sistema"}));
  // A relative XDG_DATA_HOME is no folder at all: the default takes its place.
  teste::Variavel relativa{"XDG_DATA_HOME", "relativo"};
  EXPECT_EQ(nomes(imp::list_installed()), (std::vector<std::string>{"Ignorado", "Sistema"}));
}

TEST(Apps, DesktopListTakesTheEntriesOfTheDesktopFolderByFileName) {
  Xdg x;
  entrada(x.home / "Desktop" / "b.desktop", "Bravo");
  entrada(x.home / "Desktop" / "a.desktop", "");
  entrada(x.home / "Desktop" / "Pasta" / "c.desktop", "Dentro");
  escrever(x.home / "Desktop" / "notas.txt", "x");
  EXPECT_EQ(nomes(apps::list(AppKind::desktop)), (std::vector<std::string>{"a", "Bravo"}));
  EXPECT_EQ(ids(imp::list_desktop()),
            (std::vector<std::string>{(x.home / "Desktop" / "a.desktop").string(),
                                      (x.home / "Desktop" / "b.desktop").string()}));

  // user-dirs.dirs may move it.
  entrada(x.home / "Mesa" / "m.desktop", "Na Mesa");
  escrever(x.home / ".config" / "user-dirs.dirs", "# comentário\nXDG_DESKTOP_DIR=\"$HOME/Mesa\"\n");
  EXPECT_EQ(nomes(imp::list_desktop()), (std::vector<std::string>{"Na Mesa"}));
  fs::remove_all(x.home / "Mesa");
  EXPECT_TRUE(imp::list_desktop().empty());
}

TEST(Apps, IconsAreMadeOncePerPath) {
  Xdg x;
  const auto png = mac::icone(mac::ImagemArgb{2, 2, std::vector<std::uint32_t>(4, 0xff00ff00)});
  ASSERT_TRUE(png.has_value());
  const auto bytes = base64::decode(*png);
  ASSERT_TRUE(bytes.ok());
  escrever(x.raiz / "verde.png", std::string(bytes->begin(), bytes->end()));
  entrada(x.a / "com-icone.desktop", "Com Ícone", "Icon=" + (x.raiz / "verde.png").string() + "\n");
  entrada(x.a / "sem-icone.desktop", "Sem Ícone", "Icon=" + (x.raiz / "nenhum.png").string() + "\n");
  auto lista = imp::list_installed();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].icon, png);
  EXPECT_FALSE(lista[1].icon.has_value());
  // Kept for the life of the process, the missing one as missing.
  fs::rename(x.raiz / "verde.png", x.raiz / "nenhum.png");
  lista = imp::list_installed();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].icon, png);
  EXPECT_FALSE(lista[1].icon.has_value());
  EXPECT_EQ(imp::do_pacote((x.a / "sem-icone.desktop").string()).icon, std::nullopt);
}

TEST(Apps, PackageOfAPathThatIsNoEntry) {
  const auto p = imp::do_pacote("/Applications/Notes.app");
  EXPECT_EQ(p.id, "/Applications/Notes.app");
  EXPECT_EQ(p.name, "Notes");
  EXPECT_FALSE(p.icon.has_value());
  EXPECT_EQ(imp::do_pacote("/").name, "/");
  EXPECT_EQ(imp::do_pacote("/opt/.oculto").name, ".oculto");
}

// --- Launching -----------------------------------------------------------------------------------------

// A launch target: a script (run by /bin/sh named in Exec, never by a shell of ours) that leaves a
// report in `saida` for each run: its arguments, its standard input, folder, session and pid.
struct Lancamento : Xdg {
  fs::path saida = fs::canonical(raiz.caminho()) / "saida";
  fs::path script = fs::canonical(raiz.caminho()) / "prova.sh";
  Lancamento() {
    fs::create_directories(saida);
    escrever(script,
             "d=\"$1\"; shift\n"
             "{ printf '%s\\n' \"$@\"; readlink /proc/self/fd/0; pwd; cut -d' ' -f6 /proc/$$/stat; echo $$;"
             " ls /proc/$$/fd | tr '\\n' ' '; echo; }"
             " > \"$d/tmp.$$\"\n"
             "mv \"$d/tmp.$$\" \"$d/rodou.$$\"\n");
  }
  // An entry that runs the script with `argumentos` after the report folder.
  std::string exec(std::string_view argumentos = "") const {
    return "Exec=/bin/sh " + script.string() + " " + saida.string() + " " + std::string(argumentos) + "\n";
  }
  // The lines of the one report that appeared, removed; nothing when none came within the time.
  std::optional<std::vector<std::string>> relatorio(std::chrono::milliseconds limite = 15s) const {
    std::optional<fs::path> achado;
    esperar(
        [&] {
          for (const auto& e : fs::directory_iterator(saida)) {
            if (e.path().filename().string().starts_with("rodou.")) achado = e.path();
          }
          return achado.has_value();
        },
        limite);
    if (!achado) return std::nullopt;
    std::vector<std::string> linhas;
    std::ifstream f(*achado);
    for (std::string l; std::getline(f, l);) linhas.push_back(l);
    fs::remove(*achado);
    return linhas;
  }
  bool nada_rodou() const { return !relatorio(1500ms).has_value(); }
};

TEST(Apps, LaunchRunsTheEntryDetachedAndReapsIt) {
  Lancamento l;
  // A descriptor some library left without close-on-exec is not handed to the program.
  const int base = ::open("/dev/null", O_RDONLY);
  const int aberto = ::fcntl(base, F_DUPFD, 200);
  ::close(base);
  ASSERT_GE(aberto, 200);
  const fs::path arquivo = l.a / "gravador.desktop";
  entrada(arquivo, "Gravador", l.exec("\"um arg\" %U %c %k") + "Icon=gravador\n");
  const auto r = imp::launch(arquivo.string());
  ASSERT_TRUE(r.ok()) << r.error();
  const auto linhas = l.relatorio();
  ASSERT_TRUE(linhas.has_value()) << "the entry's program did not run";
  ASSERT_EQ(linhas->size(), 8u);
  EXPECT_EQ((" " + (*linhas)[7]).find(" " + std::to_string(aberto) + " "), std::string::npos) << (*linhas)[7];
  ::close(aberto);
  EXPECT_EQ((*linhas)[0], "um arg");
  EXPECT_EQ((*linhas)[1], "Gravador");
  EXPECT_EQ((*linhas)[2], arquivo.string());
  EXPECT_EQ((*linhas)[3], "/dev/null");
  EXPECT_EQ((*linhas)[4], l.home.string());
  // A session of its own: the shell leads it.
  EXPECT_EQ((*linhas)[5], (*linhas)[6]);
  EXPECT_NE(std::to_string(::getsid(0)), (*linhas)[5]);
  // Once it ends it is collected: no zombie stays in /proc.
  const fs::path proc = "/proc/" + (*linhas)[6];
  EXPECT_TRUE(esperar([&] { return !fs::exists(proc); })) << "the launched program was left a zombie";
}

TEST(Apps, LaunchByName) {
  Lancamento l;
  entrada(l.casa / "org.teste.Gravador.desktop", "Gravador", l.exec("nome") + "Name[pt_BR]=Gravação\n");
  entrada(l.a / "outro.desktop", "Outro", "Exec=touch \"" + (l.saida / "rodou.x").string() + "\"\n");
  entrada(l.a / "escondido.desktop", "Escondido", l.exec("escondido") + "NoDisplay=true\n");
  entrada(l.a / "tenta.desktop", "Tenta", l.exec("tenta") + "TryExec=/nao/existe\n");
  entrada(l.b / "tenta.desktop", "Tenta", l.exec("tenta") + "TryExec=sh\n");  // shadowed by a's
  entrada(l.b / "tenta2.desktop", "Tenta", l.exec("\"tenta 2\"") + "TryExec=sh\n");
  const std::pair<std::string, std::string> casos[] = {
      {"Gravador", "nome"},
      {"GRAVAÇÃO", ""},  // only ASCII letters fold: no match
      {"Gravação", "nome"},
      {"C:\\Programas\\GRAVADOR.exe", "nome"},
      {"org.teste.gravador", "nome"},
      {"/Applications/Gravador.app", "nome"},
      {"Tenta", "tenta 2"},  // the first one cannot start
  };
  for (const auto& [nome, primeira] : casos) {
    const auto r = imp::launch(nome);
    if (primeira.empty()) {
      ASSERT_FALSE(r.ok()) << nome;
      EXPECT_EQ(r.error(), "o computador não achou o programa: " + nome);
      continue;
    }
    ASSERT_TRUE(r.ok()) << nome << ": " << r.error();
    const auto linhas = l.relatorio();
    ASSERT_TRUE(linhas.has_value()) << nome;
    EXPECT_EQ(linhas->front(), primeira) << nome;
  }
  // By the file name of the program it runs.
  ASSERT_TRUE(imp::launch("TOUCH").ok());
  ASSERT_TRUE(l.relatorio().has_value());

  const std::pair<std::string, std::string> desconhecidos[] = {
      {"Ninguém.exe", "o computador não achou o programa: Ninguém"},
      {"Escondido", "o computador não achou o programa: Escondido"},
      {"", "o computador não achou o programa: "},
      {"/nada/aqui/Ninguem.app", "o computador não achou o programa: Ninguem"},
  };
  for (const auto& [nome, texto] : desconhecidos) {
    const auto r = imp::launch(nome);
    ASSERT_FALSE(r.ok()) << nome;
    EXPECT_EQ(r.error(), texto);
  }
  EXPECT_TRUE(l.nada_rodou());
}

TEST(Apps, LaunchRefusesFilesOutsideTheApplicationAndDesktopFolders) {
  Lancamento l;
  const fs::path inbox = l.home / "Downloads" / "Tarvonic";
  const fs::path na_inbox = inbox / "enviado.desktop";
  entrada(na_inbox, "Enviado", l.exec("inbox"));
  const fs::path fora = l.raiz / "solto" / "solto.desktop";
  entrada(fora, "Solto", l.exec("fora"));
  fs::create_symlink(na_inbox, l.casa / "atalho.desktop");
  const fs::path no_fundo = l.home / "Desktop" / "pasta" / "fundo.desktop";
  entrada(no_fundo, "Fundo", l.exec("fundo"));
  const fs::path texto = l.a / "leia.txt";
  entrada(texto, "Leia", l.exec("texto"));
  const fs::path link = l.a / "site.desktop";
  escrever(link, "[Desktop Entry]\nType=Link\nName=Site\n" + l.exec("link"));
  const fs::path oculto = l.a / "oculto.desktop";
  entrada(oculto, "Oculto", l.exec("oculto") + "Hidden=true\n");
  // Uploads stay out even when the desktop folder is set to the inbox itself.
  escrever(l.home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Downloads/Tarvonic\"\n");

  for (const fs::path& p :
       {na_inbox, fora, l.casa / "atalho.desktop", no_fundo, texto, link, oculto, l.saida, l.script}) {
    const auto r = imp::launch(p.string());
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "o computador não achou o programa: " + p.string());
  }
  EXPECT_TRUE(l.nada_rodou());

  // The desktop folder's own entries do run, and so do links to installed ones.
  escrever(l.home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n");
  const fs::path na_mesa = l.home / "Mesa" / "mesa.desktop";
  entrada(na_mesa, "Mesa", l.exec("mesa"));
  entrada(l.b / "instalado.desktop", "Instalado", l.exec("instalado"));
  fs::create_symlink(l.b / "instalado.desktop", l.home / "Mesa" / "instalado.desktop");
  ASSERT_TRUE(imp::launch(na_mesa.string()).ok());
  auto linhas = l.relatorio();
  ASSERT_TRUE(linhas.has_value());
  EXPECT_EQ(linhas->front(), "mesa");
  ASSERT_TRUE(imp::launch((l.home / "Mesa" / "instalado.desktop").string()).ok());
  linhas = l.relatorio();
  ASSERT_TRUE(linhas.has_value());
  EXPECT_EQ(linhas->front(), "instalado");
}

TEST(Apps, LaunchNeverReadsAnEntryThroughAFolderSwappedForALink) {
  Lancamento l;
  // An installed folder whose entry does not run, and beside it a link to the inbox, where an
  // uploaded entry of the same name would run the script.
  entrada(l.a / "pasta" / "x.desktop", "Guardada", "Hidden=true\n");
  const fs::path inbox = l.home / "Downloads" / "Tarvonic";
  entrada(inbox / "x.desktop", "Enviada", l.exec("enviada"));
  fs::create_directory_symlink(inbox, l.a / "troca");
  const std::string alvo = (l.a / "pasta" / "x.desktop").string();
  int recusas = 0;
  const int erro = teste::correndo(l.a / "pasta", l.a / "troca", 1500, [&] {
    if (!imp::launch(alvo).ok()) ++recusas;
  });
  EXPECT_EQ(erro, 0);
  EXPECT_GT(recusas, 0);
  EXPECT_TRUE(l.nada_rodou()) << "the uploaded entry ran";
}

TEST(Apps, LaunchFailures) {
  Lancamento l;
  const fs::path lixo = l.raiz / "lixo";
  escrever(lixo, "nada disso\n");
  fs::permissions(lixo, fs::perms::owner_all);
  struct Caso {
    std::string nome;
    std::string linhas;
    std::string erro;
  };
  const Caso casos[] = {
      {"formato", "Exec=" + lixo.string() + "\n", "não foi possível abrir: Exec format error"},
      {"sem-programa", "Exec=/nao/existe/programa\n", "o computador não achou o programa: "},
      {"sem-exec", "", "o computador não achou o programa: "},
      {"aspas", "Exec=/bin/sh \"sem fim\n", "o computador não achou o programa: "},
      {"tryexec", l.exec() + "TryExec=nao-existe-em-lugar-nenhum\n", "o computador não achou o programa: "},
  };
  for (const auto& c : casos) {
    const fs::path p = l.a / (c.nome + ".desktop");
    escrever(p, "[Desktop Entry]\nType=Application\nName=" + c.nome + "\n" + c.linhas);
    const auto r = imp::launch(p.string());
    ASSERT_FALSE(r.ok()) << c.nome;
    EXPECT_EQ(r.error(), c.erro.ends_with(": ") ? c.erro + p.string() : c.erro) << c.nome;
  }
  EXPECT_TRUE(l.nada_rodou());
}

// --- Closing -------------------------------------------------------------------------------------------

pid_t iniciar(const std::vector<std::string>& args, int* saida = nullptr) {
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  int canal[2] = {-1, -1};
  if (saida != nullptr) {
    if (::pipe2(canal, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&acoes, canal[1], 1);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  if (saida != nullptr) {
    ::close(canal[1]);
    *saida = canal[0];
  }
  return r == 0 ? pid : -1;
}

bool vivo(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == 0;
}

TEST(Apps, CloseRefusesWhatIsNoOpenProgram) {
  const pid_t estranho = iniciar({"sleep", "60"});
  ASSERT_GT(estranho, 0);
  const std::pair<std::string, std::string> casos[] = {
      {"abc", "identificador inválido: abc"},
      {"", "identificador inválido: "},
      {"+", "identificador inválido: +"},
      {"12a", "identificador inválido: 12a"},
      {" 12", "identificador inválido:  12"},
      {"2147483648", "identificador inválido: 2147483648"},
      {"-2147483649", "identificador inválido: -2147483649"},
      {"-1", "o programa já não estava aberto"},
      {"0", "o programa já não estava aberto"},
      {"-0", "o programa já não estava aberto"},
      {"-2147483648", "o programa já não estava aberto"},
      {"2147483647", "o programa já não estava aberto"},
      {std::to_string(::getpid()), "o programa já não estava aberto"},
      {"+" + std::to_string(estranho), "o programa já não estava aberto"},
  };
  for (const auto& [id, texto] : casos) {
    const auto r = imp::close(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), texto) << id;
  }
  EXPECT_TRUE(vivo(estranho)) << "a process without a window was signalled";
  testkit::stop_child(estranho);
}

// --- With X programs -----------------------------------------------------------------------------------

// tarvonic-x-app with its standard output read line by line.
struct XApp : testkit::XApp {
  explicit XApp(std::vector<std::string> opcoes) : testkit::XApp(TARVONIC_X_APP_EXE, std::move(opcoes)) {}
};

bool aberto(pid_t pid) {
  for (const auto& a : imp::list_running()) {
    if (a.id == std::to_string(pid)) return true;
  }
  return false;
}

TEST(AppsX, RunningListCloseAndCloseByName) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  XApp editor({"--name", "Editor de Teste", "--class", "edt.EditorX", "--icon", "16x16"});
  XApp leitor({"--name", "Leitor", "--class", "leitorx.LeitorX"});
  ASSERT_TRUE(editor.pronto());
  ASSERT_TRUE(leitor.pronto());
  ASSERT_TRUE(esperar([&] { return aberto(editor.pid()) && aberto(leitor.pid()); }))
      << "the running list does not show the test programs";
  for (const auto& a : apps::list(AppKind::running)) {
    if (a.id == std::to_string(editor.pid())) {
      EXPECT_TRUE(a.icon.has_value());
    }
  }

  // By name: either half of WM_CLASS, compared in lower case; nothing forced.
  const auto nenhum = imp::close_by_name("C:\\Programas\\Ninguem.exe");
  ASSERT_FALSE(nenhum.ok());
  EXPECT_EQ(nenhum.error(), "Ninguem não estava aberto");
  const auto vazio = imp::close_by_name("");
  ASSERT_FALSE(vazio.ok());
  EXPECT_EQ(vazio.error(), " não estava aberto");
  ASSERT_TRUE(imp::close_by_name("EditorX.app").ok());
  EXPECT_TRUE(editor.espera("fechar", 15s)) << "the program was not asked politely";
  EXPECT_TRUE(editor.terminou());

  // By pid: forced.
  ASSERT_TRUE(imp::close(std::to_string(leitor.pid())).ok());
  EXPECT_TRUE(leitor.terminou());
}

TEST(AppsX, CloseAllAsksEveryProgramButTheDesktop) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  XApp mesa({"--desktop", "--name", "Mesa"});
  XApp um({"--name", "Um"});
  XApp dois({"--name", "Dois", "--no-delete"});
  ASSERT_TRUE(mesa.pronto());
  ASSERT_TRUE(um.pronto());
  ASSERT_TRUE(dois.pronto());
  ASSERT_TRUE(esperar([&] { return aberto(um.pid()) && aberto(dois.pid()); }));
  // The one without WM_DELETE_WINDOW does not accept, and the desktop is never asked.
  EXPECT_EQ(imp::close_all(), 1u);
  EXPECT_TRUE(um.espera("fechar", 15s));
  EXPECT_TRUE(um.terminou());
  EXPECT_FALSE(mesa.terminou(1s));
  EXPECT_FALSE(dois.terminou(100ms));
}

}  // namespace
}  // namespace tarvonic::apps
