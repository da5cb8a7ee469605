#include "src/system/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "processo.hpp"
#include "src/core/config_dir.hpp"

extern char** environ;

namespace tarvonic {
namespace {

namespace fs = std::filesystem;
using teste::PastaDeConfiguracao;
using teste::PastaTemporaria;
using teste::Variavel;

using tarvonic::teste::ler;

void escrever(const fs::path& p, const std::string& texto) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << texto;
}

// Runs the program to its end; its exit status, or -1.
int rodar(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> linhas(const std::string& texto) {
  std::vector<std::string> r;
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

TEST(PlistDoMac, TextoCompleto) {
  EXPECT_EQ(setup::plist_do_mac("/Applications/Tarvonic.app/Contents/MacOS/tarvonic-agent"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.tarvonic.agente</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Applications/Tarvonic.app/Contents/MacOS/tarvonic-agent</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <dict>\n"
            "        <key>SuccessfulExit</key>\n"
            "        <false/>\n"
            "    </dict>\n"
            "    <key>LimitLoadToSessionType</key>\n"
            "    <string>Aqua</string>\n"
            "    <key>ProcessType</key>\n"
            "    <string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PlistDoMac, CaminhoEscapado) {
  const struct {
    const char* caminho;
    const char* linha9;
  } casos[] = {
      {"/a&b<c>d", "        <string>/a&amp;b&lt;c&gt;d</string>"},
      {"/x&amp;y", "        <string>/x&amp;amp;y</string>"},  // escaped again, not taken as an entity
      {"/q\"u'o", "        <string>/q\"u'o</string>"},        // quotes stay as they are
      {"/r\xff/s", "        <string>/r\xEF\xBF\xBD/s</string>"},
  };
  for (const auto& c : casos) {
    const auto l = linhas(setup::plist_do_mac(c.caminho));
    ASSERT_EQ(l.size(), 23u) << c.caminho;
    EXPECT_EQ(l[8], c.linha9) << c.caminho;
  }
}

TEST(LugarProvisorio, Tabela) {
  const struct {
    const char* caminho;
    bool provisorio;
  } casos[] = {
      {"/Volumes/Tarvonic/Tarvonic.app/Contents/MacOS/tarvonic-agent", true},
      {"/private/var/folders/x/AppTranslocation/ABC/d/Tarvonic.app/Contents/MacOS/a", true},
      {"/Volumes", false},
      {"/VolumesX/a", false},
      {"/home/u/Volumes/a", false},
      {"/home/u/x/Volumes/a", false},
      {"/opt/Volumes/b", false},
      {"/home/u/AppTranslocation", false},
      {"/home/u/Tarvonic/tarvonic-agent", false},
  };
  for (const auto& c : casos) EXPECT_EQ(setup::lugar_provisorio(c.caminho), c.provisorio) << c.caminho;
}

TEST(EntradaDeDesktop, TextoEExecCitado) {
  EXPECT_EQ(setup::entrada_de_desktop("/opt/Tarvonic/tarvonic-agent"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tarvonic\n"
            "Comment=Controla este computador pelo celular\n"
            "Exec=\"/opt/Tarvonic/tarvonic-agent\"\n"
            "Icon=com.tarvonic.agente\n"
            "StartupWMClass=Tarvonic\n"
            "Terminal=false\n"
            "Categories=Network;RemoteAccess;\n");
  const struct {
    const char* caminho;
    const char* linha;
  } casos[] = {
      {"/a b/x", "Exec=\"/a b/x\""},
      {"/50%", "Exec=\"/50%%\""},
      {"/$v`c`", "Exec=\"/\\\\$v\\\\`c\\\\`\""},  // \$ and \` for the Exec key, then \\ for the file
      {"/q\"b\\", "Exec=\"/q\\\\\"b\\\\\\\\\""},  // \" and \\\\ for a backslash
      {"/t\tn\n", "Exec=\"/t\\tn\\n\""},
  };
  for (const auto& c : casos) {
    const auto l = linhas(setup::entrada_de_desktop(c.caminho));
    ASSERT_EQ(l.size(), 9u) << c.caminho;
    EXPECT_EQ(l[4], c.linha) << c.caminho;
  }
}

TEST(StatusLines, Tabela) {
  setup::Status instalado;
  instalado.executavel = "/home/u/Tarvonic/tarvonic-agent";
  instalado.backend = "wss://b/ws/agent";
  instalado.device_id = "abc-123";
  instalado.instalado = true;
  instalado.inicio = setup::Inicio::autostart;
  instalado.backend_do_ambiente = true;
  instalado.chave = atualizacao::OrigemDaChave::Embutida;
  EXPECT_EQ(setup::status_lines(instalado),
            (std::vector<std::string>{"Instalado em: /home/u/Tarvonic/tarvonic-agent",
                                      "Inicia com o computador: sim (início automático da sessão)",
                                      "Backend: wss://b/ws/agent (da variável de ambiente, que vence o arquivo)",
                                      "device_id: abc-123", "Chave de atualização: a desta versão"}));
  // Only the unit of an earlier version: most sessions never start it.
  instalado.inicio = setup::Inicio::unidade;
  EXPECT_EQ(setup::status_lines(instalado)[1],
            "Inicia com o computador: só nas sessões que ativam graphical-session.target (unidade do systemd de "
            "uma versão anterior; rode install)");

  setup::Status solto;  // blank URL, no device id, not installed
  EXPECT_EQ(setup::status_lines(solto),
            (std::vector<std::string>{"Não instalado (rodando de onde está).", "Inicia com o computador: não",
                                      "Backend: ", "device_id: ainda não gerado (o agente nunca rodou)",
                                      "Chave de atualização: nenhuma (esta cópia não se atualiza sozinha)"}));

  // Where the update key comes from.
  using atualizacao::OrigemDaChave;
  const struct {
    OrigemDaChave origem;
    bool ignorada;
    const char* linha;
  } chaves[] = {
      {OrigemDaChave::Embutida, false, "Chave de atualização: a desta versão"},
      {OrigemDaChave::Embutida, true,
       "Chave de atualização: a desta versão (TARVONIC_UPDATE_PUBLIC_KEY é ignorada)"},
      {OrigemDaChave::Ambiente, false, "Chave de atualização: TARVONIC_UPDATE_PUBLIC_KEY da variável de ambiente"},
      {OrigemDaChave::Arquivo, false, "Chave de atualização: TARVONIC_UPDATE_PUBLIC_KEY do agent.conf"},
      {OrigemDaChave::Nenhuma, false, "Chave de atualização: nenhuma (esta cópia não se atualiza sozinha)"},
  };
  for (const auto& c : chaves) {
    setup::Status s;
    s.chave = c.origem;
    s.chave_ignorada = c.ignorada;
    EXPECT_EQ(setup::status_lines(s).back(), c.linha);
  }
}

// "install" writes the URL into agent.conf, one setting per line: a URL that is not one line of
// ws:// or wss:// would add settings of its own (an update key among them).
TEST(UrlParaInstalar, SoUmaLinhaDeWsOuWss) {
  const std::string plantada = "\nTARVONIC_UPDATE_PUBLIC_KEY=MCowBQYDK2VwAyEA";
  const std::string controle = "a URL do backend não pode ter caracteres de controle: ";
  struct Caso {
    std::string url;
    std::string esperado;  // the URL stored, or the start of the error
    bool aceita;
  };
  const Caso casos[] = {
      {"wss://b.example/ws/agent", "wss://b.example/ws/agent", true},
      {"  ws://127.0.0.1:8080/ws/agent ", "ws://127.0.0.1:8080/ws/agent", true},
      {"wss://b/ws/agent" + plantada, controle + "wss://b/ws/agent\\nTARVONIC_UPDATE_PUBLIC_KEY=MCowBQYDK2VwAyEA",
       false},
      {"wss://b/ws/agent\r" + plantada, controle + "wss://b/ws/agent\\r\\nTARVONIC", false},
      {"wss://b/ws/agent\n", controle + "wss://b/ws/agent\\n", false},
      {"\twss://b/ws/agent", controle + "\twss://b/ws/agent", false},
      {"wss://b/\x1b]0;x\x07", controle + "wss://b/\\x1b]0;x\\x07", false},
      {"wss://b/\xC2\x85x", controle + "wss://b/\\u0085x", false},
      {std::string("wss://b/\0x", 10), controle + "wss://b/\\x00x", false},
      {"https://b/ws/agent", "URL do backend não é ws:// nem wss://", false},
      // What the agent's start would refuse for the built-in default, refused with its reason.
      {"ws://exemplo.com/ws/agent",
       "servidor recusado por não usar TLS: ws://exemplo.com/ws/agent (para desenvolver em outra máquina, "
       "TARVONIC_PERMITIR_SEM_TLS=1)",
       false},
      {"WSS://b.example/ws/agent", "servidor recusado por não usar TLS: WSS://b.example/ws/agent", false},
      {"ws://localhost:x@exemplo.com/ws/agent", "servidor recusado por não usar TLS: ", false},
      {"wss://b/ws agent", "URL do backend inválida", false},
      {"", "URL do backend inválida", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.url);
    const auto r = setup::url_para_instalar(c.url);
    if (c.aceita) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.esperado);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.esperado, 0), 0u) << r.error();
    }
  }
}

// Width and height from a PNG's header; nothing when the bytes are not a PNG.
std::optional<std::pair<int, int>> tamanho_do_png(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  const auto u32 = [&](std::size_t i) {
    return int(static_cast<unsigned char>(png[i])) << 24 | int(static_cast<unsigned char>(png[i + 1])) << 16 |
           int(static_cast<unsigned char>(png[i + 2])) << 8 | int(static_cast<unsigned char>(png[i + 3]));
  };
  return std::pair{u32(16), u32(20)};
}

// A 64 px icon: transparent, with an opaque red square in its middle half.
setup::Icone icone_de_teste() {
  setup::Icone i;
  i.lado = 64;
  i.rgba.assign(64 * 64 * 4, 0);
  for (int y = 16; y < 48; ++y) {
    for (int x = 16; x < 48; ++x) {
      std::uint8_t* p = &i.rgba[(y * 64 + x) * 4];
      p[0] = 255;
      p[3] = 255;
    }
  }
  return i;
}

TEST(Icone, LadosEReducao) {
  EXPECT_EQ(setup::lados_do_icone(64), (std::vector<int>{16, 24, 32, 48, 64}));
  EXPECT_EQ(setup::lados_do_icone(40), (std::vector<int>{16, 24, 32, 40}));
  EXPECT_EQ(setup::lados_do_icone(0), (std::vector<int>{}));
  const auto icone = icone_de_teste();
  for (const int lado : {16, 48, 64}) {
    EXPECT_EQ(tamanho_do_png(setup::png_do_icone(icone, lado)), (std::pair{lado, lado})) << lado;
  }
  EXPECT_EQ(setup::png_do_icone(icone, 65), "") << "never enlarged";
  EXPECT_EQ(setup::png_do_icone(setup::Icone{}, 16), "");
  setup::Icone curto = icone;
  curto.rgba.pop_back();
  EXPECT_EQ(setup::png_do_icone(curto, 16), "") << "fewer bytes than the size says";
}

// A temporary HOME with empty XDG folders, in a session where a user service manager answers (the
// sessions where earlier versions wrote a unit).
struct Casa {
  Casa() {
    fs::create_directories(runtime / "systemd");
    std::ofstream(runtime / "systemd" / "private") << "";
  }
  // The unit an earlier version wrote, enabled by its link.
  void unidade_antiga() const {
    escrever(unidade, "[Unit]\nDescription=Tarvonic Agent\n[Install]\nWantedBy=graphical-session.target\n");
    fs::create_directories(ligacao.parent_path());
    fs::create_symlink(unidade, ligacao);
  }
  fs::path icone(int lado) const {
    const std::string n = std::to_string(lado);
    return home / ".local/share/icons/hicolor" / (n + "x" + n) / "apps/com.tarvonic.agente.png";
  }
  PastaDeConfiguracao pasta;
  fs::path home = pasta.pasta.caminho();
  fs::path runtime = home / "run";
  Variavel dados{"XDG_DATA_HOME", std::nullopt};
  Variavel xdg_runtime{"XDG_RUNTIME_DIR", runtime.string()};
  fs::path unidade = home / ".config/systemd/user/com.tarvonic.agente.service";
  fs::path ligacao = home / ".config/systemd/user/graphical-session.target.wants/com.tarvonic.agente.service";
  fs::path autostart = home / ".config/autostart/com.tarvonic.agente.desktop";
  fs::path menu = home / ".local/share/applications/com.tarvonic.agente.desktop";
  std::string diario() const { return ler(pasta.dir() / "agent.log"); }
};

const fs::path kExe = "/home/u/Tarvonic/tarvonic-agent";

// Xfce, MATE, Cinnamon and LXQt sessions never reach graphical-session.target: the start at login
// is the autostart entry every session runs, and the unit of an earlier version goes.
TEST(Install, GravaAutostartMenuEIconesETiraAUnidadeAntiga) {
  Casa casa;
  casa.unidade_antiga();
  EXPECT_EQ(setup::imp::status_para(kExe).inicio, setup::Inicio::unidade);
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe));
  ASSERT_TRUE(setup::imp::install_para(kExe, "wss://novo/ws/agent", icone_de_teste()));

  EXPECT_EQ(ler(casa.autostart), setup::entrada_de_desktop(kExe));
  EXPECT_EQ(ler(casa.menu), setup::entrada_de_desktop(kExe));
  for (const int lado : {16, 24, 32, 48, 64}) {
    EXPECT_EQ(tamanho_do_png(ler(casa.icone(lado))), (std::pair{lado, lado})) << lado;
  }
  EXPECT_FALSE(fs::exists(casa.icone(128))) << "never enlarged";
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_FALSE(fs::exists(fs::symlink_status(casa.ligacao)));
  EXPECT_NE(ler(casa.pasta.dir() / "agent.conf").find("TARVONIC_BACKEND_URL=wss://novo/ws/agent\n"),
            std::string::npos);
  const std::string registrado = "início com o computador registrado em " + casa.autostart.string();
  EXPECT_NE(casa.diario().find(registrado), std::string::npos);

  EXPECT_FALSE(setup::imp::deve_oferecer_instalacao_para(kExe));
  const auto s = setup::imp::status_para(kExe);
  EXPECT_TRUE(s.instalado);
  EXPECT_EQ(s.inicio, setup::Inicio::autostart);
  EXPECT_EQ(s.executavel, kExe);

  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  EXPECT_NE(ler(casa.pasta.dir() / "agent.conf").find("wss://novo/ws/agent"), std::string::npos)
      << "no URL given: the settings stay as they are";
}

// Where a session runs autostart entries as units, systemd's own generator reads the entry: the
// unit it makes runs the executable as written, and ends only when its whole control group has,
// so the update helper the agent leaves behind is not stopped with the agent.
TEST(Install, OGeradorDoSystemdLeAEntrada) {
  const fs::path gerador = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
  ASSERT_TRUE(fs::exists(gerador)) << "systemd (the package) is missing";
  Casa casa;
  const fs::path exe = casa.home / "meus programas/Tarvonic/tarvonic-agent";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/true", exe);
  ASSERT_TRUE(setup::imp::install_para(exe, std::nullopt));

  PastaTemporaria saida, vazia;
  Variavel config("XDG_CONFIG_HOME", (casa.home / ".config").string());
  Variavel outras("XDG_CONFIG_DIRS", vazia.caminho().string());
  const std::string d = saida.caminho().string();
  ASSERT_EQ(rodar({gerador.string(), d, d, d}), 0);
  const std::string unidade = ler(saida / "app-com.tarvonic.agente@autostart.service");
  EXPECT_NE(unidade.find("\nExecStart=:\"" + exe.string() + "\"\n"), std::string::npos) << unidade;
  EXPECT_NE(unidade.find("\nExitType=cgroup\n"), std::string::npos) << unidade;
  EXPECT_TRUE(fs::exists(saida / "xdg-desktop-autostart.target.wants/app-com.tarvonic.agente@autostart.service"));
}

TEST(Install, RecusaLugarProvisorio) {
  Casa casa;
  const auto r = setup::imp::install_para("/Volumes/Tarvonic/Tarvonic.app/Contents/MacOS/tarvonic-agent",
                                          "wss://x/ws/agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "o Tarvonic está rodando de dentro do arquivo baixado; mova-o para a sua pasta pessoal e abra de "
            "lá");
  EXPECT_FALSE(fs::exists(casa.autostart));
  EXPECT_FALSE(fs::exists(casa.menu));
  EXPECT_FALSE(fs::exists(casa.pasta.dir() / "agent.conf"));
  EXPECT_FALSE(setup::imp::deve_oferecer_instalacao_para("/Volumes/Tarvonic/tarvonic-agent"));
}

TEST(Install, PastaQueNaoDaParaCriar) {
  Casa casa;
  escrever(casa.home / ".config", "um arquivo onde devia haver uma pasta");
  const auto r = setup::imp::install_para(kExe, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("não consegui criar " + (casa.home / ".config/autostart").string() + ": ", 0), 0u)
      << r.error();
}

// An empty HOME would make every path relative to whatever folder the agent was started in.
TEST(Install, HomeVazioOuRelativoContaComoAusente) {
  for (const char* home : {"", "casa/relativa"}) {
    Casa casa;
    Variavel h("HOME", home);
    const auto l = setup::imp::lugares();
    ASSERT_FALSE(l) << home;
    EXPECT_EQ(l.error(), "sem a variável HOME");
    const auto r = setup::imp::install_para(kExe, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sem a variável HOME");
    EXPECT_FALSE(setup::imp::deve_oferecer_instalacao_para(kExe));
    EXPECT_FALSE(setup::imp::status_para(kExe).instalado);
    EXPECT_FALSE(setup::imp::uninstall());
  }
  Casa casa;
  Variavel h("HOME", std::nullopt);
  EXPECT_EQ(setup::imp::lugares().error(), "sem a variável HOME");
}

TEST(DeveOferecerInstalacao, FaltandoDiferenteIgual) {
  Casa casa;
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "nothing written yet";
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  EXPECT_FALSE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "identical";
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para("/outro/Tarvonic/tarvonic-agent"))
      << "another executable";

  escrever(casa.autostart, setup::entrada_de_desktop(kExe) + "\n");
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "one byte more";
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  fs::remove(casa.menu);
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "menu entry missing";
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  casa.unidade_antiga();
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "an earlier version's unit to take away";
}

TEST(Install, UrlRecusadaNaoMudaNada) {
  Casa casa;
  escrever(casa.pasta.dir() / "agent.conf", "TARVONIC_BACKEND_URL=wss://antigo/ws/agent\n");
  const auto r = setup::imp::install_para(kExe, "wss://b/ws/agent\nTARVONIC_UPDATE_PUBLIC_KEY=MCowBQYDK2VwAyEA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("a URL do backend não pode ter caracteres de controle: ", 0), 0u) << r.error();
  EXPECT_EQ(ler(casa.pasta.dir() / "agent.conf"), "TARVONIC_BACKEND_URL=wss://antigo/ws/agent\n");
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_FALSE(fs::exists(casa.menu));
}

TEST(Status, BackendEDeviceId) {
  Casa casa;
  escrever(casa.pasta.dir() / "agent.conf", "TARVONIC_BACKEND_URL=wss://arquivo/ws/agent\n");
  escrever(casa.pasta.dir() / "device_id", " \n\t ");
  {
    Variavel url("TARVONIC_BACKEND_URL", "  \t");
    const auto s = setup::imp::status_para(kExe);
    EXPECT_EQ(s.backend, "wss://arquivo/ws/agent");
    EXPECT_FALSE(s.backend_do_ambiente);
    EXPECT_FALSE(s.device_id);
    EXPECT_FALSE(s.instalado);
  }
  escrever(casa.pasta.dir() / "device_id", "  id-1\n");
  {
    Variavel url("TARVONIC_BACKEND_URL", "wss://ambiente/ws/agent");
    const auto s = setup::imp::status_para(kExe);
    EXPECT_EQ(s.backend, "wss://ambiente/ws/agent");
    EXPECT_TRUE(s.backend_do_ambiente);
    EXPECT_EQ(s.device_id, "id-1");
  }
  fs::remove(casa.pasta.dir() / "agent.conf");
  Variavel url("TARVONIC_BACKEND_URL", std::nullopt);
  EXPECT_EQ(setup::imp::status_para(kExe).backend, "wss://backend.tarvonic.com/ws/agent");
}

// "status" names the backend the agent's start ends up with, and says why the configured one is not it.
TEST(Status, OBackendQueOAgenteUsa) {
  Casa casa;
  const std::string recusa =
      "servidor recusado por não usar TLS: ws://exemplo.com/ws/agent (para desenvolver em outra máquina, "
      "TARVONIC_PERMITIR_SEM_TLS=1)";
  escrever(casa.pasta.dir() / "agent.conf", "TARVONIC_BACKEND_URL=ws://exemplo.com/ws/agent\n");
  {
    Variavel url("TARVONIC_BACKEND_URL", std::nullopt);
    const auto s = setup::imp::status_para(kExe);
    EXPECT_EQ(s.backend, "wss://backend.tarvonic.com/ws/agent");
    EXPECT_EQ(s.recusa, recusa);
    const auto l = setup::status_lines(s);
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[2], "Backend: wss://backend.tarvonic.com/ws/agent (o do agent.conf foi recusado)");
    EXPECT_EQ(l[3], "  " + recusa);
    Variavel liberado("TARVONIC_PERMITIR_SEM_TLS", "1");
    EXPECT_EQ(setup::imp::status_para(kExe).backend, "ws://exemplo.com/ws/agent");
    EXPECT_FALSE(setup::imp::status_para(kExe).recusa);
  }
  {
    Variavel url("TARVONIC_BACKEND_URL", "ws://exemplo.com/ws/agent");
    EXPECT_EQ(setup::status_lines(setup::imp::status_para(kExe))[2],
              "Backend: wss://backend.tarvonic.com/ws/agent (o da variável de ambiente foi recusado)");
  }
}

// Where the update key would come from, as this build (which carries none) finds it, and as a build
// that carries one would.
TEST(Status, ChaveDeAtualizacao) {
  Casa casa;
  using atualizacao::OrigemDaChave;
  const std::string chave(atualizacao::CHAVE_PUBLICA);
  struct Caso {
    const char* nome;
    std::string embutida;
    std::optional<std::string> arquivo, ambiente;
    OrigemDaChave origem;
    std::string texto;
    bool ignorada;
  };
  const Caso casos[] = {
      {"nenhuma", "", std::nullopt, std::nullopt, OrigemDaChave::Nenhuma, "", false},
      {"em branco", "", " ", "  ", OrigemDaChave::Nenhuma, "", false},
      {"do agent.conf", "", "k-arquivo", std::nullopt, OrigemDaChave::Arquivo, "k-arquivo", false},
      {"do ambiente", "", "k-arquivo", "k-ambiente", OrigemDaChave::Ambiente, "k-ambiente", false},
      {"da versão", "k-versao", std::nullopt, std::nullopt, OrigemDaChave::Embutida, "k-versao", false},
      {"da versão, apesar do agent.conf", "k-versao", "k-arquivo", std::nullopt, OrigemDaChave::Embutida,
       "k-versao", true},
      {"da versão, apesar do ambiente", "k-versao", std::nullopt, "k-ambiente", OrigemDaChave::Embutida,
       "k-versao", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    escrever(casa.pasta.dir() / "agent.conf", c.arquivo ? chave + "=" + *c.arquivo + "\n" : "");
    Variavel ambiente(chave, c.ambiente);
    const auto k = atualizacao::chave_de_atualizacao(c.embutida);
    EXPECT_EQ(k.origem, c.origem);
    EXPECT_EQ(k.texto, c.texto);
    EXPECT_EQ(k.ajuste_ignorado, c.ignorada);
    // The test build carries no key of its own: "status" finds what the settings give.
    if (c.embutida.empty()) {
      ASSERT_EQ(atualizacao::chave_embutida(), "");
      EXPECT_EQ(setup::imp::status_para(kExe).chave, c.origem);
    }
  }
}

// A stand-in for systemctl that records its arguments and whether the unit file was still there.
struct FalsoSystemctl {
  explicit FalsoSystemctl(const fs::path& unidade) {
    fs::create_directories(bin.caminho());
    const fs::path programa = bin / "systemctl";
    std::ofstream(programa) << "#!/bin/sh\n"
                            << "d=$(dirname \"$0\")\n"
                            << "printf '%s\\n' \"$@\" > \"$d/argumentos\"\n"
                            << "if [ -e '" << unidade.string() << "' ]; then echo sim > \"$d/unidade\"; fi\n"
                            << "exit 1\n";
    fs::permissions(programa, fs::perms::owner_all);
  }
  PastaTemporaria bin;
  Variavel path{"PATH", bin.caminho().string() + ":/usr/bin:/bin"};
};

// A bystander whose command line names the agent: nothing here may end it.
struct Espectador {
  Espectador() {
    std::vector<std::string> args{"/opt/Tarvonic/tarvonic-agent com.tarvonic.agente", "60"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), environ);
  }
  ~Espectador() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool vivo() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  pid_t pid = -1;
};

TEST(Uninstall, ApagaTudoEPedeAoSystemctlPelaUnidadeAntiga) {
  Casa casa;
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt, icone_de_teste()));
  escrever(casa.autostart, "sobra\n");
  casa.unidade_antiga();
  escrever(casa.icone(128), "de uma instalação com um ícone maior");
  FalsoSystemctl systemctl(casa.unidade);
  Espectador espectador;
  ASSERT_TRUE(espectador.vivo());

  ASSERT_TRUE(setup::imp::uninstall()) << "the tool's status is not looked at";
  EXPECT_EQ(ler(systemctl.bin / "argumentos"), "--user\ndisable\n--now\ncom.tarvonic.agente.service\n");
  EXPECT_EQ(ler(systemctl.bin / "unidade"), "sim\n") << "systemctl cannot disable a unit whose file is gone";
  for (const auto& p : {casa.unidade, casa.ligacao, casa.autostart, casa.menu, casa.icone(16), casa.icone(64),
                        casa.icone(128)}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }
  EXPECT_FALSE(setup::imp::status_para(kExe).instalado);
  EXPECT_TRUE(espectador.vivo());

  // Nothing left to remove: still no failure, and no unit to ask about.
  fs::remove(systemctl.bin / "argumentos");
  EXPECT_TRUE(setup::imp::uninstall());
  EXPECT_FALSE(fs::exists(systemctl.bin / "argumentos"));
}

TEST(Uninstall, SemSystemctlSoRegistraNoDiario) {
  Casa casa;
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  casa.unidade_antiga();
  PastaTemporaria vazia;
  Variavel path("PATH", vazia.caminho().string());
  ASSERT_TRUE(setup::imp::uninstall());
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_NE(casa.diario().find("systemctl não rodou: No such file or directory"), std::string::npos)
      << casa.diario();
}

TEST(Uninstall, FalhaAoApagarNaoParaOResto) {
  Casa casa;
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  fs::remove(casa.menu);
  escrever(casa.menu / "dentro", "uma pasta cheia no lugar da entrada");
  casa.unidade_antiga();
  FalsoSystemctl systemctl(casa.unidade);
  const auto r = setup::imp::uninstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("não consegui apagar " + casa.menu.string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::exists(systemctl.bin / "argumentos"));
  EXPECT_FALSE(fs::exists(casa.unidade));
}

TEST(UninstallCompleto, ApagaAPastaDeConfiguracao) {
  Casa casa;
  escrever(casa.pasta.dir() / "device_id", "id\n");
  ASSERT_TRUE(setup::imp::install_para(kExe, "wss://x/ws/agent"));
  FalsoSystemctl systemctl(casa.unidade);
  ASSERT_TRUE(setup::imp::uninstall_completo());
  EXPECT_FALSE(fs::exists(casa.pasta.dir() / "device_id"));
  EXPECT_FALSE(fs::exists(casa.unidade));
}

// The three modes as a user runs them: their output, status and files.
TEST(Executavel, InstallStatusUninstall) {
  Casa casa;
  const fs::path& p = casa.home;
  const auto saida = [&](const char* nome) { return ler(p / (std::string(nome) + ".out")); };
  const auto erro = [&](const char* nome) { return ler(p / (std::string(nome) + ".err")); };
  const fs::path agente = fs::canonical(teste::binario_do_agente());
  PastaTemporaria sem_ferramentas;
  Variavel path("PATH", sem_ferramentas.caminho().string());

  Variavel sem_chave(std::string(atualizacao::CHAVE_PUBLICA), std::nullopt);
  ASSERT_EQ(teste::rodar_agente_ate_o_fim(p, "status1", {"status", "extra"}), 0);
  EXPECT_EQ(saida("status1"),
            "Não instalado (rodando de onde está).\n"
            "Inicia com o computador: não\n"
            "Backend: ws://127.0.0.1:9/ws/agent (da variável de ambiente, que vence o arquivo)\n"
            "device_id: ainda não gerado (o agente nunca rodou)\n"
            "Chave de atualização: nenhuma (esta cópia não se atualiza sozinha)\n");

  // A URL that would plant a setting: refused, nothing written, and the error is one harmless line.
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(
                p, "install0", {"install", "wss://b/ws/agent\nTARVONIC_UPDATE_PUBLIC_KEY=MCowBQYDK2VwAyEA\x1b[2J"}),
            1);
  EXPECT_EQ(erro("install0"),
            "Não consegui instalar: a URL do backend não pode ter caracteres de controle: "
            "wss://b/ws/agent\\nTARVONIC_UPDATE_PUBLIC_KEY=MCowBQYDK2VwAyEA\\x1b[2J\n");
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_FALSE(fs::exists(casa.pasta.dir() / "agent.conf"));

  // A backend the agent would refuse at its start is refused now, with the same reason.
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "install1", {"install", "--backend", "ws://exemplo.com/ws/agent"}), 1);
  EXPECT_EQ(erro("install1"),
            "Não consegui instalar: servidor recusado por não usar TLS: ws://exemplo.com/ws/agent (para desenvolver "
            "em outra máquina, TARVONIC_PERMITIR_SEM_TLS=1)\n");
  EXPECT_FALSE(fs::exists(casa.autostart));
  EXPECT_FALSE(fs::exists(casa.pasta.dir() / "agent.conf"));

  ASSERT_EQ(teste::rodar_agente_ate_o_fim(p, "install", {"install", "--backend", "wss://b/ws/agent"}), 0)
      << erro("install");
  EXPECT_EQ(ler(casa.autostart), setup::entrada_de_desktop(agente));
  EXPECT_EQ(tamanho_do_png(ler(casa.icone(48))), (std::pair{48, 48})) << "the built-in icon, reduced";
  EXPECT_NE(ler(casa.pasta.dir() / "agent.conf").find("TARVONIC_BACKEND_URL=wss://b/ws/agent\n"),
            std::string::npos);
  {
    Variavel url("TARVONIC_BACKEND_URL", std::nullopt);
    ASSERT_EQ(teste::rodar_agente_ate_o_fim(p, "status2", {"status"}), 0);
  }
  EXPECT_EQ(saida("status2"), "Instalado em: " + agente.string() +
                                  "\n"
                                  "Inicia com o computador: sim (início automático da sessão)\n"
                                  "Backend: wss://b/ws/agent\n"
                                  "device_id: ainda não gerado (o agente nunca rodou)\n"
                                  "Chave de atualização: nenhuma (esta cópia não se atualiza sozinha)\n");

  ASSERT_EQ(teste::rodar_agente_ate_o_fim(p, "uninstall", {"remove"}), 0) << erro("uninstall");
  EXPECT_FALSE(fs::exists(casa.autostart));
  EXPECT_FALSE(fs::exists(casa.icone(48)));
  EXPECT_EQ(saida("uninstall"), "Desinstalado: o Tarvonic não inicia mais com o computador.\n"
                                "Este computador continua pareado; as configurações ficam em " +
                                    config_dir().string() + ".\n");

  Variavel sem_home("HOME", "");
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "install2", {"install"}), 1);
  EXPECT_EQ(erro("install2"), "Não consegui instalar: sem a variável HOME\n");
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "uninstall2", {"uninstall"}), 1);
  EXPECT_EQ(erro("uninstall2"), "Não consegui desinstalar: sem a variável HOME\n");
}

}  // namespace
}  // namespace tarvonic
