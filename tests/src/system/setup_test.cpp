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

TEST(UnidadeDoSystemd, TextoCompleto) {
  EXPECT_EQ(setup::unidade_do_systemd("/home/u/Tarvonic/tarvonic-agent"),
            "[Unit]\n"
            "Description=Tarvonic Agent\n"
            "PartOf=graphical-session.target\n"
            "After=graphical-session.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/home/u/Tarvonic/tarvonic-agent\"\n"
            "Restart=on-failure\n"
            "KillMode=process\n"
            "\n"
            "[Install]\n"
            "WantedBy=graphical-session.target\n");
}

// Each path must come back from systemd's own unquoting as exactly the same bytes; a name that
// systemd refuses as an executable reaches /bin/sh as an argument.
TEST(UnidadeDoSystemd, ExecStartCitado) {
  const std::string sh = "ExecStart=/bin/sh -c \"exec \\\"$$0\\\"\" ";
  const struct {
    const char* caminho;
    std::string linha;
  } casos[] = {
      {"/a b/agente", "ExecStart=\"/a b/agente\""},
      {"/100%/$HOME/ação", "ExecStart=\"/100%%/$HOME/ação\""},
      {"/it's/x", sh + "\"/it's/x\""},
      {"/c\"d\\e", sh + "\"/c\\\"d\\\\e\""},
      {"/x$y%z'", sh + "\"/x$$y%%z'\""},
      {"/n\nl", sh + "\"/n\\x0al\""},
      {"/b\xff\xfe", sh + "\"/b\\xff\\xfe\""},
  };
  for (const auto& c : casos) {
    const auto l = linhas(setup::unidade_do_systemd(c.caminho));
    ASSERT_EQ(l.size(), 12u) << c.caminho;
    EXPECT_EQ(l[6], c.linha) << c.caminho;
  }
}

TEST(EntradaDeDesktop, TextoEExecCitado) {
  EXPECT_EQ(setup::entrada_de_desktop("/opt/Tarvonic/tarvonic-agent"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tarvonic\n"
            "Comment=Controla este computador pelo celular\n"
            "Exec=\"/opt/Tarvonic/tarvonic-agent\"\n"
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
    ASSERT_EQ(l.size(), 7u) << c.caminho;
    EXPECT_EQ(l[4], c.linha) << c.caminho;
  }
}

TEST(StatusLines, Tabela) {
  setup::Status instalado;
  instalado.executavel = "/home/u/Tarvonic/tarvonic-agent";
  instalado.backend = "wss://b/ws/agent";
  instalado.device_id = "abc-123";
  instalado.instalado = instalado.inicia_com_o_mac = true;
  instalado.backend_do_ambiente = true;
  instalado.chave = atualizacao::OrigemDaChave::Embutida;
  EXPECT_EQ(setup::status_lines(instalado),
            (std::vector<std::string>{"Instalado em: /home/u/Tarvonic/tarvonic-agent",
                                      "Inicia com o Mac: sim (LaunchAgent)",
                                      "Backend: wss://b/ws/agent (da variável de ambiente, que vence o arquivo)",
                                      "device_id: abc-123", "Chave de atualização: a desta versão"}));

  setup::Status solto;  // blank URL, no device id, not installed
  EXPECT_EQ(setup::status_lines(solto),
            (std::vector<std::string>{"Não instalado (rodando de onde está).", "Inicia com o Mac: não",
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

// A temporary HOME with empty XDG folders; `servico` says whether a user service manager answers.
struct Casa {
  explicit Casa(bool servico) {
    fs::create_directories(runtime);
    if (servico) {
      fs::create_directories(runtime / "systemd");
      std::ofstream(runtime / "systemd" / "private") << "";
    }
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

TEST(Install, ComGerenteDeServicosGravaUnidadeLigacaoEMenu) {
  Casa casa(true);
  escrever(casa.autostart, "sobra de uma sessão sem gerente\n");
  ASSERT_TRUE(setup::imp::install_para(kExe, "wss://novo/ws/agent"));

  EXPECT_EQ(ler(casa.unidade), setup::unidade_do_systemd(kExe));
  ASSERT_TRUE(fs::is_symlink(casa.ligacao));
  EXPECT_EQ(fs::read_symlink(casa.ligacao), casa.unidade);
  EXPECT_EQ(ler(casa.menu), setup::entrada_de_desktop(kExe));
  EXPECT_FALSE(fs::exists(casa.autostart)) << "a second way to start at login";
  EXPECT_NE(ler(casa.pasta.dir() / "agent.conf").find("TARVONIC_BACKEND_URL=wss://novo/ws/agent\n"),
            std::string::npos);
  const std::string registrado = "início com o Mac registrado em " + casa.unidade.string();
  EXPECT_NE(casa.diario().find(registrado), std::string::npos);

  EXPECT_FALSE(setup::imp::deve_oferecer_instalacao_para(kExe));
  const auto s = setup::imp::status_para(kExe);
  EXPECT_TRUE(s.instalado);
  EXPECT_TRUE(s.inicia_com_o_mac);
  EXPECT_EQ(s.executavel, kExe);
}

TEST(Install, SemGerenteGravaAutostart) {
  Casa casa(false);
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  EXPECT_EQ(ler(casa.autostart), setup::entrada_de_desktop(kExe));
  EXPECT_EQ(ler(casa.menu), setup::entrada_de_desktop(kExe));
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_FALSE(fs::exists(fs::symlink_status(casa.ligacao)));
  EXPECT_FALSE(fs::exists(casa.pasta.dir() / "agent.conf")) << "no URL given: the settings stay as they are";
  EXPECT_TRUE(setup::imp::status_para(kExe).instalado);
}

TEST(Install, RecusaLugarProvisorio) {
  Casa casa(true);
  const auto r = setup::imp::install_para("/Volumes/Tarvonic/Tarvonic.app/Contents/MacOS/tarvonic-agent",
                                          "wss://x/ws/agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "o Tarvonic está rodando de dentro do arquivo baixado; arraste-o para a pasta Aplicativos e abra "
            "de lá");
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_FALSE(fs::exists(casa.menu));
  EXPECT_FALSE(fs::exists(casa.pasta.dir() / "agent.conf"));
  EXPECT_FALSE(setup::imp::deve_oferecer_instalacao_para("/Volumes/Tarvonic/tarvonic-agent"));
}

TEST(Install, PastaQueNaoDaParaCriar) {
  Casa casa(true);
  escrever(casa.home / ".config" / "systemd", "um arquivo onde devia haver uma pasta");
  const auto r = setup::imp::install_para(kExe, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("não consegui criar " + (casa.home / ".config/systemd/user").string() + ": ", 0),
            0u)
      << r.error();
}

// An empty HOME would make every path relative to whatever folder the agent was started in.
TEST(Install, HomeVazioOuRelativoContaComoAusente) {
  for (const char* home : {"", "casa/relativa"}) {
    Casa casa(true);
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
  Casa casa(true);
  Variavel h("HOME", std::nullopt);
  EXPECT_EQ(setup::imp::lugares().error(), "sem a variável HOME");
}

TEST(DeveOferecerInstalacao, FaltandoDiferenteIgual) {
  Casa casa(true);
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "nothing written yet";
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  EXPECT_FALSE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "identical";
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para("/outro/Tarvonic/tarvonic-agent"))
      << "another executable";

  escrever(casa.unidade, setup::unidade_do_systemd(kExe) + "\n");
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "one byte more";
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  fs::remove(casa.menu);
  EXPECT_TRUE(setup::imp::deve_oferecer_instalacao_para(kExe)) << "menu entry missing";
}

TEST(Install, UrlRecusadaNaoMudaNada) {
  Casa casa(true);
  escrever(casa.pasta.dir() / "agent.conf", "TARVONIC_BACKEND_URL=wss://antigo/ws/agent\n");
  const auto r = setup::imp::install_para(kExe, "wss://b/ws/agent\nTARVONIC_UPDATE_PUBLIC_KEY=MCowBQYDK2VwAyEA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("a URL do backend não pode ter caracteres de controle: ", 0), 0u) << r.error();
  EXPECT_EQ(ler(casa.pasta.dir() / "agent.conf"), "TARVONIC_BACKEND_URL=wss://antigo/ws/agent\n");
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_FALSE(fs::exists(casa.menu));
}

TEST(Status, BackendEDeviceId) {
  Casa casa(true);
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

// Where the update key would come from, as this build (which carries none) finds it, and as a build
// that carries one would.
TEST(Status, ChaveDeAtualizacao) {
  Casa casa(true);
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

TEST(Uninstall, ApagaTudoEPedeAoSystemctl) {
  Casa casa(true);
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  escrever(casa.autostart, "sobra\n");
  FalsoSystemctl systemctl(casa.unidade);
  Espectador espectador;
  ASSERT_TRUE(espectador.vivo());

  ASSERT_TRUE(setup::imp::uninstall()) << "the tool's status is not looked at";
  EXPECT_EQ(ler(systemctl.bin / "argumentos"), "--user\ndisable\n--now\ncom.tarvonic.agente.service\n");
  EXPECT_EQ(ler(systemctl.bin / "unidade"), "sim\n") << "systemctl cannot disable a unit whose file is gone";
  for (const auto& p : {casa.unidade, casa.ligacao, casa.autostart, casa.menu}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }
  EXPECT_FALSE(setup::imp::status_para(kExe).instalado);
  EXPECT_TRUE(espectador.vivo());

  // Nothing left to remove: still no failure, and the tool still asked.
  fs::remove(systemctl.bin / "argumentos");
  EXPECT_TRUE(setup::imp::uninstall());
  EXPECT_TRUE(fs::exists(systemctl.bin / "argumentos"));
}

TEST(Uninstall, SemSystemctlSoRegistraNoDiario) {
  Casa casa(true);
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  PastaTemporaria vazia;
  Variavel path("PATH", vazia.caminho().string());
  ASSERT_TRUE(setup::imp::uninstall());
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_NE(casa.diario().find("systemctl não rodou: No such file or directory"), std::string::npos)
      << casa.diario();
}

TEST(Uninstall, FalhaAoApagarNaoParaOResto) {
  Casa casa(true);
  ASSERT_TRUE(setup::imp::install_para(kExe, std::nullopt));
  fs::remove(casa.menu);
  escrever(casa.menu / "dentro", "uma pasta cheia no lugar da entrada");
  FalsoSystemctl systemctl(casa.unidade);
  const auto r = setup::imp::uninstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("não consegui apagar " + casa.menu.string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::exists(systemctl.bin / "argumentos"));
  EXPECT_FALSE(fs::exists(casa.unidade));
}

TEST(UninstallCompleto, ApagaAPastaDeConfiguracao) {
  Casa casa(true);
  escrever(casa.pasta.dir() / "device_id", "id\n");
  ASSERT_TRUE(setup::imp::install_para(kExe, "wss://x/ws/agent"));
  FalsoSystemctl systemctl(casa.unidade);
  ASSERT_TRUE(setup::imp::uninstall_completo());
  EXPECT_FALSE(fs::exists(casa.pasta.dir() / "device_id"));
  EXPECT_FALSE(fs::exists(casa.unidade));
}

// The three modes as a user runs them: their output, status and files.
TEST(Executavel, InstallStatusUninstall) {
  Casa casa(true);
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
            "Inicia com o Mac: não\n"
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

  ASSERT_EQ(teste::rodar_agente_ate_o_fim(p, "install", {"install", "--backend", "wss://b/ws/agent"}), 0)
      << erro("install");
  EXPECT_EQ(ler(casa.unidade), setup::unidade_do_systemd(agente));
  EXPECT_NE(ler(casa.pasta.dir() / "agent.conf").find("TARVONIC_BACKEND_URL=wss://b/ws/agent\n"),
            std::string::npos);
  {
    Variavel url("TARVONIC_BACKEND_URL", std::nullopt);
    ASSERT_EQ(teste::rodar_agente_ate_o_fim(p, "status2", {"status"}), 0);
  }
  EXPECT_EQ(saida("status2"), "Instalado em: " + agente.string() +
                                  "\n"
                                  "Inicia com o Mac: sim (LaunchAgent)\n"
                                  "Backend: wss://b/ws/agent\n"
                                  "device_id: ainda não gerado (o agente nunca rodou)\n"
                                  "Chave de atualização: nenhuma (esta cópia não se atualiza sozinha)\n");

  ASSERT_EQ(teste::rodar_agente_ate_o_fim(p, "uninstall", {"remove"}), 0) << erro("uninstall");
  EXPECT_FALSE(fs::exists(casa.unidade));
  EXPECT_NE(saida("uninstall").find("systemctl não rodou: "), std::string::npos);

  Variavel sem_home("HOME", "");
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "install2", {"install"}), 1);
  EXPECT_EQ(erro("install2"), "Não consegui instalar: sem a variável HOME\n");
  EXPECT_EQ(teste::rodar_agente_ate_o_fim(p, "uninstall2", {"uninstall"}), 1);
  EXPECT_EQ(erro("uninstall2"), "Não consegui desinstalar: sem a variável HOME\n");
}

}  // namespace
}  // namespace tarvonic
