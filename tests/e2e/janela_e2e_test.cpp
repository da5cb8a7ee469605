// The built agent as a person meets it: its window on a private X server, the pairing code, the
// uninstall from the window, and a start without any display, all against the test backend.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/core/x11.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

extern char** environ;

namespace tarvonic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// Bounds for waiting on a loaded machine (sanitizers, Mesa's software renderer), not timings under test.
constexpr auto PARTIDA = 60s;
constexpr auto MUDANCA = 15s;

// Each look may grab the screen: every 50 ms is enough.
bool ate(const std::function<bool()>& condicao, std::chrono::milliseconds limite) {
  return teste::esperar(condicao, limite, 50ms);
}

using tarvonic::teste::ler;

void escrever(const fs::path& p, const std::string& texto, fs::perms modo) {
  std::ofstream(p) << texto;
  fs::permissions(p, modo);
}

// The agent's world: its folders, stand-ins for the system programs it calls, and its output.
struct Mundo {
  teste::PastaTemporaria pasta;
  fs::path casa = pasta / "casa";
  fs::path cfg = pasta / "cfg";
  fs::path programas = pasta / "bin";

  Mundo() {
    fs::create_directories(casa);
    fs::create_directories(programas);
    const auto exe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    // Holds nothing: runs the held command, which ends with the agent.
    escrever(programas / "systemd-inhibit",
             "#!/bin/sh\n"
             "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
             "exec \"$@\"\n",
             exe);
    // The uninstall must not reach the user's real service manager.
    escrever(programas / "systemctl", "#!/bin/sh\nexit 0\n", exe);
    // Any question asked through a dialog is answered yes.
    escrever(programas / "zenity", "#!/bin/sh\nexit 0\n", exe);
  }

  fs::path pasta_do_agente() const { return cfg / "tarvonic"; }
  fs::path diario() const { return pasta_do_agente() / "agent.log"; }
  fs::path saida() const { return pasta / "agente.out"; }
  fs::path erros() const { return pasta / "agente.err"; }
  std::string tudo() const {
    return "--- stdout\n" + ler(saida()) + "--- stderr\n" + ler(erros()) + "--- diário\n" + ler(diario());
  }
};

// The agent process, with exactly the environment a session would give it plus the test's own.
class Agente {
 public:
  Agente(const Mundo& m, const std::string& backend, std::optional<std::string> tela) {
    const std::vector<std::string> tirar = {
        "DISPLAY=",  "HOME=",     "XDG_DATA_HOME=",           "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
        "PATH=",     "TARVONIC_", "DBUS_SESSION_BUS_ADDRESS=", "WAYLAND_DISPLAY="};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      const auto tirada = [&v](const std::string& t) { return v.rfind(t, 0) == 0; };
      if (std::none_of(tirar.begin(), tirar.end(), tirada)) {
        env.push_back(v);
      }
    }
    const char* caminho = std::getenv("PATH");
    env.push_back("PATH=" + m.programas.string() + ":" + (caminho != nullptr ? caminho : "/usr/bin:/bin"));
    env.push_back("HOME=" + m.casa.string());
    env.push_back("TARVONIC_CONFIG_DIR=" + m.cfg.string());
    env.push_back("TARVONIC_BACKEND_URL=" + backend);
    env.push_back("TARVONIC_ICE_SERVERS=stun:127.0.0.1:9");
    // No session bus: the tray says so in the journal and the agent goes on.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (m.pasta / "sem-barramento").string());
    if (tela) env.push_back("DISPLAY=" + *tela);

    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 1, m.saida().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&acoes, 2, m.erros().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // "run": a plain start would install the agent for the login first.
    std::string programa = (fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent").string();
    std::string modo = "run";
    char* argv[] = {programa.data(), modo.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, programa.c_str(), &acoes, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acoes);
  }
  ~Agente() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Agente(const Agente&) = delete;
  Agente& operator=(const Agente&) = delete;

  bool iniciou() const { return pid_ > 0; }

  // The wait status once the process ended, nothing while it runs.
  std::optional<int> status() {
    if (!status_ && pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    return status_;
  }
  bool vivo() { return !status(); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The agent's connection as the backend sees it: every text message, kept in order.
class Backend {
 public:
  std::string url() const { return b_.url(); }
  testkit::TestBackend& b() { return b_; }

  // Whether some message received so far (or within `limite`) contains `parte`.
  bool recebeu(const std::string& parte, std::chrono::milliseconds limite) {
    return ate(
        [&] {
          while (auto e = b_.next(0ms)) {
            if (e->kind == testkit::TestBackend::Event::Kind::text) textos_.push_back(e->data);
          }
          return std::any_of(textos_.begin(), textos_.end(),
                             [&parte](const std::string& t) { return t.find(parte) != std::string::npos; });
        },
        limite);
  }
  std::string recebidos() const {
    std::string r;
    for (const auto& t : textos_) r += t.substr(0, 300) + "\n";
    return r;
  }

 private:
  testkit::TestBackend b_;
  std::vector<std::string> textos_;
};

// The agent's window as the X server shows it, and a person's hands on it.
class Tela {
 public:
  explicit Tela(const testkit::Xvfb& x) : x_(x), c_(x11::ConexaoX::abrir()) {}
  explicit operator bool() const { return static_cast<bool>(c_); }

  // The top-level window titled "Tarvonic" (0 while there is none).
  unsigned long janela() {
    Display* d = c_.dpy();
    Window raiz = 0, pai = 0;
    Window* filhos = nullptr;
    unsigned n = 0;
    unsigned long achada = 0;
    x11::Armadilha a;
    if (XQueryTree(d, DefaultRootWindow(d), &raiz, &pai, &filhos, &n) == 0) return 0;
    for (unsigned i = 0; i < n && achada == 0; ++i) {
      char* nome = nullptr;
      if (XFetchName(d, filhos[i], &nome) != 0 && nome != nullptr) {
        if (std::string(nome) == "Tarvonic") achada = filhos[i];
        XFree(nome);
      }
    }
    if (filhos != nullptr) XFree(filhos);
    return achada;
  }

  // A window titled "Tarvonic" that is mapped (0 while there is none).
  unsigned long janela_mapeada() {
    const unsigned long w = janela();
    return w != 0 && estado_do_mapa(w) == IsViewable ? w : 0;
  }

  int estado_do_mapa(unsigned long w) {
    x11::Armadilha a;
    XWindowAttributes at{};
    if (XGetWindowAttributes(c_.dpy(), w, &at) == 0) return -1;
    return at.map_state;
  }

  struct Imagem {
    int largura = 0, altura = 0;
    std::vector<unsigned long> p;  // 0xRRGGBB
    unsigned long em(int x, int y) const { return p[static_cast<std::size_t>(y * largura + x)]; }
  };

  std::optional<Imagem> imagem(unsigned long w) {
    x11::Armadilha a;
    XWindowAttributes at{};
    if (XGetWindowAttributes(c_.dpy(), w, &at) == 0 || at.map_state != IsViewable) return std::nullopt;
    XImage* im = XGetImage(c_.dpy(), w, 0, 0, static_cast<unsigned>(at.width),
                           static_cast<unsigned>(at.height), AllPlanes, ZPixmap);
    if (im == nullptr) return std::nullopt;
    Imagem r{im->width, im->height, {}};
    r.p.reserve(static_cast<std::size_t>(im->width * im->height));
    for (int y = 0; y < im->height; ++y) {
      for (int x = 0; x < im->width; ++x) r.p.push_back(XGetPixel(im, x, y) & 0xFFFFFF);
    }
    XDestroyImage(im);
    return r;
  }

  // Pixels within 3 of the colour on each channel.
  int pixels_da_cor(unsigned long w, int r, int g, int b) {
    const auto im = imagem(w);
    if (!im) return 0;
    const auto perto = [](unsigned long v, int alvo) {
      return std::abs(static_cast<int>(v & 0xFF) - alvo) <= 3;
    };
    return static_cast<int>(std::count_if(im->p.begin(), im->p.end(), [&](unsigned long p) {
      return perto(p >> 16, r) && perto(p >> 8, g) && perto(p, b);
    }));
  }

  struct Botao {
    int x, y, largura;  // window coordinates of the top edge
    unsigned long cor;
  };

  // The buttons as drawn: filled boxes, found as rows of one colour other than the page's, at least 30
  // pixels long and repeated over 3 rows with the same ends (text rows and frame outlines never are).
  // From the top of the page down, left to right.
  std::vector<Botao> botoes(unsigned long w) {
    std::vector<Botao> r;
    const auto im = imagem(w);
    if (!im || im->largura < 4 || im->altura < 4) return r;
    const unsigned long fundo = im->em(1, 1);
    struct Trecho {
      int x0, x1;
      unsigned long cor;
    };
    const auto trechos = [&](int y) {
      std::vector<Trecho> t;
      for (int x = 0; x < im->largura;) {
        int fim = x;
        while (fim < im->largura && im->em(fim, y) == im->em(x, y)) ++fim;
        if (fim - x >= 30 && im->em(x, y) != fundo) t.push_back({x, fim, im->em(x, y)});
        x = fim;
      }
      return t;
    };
    const auto igual = [](const Trecho& a, const Trecho& b) {
      return a.cor == b.cor && std::abs(a.x0 - b.x0) <= 3 && std::abs(a.x1 - b.x1) <= 3;
    };
    std::vector<std::vector<Trecho>> linhas;
    for (int y = 0; y < im->altura; ++y) linhas.push_back(trechos(y));
    for (int y = 0; y + 2 < im->altura; ++y) {
      for (const Trecho& t : linhas[static_cast<std::size_t>(y)]) {
        const auto tem = [&](int yy, const Trecho& a) {
          const auto& l = linhas[static_cast<std::size_t>(yy)];
          return std::any_of(l.begin(), l.end(), [&](const Trecho& b) { return igual(a, b); });
        };
        if (!tem(y + 1, t) || !tem(y + 2, t)) continue;
        // Only the top of each box: the rows above it belong to something else.
        const bool ja = std::any_of(r.begin(), r.end(), [&](const Botao& b) {
          return b.cor == t.cor && std::abs(b.x - t.x0) <= 3 && y - b.y < 60;
        });
        if (!ja) r.push_back({t.x0, y, t.x1 - t.x0, t.cor});
      }
    }
    return r;
  }

  // A person's click just inside the top edge of the button, in the middle.
  bool clicar(unsigned long w, const Botao& b) {
    int ox = 0, oy = 0;
    Window filho = 0;
    {
      x11::Armadilha a;
      XTranslateCoordinates(c_.dpy(), w, DefaultRootWindow(c_.dpy()), 0, 0, &ox, &oy, &filho);
    }
    // Bounded, so that a stuck click fails the test instead of holding it until the run's time-out.
    return x_.run("timeout 20 xdotool mousemove " + std::to_string(ox + b.x + b.largura / 2) + " " +
                  std::to_string(oy + b.y + 4) + " sleep 0.3 click 1") == 0;
  }

  // What the window manager's close button sends.
  void pedir_fechamento(unsigned long w) {
    Display* d = c_.dpy();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }

 private:
  const testkit::Xvfb& x_;
  x11::ConexaoX c_;
};

std::string area_de_transferencia() {
  FILE* p = ::popen("timeout 10 xclip -o -selection clipboard 2>/dev/null", "re");
  if (p == nullptr) return "";
  std::string r;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.append(buf, n);
  ::pclose(p);
  return r;
}

bool vermelho(unsigned long cor) {
  return (cor >> 16) > 150 && ((cor >> 8) & 0xFF) < 90 && (cor & 0xFF) < 90;
}

class AgenteNaTela : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.running()) << x_.error(); }

  // Starts the agent and waits until it greeted the backend (its window is made at its first show).
  void partir() {
    agente_.emplace(mundo_, backend_.url(), x_.display());
    ASSERT_TRUE(agente_->iniciou());
    ASSERT_TRUE(backend_.recebeu(R"("type":"hello")", PARTIDA)) << mundo_.tudo();
    ASSERT_TRUE(backend_.b().wait_connections(1, MUDANCA));
    ASSERT_TRUE(tela_) << "sem conexão com o Xvfb";
  }

  bool enviar_codigo(const std::string& codigo) {
    return backend_.b().send_text(R"({"type":"pair_code","code":")" + codigo +
                                  R"(","expires_in_seconds":600})");
  }

  // Sends a pairing code and waits for the window with the code in blue. The window hears of codes only
  // once it has opened (see the first-use test below), so the backend sends the code again until it shows.
  unsigned long mostrar_codigo(const std::string& codigo) {
    unsigned long w = 0;
    EXPECT_TRUE(ate(
        [&] {
          EXPECT_TRUE(enviar_codigo(codigo));
          return ate([&] { return (w = tela_.janela_mapeada()) != 0; }, 3s);
        },
        PARTIDA))
        << "o código não mostrou a janela\n" << mundo_.tudo();
    if (w == 0) return 0;
    EXPECT_TRUE(ate([&] { return tela_.pixels_da_cor(w, 74, 124, 255) >= 40; }, MUDANCA))
        << "o código não foi desenhado em azul";
    return w;
  }

  // What a second launch leaves behind, asking the running agent for its window.
  fs::path pedido() { return mundo_.pasta_do_agente() / "mostrar-janela"; }

  // Asks for the window as a second launch does and waits for it; the window, or 0. A request older
  // than the agent's watcher is dropped when the watcher starts, so it is written again until the
  // window shows.
  unsigned long pedir_janela() {
    unsigned long w = 0;
    ate(
        [&] {
          std::ofstream{pedido()};
          return ate([&] { return (w = tela_.janela_mapeada()) != 0; }, 3s);
        },
        PARTIDA);
    return w;
  }

  // The buttons once the page shows `n` of them.
  std::vector<Tela::Botao> botoes(unsigned long w, std::size_t n) {
    std::vector<Tela::Botao> b;
    ate([&] { return (b = tela_.botoes(w)).size() == n; }, MUDANCA);
    return b;
  }

  // Clicks the uninstall button at the bottom of the page, then the red one of the confirmation.
  void desinstalar_pela_janela(unsigned long w) {
    // No tray here: the menu's "Procurar atualização" and "Sair" share the uninstall button's row.
    auto antes = botoes(w, 3);
    ASSERT_EQ(antes.size(), 3u) << "esperava \"Procurar atualização\", \"Sair\" e \"Desinstalar o Tarvonic\"";
    ASSERT_TRUE(tela_.clicar(w, antes.back()));
    // The confirmation: "Agora não" and the red "Desinstalar" side by side, where the button was.
    auto confirmacao = botoes(w, 2);
    ASSERT_EQ(confirmacao.size(), 2u) << "a confirmação não apareceu";
    const Tela::Botao& sim = confirmacao[1];
    EXPECT_EQ(sim.y, confirmacao[0].y);
    EXPECT_GT(sim.x, confirmacao[0].x);
    EXPECT_TRUE(vermelho(sim.cor)) << std::hex << sim.cor;
    ASSERT_TRUE(tela_.clicar(w, sim));
  }

  // Waits for the agent to end, which it must do with status 0.
  void esperar_saida_limpa(std::chrono::milliseconds limite) {
    std::optional<int> st;
    ASSERT_TRUE(ate([&] { return (st = agente_->status()).has_value(); }, limite)) << mundo_.tudo();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st << "\n" << mundo_.tudo();
  }

  testkit::Xvfb x_{{"-screen", "0", "1280x800x24"}};
  testkit::Xvfb::Scope d_{x_};
  Mundo mundo_;
  Backend backend_;
  std::optional<Agente> agente_;
  Tela tela_{x_};
};

TEST_F(AgenteNaTela, HiddenAtStartShownByASecondLaunchsRequestAndTheCloseOnlyHidesIt) {
  partir();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(tela_.janela(), 0u) << "a janela foi criada sem pedido";

  const unsigned long w = pedir_janela();
  EXPECT_NE(w, 0u) << "o pedido não mostrou a janela\n" << mundo_.tudo();
  EXPECT_TRUE(ate([&] { return !fs::exists(pedido()); }, MUDANCA)) << "o pedido não foi consumido";
  EXPECT_NE(ler(mundo_.diario()).find("janela: pedida pelo atalho"), std::string::npos);
  // No session bus: no tray, and the start-up line says so.
  EXPECT_NE(ler(mundo_.diario()).find("interface iniciada (bandeja: NÃO)"), std::string::npos)
      << mundo_.tudo();

  tela_.pedir_fechamento(w);
  EXPECT_TRUE(ate([&] { return tela_.estado_do_mapa(w) == IsUnmapped; }, MUDANCA))
      << "o fechamento não escondeu a janela";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agente_->vivo()) << "fechar a janela encerrou o agente\n" << mundo_.tudo();
  EXPECT_EQ(tela_.janela(), w) << "o fechamento destruiu a janela";

  // And shown again on the next request.
  std::ofstream{pedido()};
  EXPECT_TRUE(ate([&] { return tela_.janela_mapeada() == w; }, MUDANCA)) << "o segundo pedido não mostrou";
}

TEST_F(AgenteNaTela, APairingCodeShowsTheWindowWritesThePrivateFileAndCopyPutsItOnTheClipboard) {
  partir();
  const unsigned long w = mostrar_codigo("518-204");
  ASSERT_NE(w, 0u);

  const fs::path arquivo = mundo_.pasta_do_agente() / "pairing-code.txt";
  ASSERT_TRUE(ate([&] { return fs::exists(arquivo); }, MUDANCA));
  struct stat st {};
  ASSERT_EQ(::stat(arquivo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(mundo_.pasta_do_agente().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(ler(arquivo).find("518-204"), std::string::npos) << ler(arquivo);

  // "Copiar" is the first button of the page, under the code; "Desinstalar o Tarvonic" the last, after
  // the menu's two entries (no tray here).
  const auto b = botoes(w, 4);
  ASSERT_EQ(b.size(), 4u)
      << "esperava \"Copiar\", \"Procurar atualização\", \"Sair\" e \"Desinstalar o Tarvonic\"";
  ASSERT_TRUE(tela_.clicar(w, b.front()));
  EXPECT_TRUE(ate([] { return area_de_transferencia() == "518-204"; }, MUDANCA))
      << "o código não foi copiado";
  EXPECT_TRUE(agente_->vivo());
}

TEST_F(AgenteNaTela, UninstallFromTheWindowUnpairsRemovesTheConfigurationAndExitsCleanly) {
  partir();
  const unsigned long w = pedir_janela();
  ASSERT_NE(w, 0u) << mundo_.tudo();

  desinstalar_pela_janela(w);
  ASSERT_TRUE(backend_.recebeu(R"("type":"unpair")", MUDANCA)) << backend_.recebidos() << mundo_.tudo();
  ASSERT_TRUE(backend_.b().send_text(R"({"type":"unpaired"})"));

  ASSERT_NO_FATAL_FAILURE(esperar_saida_limpa(30s));
  EXPECT_FALSE(fs::exists(mundo_.pasta_do_agente())) << "a pasta de configuração ficou";
}

TEST_F(AgenteNaTela, UninstallWithoutAnAnswerFromTheBackendStillEndsAfterTheWait) {
  partir();
  const unsigned long w = mostrar_codigo("300-111");
  ASSERT_NE(w, 0u);
  // The code's panel adds "Copiar" above: the uninstall button is the last one.
  auto b = botoes(w, 4);
  ASSERT_EQ(b.size(), 4u);
  ASSERT_TRUE(tela_.clicar(w, b.back()));
  auto confirmacao = botoes(w, 3);
  ASSERT_EQ(confirmacao.size(), 3u) << "a confirmação não apareceu";
  ASSERT_TRUE(vermelho(confirmacao.back().cor));
  const auto clique = Relogio::now();
  ASSERT_TRUE(tela_.clicar(w, confirmacao.back()));

  ASSERT_TRUE(backend_.recebeu(R"("type":"unpair")", MUDANCA)) << backend_.recebidos() << mundo_.tudo();
  ASSERT_NO_FATAL_FAILURE(esperar_saida_limpa(30s));
  // The click reaches the window within the 0.3 s pause of xdotool, after `clique`.
  EXPECT_GE(Relogio::now() - clique, 5s) << "não esperou a resposta do backend";
  EXPECT_FALSE(fs::exists(mundo_.pasta_do_agente())) << "a pasta de configuração ficou";
}

// Another program may destroy the window outright (`xdotool windowclose`, a window manager's kill): the agent
// goes on and the next request shows a new window.
TEST_F(AgenteNaTela, AnotherProgramDestroyingTheWindowLeavesTheAgentServingAndTheNextRequestShowsANewOne) {
  partir();
  const unsigned long w = pedir_janela();
  ASSERT_NE(w, 0u) << mundo_.tudo();
  ASSERT_EQ(botoes(w, 3).size(), 3u) << "a página não foi desenhada";
  ASSERT_EQ(x_.run("xdotool windowclose " + std::to_string(w)), 0);
  const auto destruida = [&] {
    return ler(mundo_.diario()).find("janela: destruída por outro programa") != std::string::npos;
  };
  EXPECT_TRUE(ate(destruida, MUDANCA)) << mundo_.tudo();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(agente_->vivo()) << "a janela destruída encerrou o agente\n" << mundo_.tudo();
  ASSERT_TRUE(backend_.b().send_text(R"({"type":"system_info","request_id":"depois-da-janela"})"));
  EXPECT_TRUE(backend_.recebeu("depois-da-janela", MUDANCA)) << backend_.recebidos() << mundo_.tudo();
  EXPECT_EQ(backend_.b().connections(), 1) << "a conexão caiu";

  const unsigned long nova = pedir_janela();
  EXPECT_NE(nova, 0u) << "o pedido seguinte não mostrou a janela\n" << mundo_.tudo();
  EXPECT_NE(nova, w);
  if (nova != 0) EXPECT_EQ(botoes(nova, 3).size(), 3u) << "a janela nova não foi desenhada";
  EXPECT_TRUE(agente_->vivo()) << mundo_.tudo();
}

// A session without a tray (no StatusNotifier host, as on stock GNOME): the window's "Sair" ends the agent.
TEST_F(AgenteNaTela, WithoutATrayTheWindowsSairQuits) {
  partir();
  const unsigned long w = pedir_janela();
  ASSERT_NE(w, 0u) << mundo_.tudo();
  const auto b = botoes(w, 3);
  ASSERT_EQ(b.size(), 3u) << "esperava \"Procurar atualização\", \"Sair\" e \"Desinstalar o Tarvonic\"";
  EXPECT_EQ(b[0].y, b[1].y);
  EXPECT_LT(b[1].largura, b[0].largura) << "\"Sair\" é o botão curto do meio";
  ASSERT_TRUE(tela_.clicar(w, b[1]));
  ASSERT_NO_FATAL_FAILURE(esperar_saida_limpa(MUDANCA));
  // Quitting is not uninstalling.
  EXPECT_TRUE(fs::exists(mundo_.pasta_do_agente()));
}

// On first use the backend sends the code right after the greeting, possibly before the window's start
// has run on the main thread: the announcement finds no window to tell, so the window's start must show
// itself for the code already pending.
TEST_F(AgenteNaTela, FirstUseACodeSentRightAfterTheGreetingShowsTheWindow) {
  agente_.emplace(mundo_, backend_.url(), x_.display());
  ASSERT_TRUE(agente_->iniciou());
  ASSERT_TRUE(backend_.recebeu(R"("type":"hello")", PARTIDA)) << mundo_.tudo();
  ASSERT_TRUE(backend_.b().wait_connections(1, MUDANCA));
  ASSERT_TRUE(enviar_codigo("901-442"));
  unsigned long w = 0;
  EXPECT_TRUE(ate([&] { return (w = tela_.janela_mapeada()) != 0; }, MUDANCA))
      << "o código não mostrou a janela\n" << mundo_.tudo();
  if (w != 0) {
    EXPECT_TRUE(ate([&] { return tela_.pixels_da_cor(w, 74, 124, 255) >= 40; }, MUDANCA));
  }
}

TEST(AgenteSemTela, SaysTheWindowDidNotOpenAndKeepsServingTheBackend) {
  Mundo mundo;
  Backend backend;
  Agente agente(mundo, backend.url(), std::nullopt);
  ASSERT_TRUE(agente.iniciou());
  ASSERT_TRUE(backend.recebeu(R"("type":"hello")", PARTIDA)) << mundo.tudo();
  ASSERT_TRUE(backend.b().wait_connections(1, MUDANCA));
  EXPECT_TRUE(ate([&] { return (ler(mundo.diario()) + ler(mundo.saida())).find("A janela não abriu") !=
                               std::string::npos; },
                  MUDANCA))
      << mundo.tudo();

  // A click with no display to click on is refused, and the connection goes on.
  ASSERT_TRUE(backend.b().send_text(R"({"type":"input","action":{"kind":"mouse_click","button":"left"}})"));
  ASSERT_TRUE(backend.b().send_text(R"({"type":"system_info","request_id":"depois-do-clique"})"));
  EXPECT_TRUE(backend.recebeu("depois-do-clique", MUDANCA)) << backend.recebidos() << mundo.tudo();
  EXPECT_TRUE(agente.vivo()) << mundo.tudo();
  EXPECT_EQ(backend.b().connections(), 1) << "a conexão caiu";
}

}  // namespace
}  // namespace tarvonic
