// The agent window: its pure parts (adapter choice, texts, glyph coverage) and the window for real, on a
// child process's main thread under a private Xvfb, watched through the X server.
#include "src/ui/janela.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "filho.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/x11.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/ui/gui.hpp"
#include "src/ui/notify.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/xvfb.hpp"
#include "processo.hpp"
#include "src/core/processo.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status

extern char** environ;

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using tarvonic::teste::esperar;
using teste_ui::Falhas;
using teste_ui::no_filho;
using janela::Adaptador;
using janela::TipoDeAparelho;

// --- Pure parts ---

TEST(EscolherAdaptador, RanksByDeviceTypeKeepsRendererOrderAndCountsWhatWasOffered) {
  const Adaptador cpu{"llvmpipe", TipoDeAparelho::cpu, "OpenGL", true};
  const Adaptador discreta{"GeForce", TipoDeAparelho::discreta, "OpenGL", true};
  const Adaptador discreta_sem_tela{"Radeon", TipoDeAparelho::discreta, "OpenGL", false};
  const Adaptador integrada_1{"Intel A", TipoDeAparelho::integrada, "OpenGL", true};
  const Adaptador integrada_2{"Intel B", TipoDeAparelho::integrada, "OpenGL", true};
  const Adaptador virtual_{"virgl", TipoDeAparelho::virtual_, "OpenGL", true};
  const Adaptador outro{"?", TipoDeAparelho::outro, "OpenGL", true};
  struct Caso {
    std::vector<Adaptador> oferecidos;
    bool ha_superficie;
    std::string esperado;  // the chosen name, or the error
  };
  const Caso casos[] = {
      {{cpu, discreta}, true, "GeForce"},
      {{outro, cpu, virtual_, integrada_1}, true, "Intel A"},
      {{outro, virtual_}, true, "virgl"},
      {{outro, cpu}, true, "llvmpipe"},
      {{outro}, true, "?"},
      {{integrada_2, integrada_1}, true, "Intel B"},  // equal ranks: the renderer's order
      {{discreta_sem_tela, cpu}, true, "llvmpipe"},
      {{discreta_sem_tela, cpu}, false, "Radeon"},  // no surface: every adapter counts
      {{}, true, "nenhum adaptador serve a esta janela (0 encontrado(s))"},
      {{}, false, "nenhum adaptador serve a esta janela (0 encontrado(s))"},
      {{discreta_sem_tela, discreta_sem_tela},
       true,
       "nenhum adaptador serve a esta janela (2 encontrado(s))"},
  };
  for (const Caso& c : casos) {
    const auto r = janela::escolher_adaptador(c.oferecidos, c.ha_superficie);
    EXPECT_EQ(r.ok() ? r.value().nome : r.error(), c.esperado) << c.oferecidos.size() << " oferecidos";
  }
}

TEST(EscolherAdaptador, DeviceTypeOfOpenGlRenderers) {
  const std::pair<const char*, TipoDeAparelho> casos[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", TipoDeAparelho::cpu},
      {"softpipe", TipoDeAparelho::cpu},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", TipoDeAparelho::integrada},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", TipoDeAparelho::discreta},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", TipoDeAparelho::discreta},
      {"virgl (Mesa)", TipoDeAparelho::virtual_},
      {"SVGA3D; build: RELEASE; LLVM;", TipoDeAparelho::virtual_},
      {"Zink", TipoDeAparelho::outro},
  };
  for (const auto& [renderizador, tipo] : casos) {
    EXPECT_EQ(janela::tipo_do_renderizador(renderizador), tipo) << renderizador;
  }
}

TEST(TextosDaJanela, ScheduleNoticeMinutes) {
  struct Caso {
    std::uint16_t minuto;
    std::optional<int> agora;
    const char* esperado;
  };
  const Caso casos[] = {
      {590, 600, "Roda em instantes."},  // in the past
      {600, 600, "Roda em instantes."},  // now
      {601, 600, "Roda em instantes."},  // one minute ahead
      {602, 600, "Roda em 2 minutos."},
      {1500, 1430, "Roda em 70 minutos."},  // after midnight
      {0, 1439, "Roda em instantes."},      // a stale notice from before midnight is
                                            // not "-1439"
      {65535, 0, "Roda em 65535 minutos."},
      {602, std::nullopt, "Roda em 5 minutos."},  // the clock cannot be read
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(janela::texto_aviso(c.minuto, c.agora), c.esperado) << c.minuto;
  }
}

TEST(TextosDaJanela, PanelTexts) {
  EXPECT_EQ(janela::texto_versao("1.4.2"), "versão 1.4.2");
  EXPECT_EQ(janela::texto_expira(10), "Digite este código no aplicativo. Expira em 10 min.");
  EXPECT_EQ(janela::texto_expira(0), "Digite este código no aplicativo. Expira em 0 min.");
  EXPECT_EQ(janela::texto_conexao(true), "Conectado");
  EXPECT_EQ(janela::texto_conexao(false), "Sem conexão");
  EXPECT_EQ(janela::texto_manter_pronto(true, true), "ativo agora");
  EXPECT_EQ(janela::texto_manter_pronto(true, false), "ligado (na bateria, sem efeito)");
  EXPECT_EQ(janela::texto_manter_pronto(true, false, "sem D-Bus do sistema"), "sem efeito: sem D-Bus do sistema");
  EXPECT_EQ(janela::texto_manter_pronto(false, false, "sem D-Bus do sistema"), "desligado");
  EXPECT_EQ(janela::texto_manter_pronto(false, true), "desligado");
  EXPECT_EQ(janela::texto_manter_pronto(false, false), "desligado");
  // The uninstall leaves only the program's folder to the user, and names it.
  EXPECT_EQ(janela::texto_o_que_a_desinstalacao_faz("/home/u/Tarvonic"),
            "• este computador sai da sua conta\n• o programa para de iniciar com o computador\n• as configurações "
            "do Tarvonic são apagadas\n\nDepois, apague a pasta /home/u/Tarvonic.");

  using A = gui::Atualizacao;
  EXPECT_FALSE(janela::painel_de_atualizacao(A{A::Nenhuma{}}).has_value());
  const auto disponivel = janela::painel_de_atualizacao(A{A::Disponivel{}});
  ASSERT_TRUE(disponivel);
  EXPECT_EQ(disponivel->titulo, "Há uma versão nova do Tarvonic");
  EXPECT_EQ(disponivel->texto,
            "Leva alguns segundos. O Tarvonic reinicia sozinho, e o celular reconecta em seguida.");
  EXPECT_EQ(disponivel->botao, "Atualizar");
  const auto aplicando = janela::painel_de_atualizacao(A{A::Aplicando{}});
  ASSERT_TRUE(aplicando);
  EXPECT_EQ(aplicando->titulo, "Atualizando...");
  EXPECT_EQ(aplicando->texto, "O Tarvonic reinicia sozinho em instantes.");
  EXPECT_FALSE(aplicando->botao.has_value());
  const auto falhou = janela::painel_de_atualizacao(A{A::Falhou{"o download parou"}});
  ASSERT_TRUE(falhou);
  EXPECT_EQ(falhou->titulo, "Não deu para atualizar");
  EXPECT_EQ(falhou->texto, "o download parou.\nEste computador continua na versão de antes.");
  EXPECT_EQ(falhou->botao, "Tentar de novo");
}

// Every text the page can draw, fixed or built.
std::vector<std::string> todos_os_textos() {
  std::vector<std::string> t(janela::textos_fixos().begin(), janela::textos_fixos().end());
  using A = gui::Atualizacao;
  for (const A& a : {A{A::Disponivel{}}, A{A::Aplicando{}}, A{A::Falhou{"x"}}}) {
    const auto p = janela::painel_de_atualizacao(a);
    t.push_back(p->titulo);
    t.push_back(p->texto);
    if (p->botao) t.push_back(*p->botao);
  }
  t.push_back(janela::texto_versao("1.0"));
  t.push_back(janela::texto_expira(10));
  t.push_back(janela::texto_aviso(602, 600));
  t.push_back(janela::texto_aviso(600, 600));
  for (bool c : {true, false}) t.emplace_back(janela::texto_conexao(c));
  for (bool m : {true, false}) {
    for (bool s : {true, false}) t.emplace_back(janela::texto_manter_pronto(m, s));
  }
  for (const char* motivo :
       {"sem D-Bus do sistema", "o sistema recusou", "falta o systemd-inhibit", "o systemd-inhibit falhou"}) {
    t.push_back(janela::texto_manter_pronto(true, false, motivo));
  }
  t.push_back(janela::texto_o_que_a_desinstalacao_faz("/home/usuário/Tarvonic"));
  return t;
}

TEST(GlifosDaJanela, EveryTextIsInsideTheLoadedRanges) {
  for (const std::string& t : todos_os_textos()) {
    EXPECT_TRUE(janela::fora_das_faixas(t).empty()) << t;
  }
  // The check itself sees what falls outside.
  EXPECT_EQ(janela::fora_das_faixas("ação ● • › “x” – ĳ"), std::vector<char32_t>{});
  EXPECT_EQ(janela::fora_das_faixas("a日b😀"), (std::vector<char32_t>{U'日', U'😀'}));
  EXPECT_EQ(janela::fora_das_faixas("\xC3"), std::vector<char32_t>{U'\uFFFD'});
  const auto& f = janela::faixas_de_glifos();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back(), 0u);
  EXPECT_EQ(f.size() % 2, 1u);
}

// WCAG's relative luminance of an sRGB colour 0xRRGGBB, and the contrast ratio of two.
double luminancia(unsigned long cor) {
  const auto canal = [](unsigned long v) {
    const double c = static_cast<double>(v & 0xFF) / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * canal(cor >> 16) + 0.7152 * canal(cor >> 8) + 0.0722 * canal(cor);
}
double contraste(unsigned long a, unsigned long b) {
  const double la = luminancia(a), lb = luminancia(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
unsigned long hex(janela::Cor c) { return (c.r << 16) | (c.g << 8) | c.b; }

TEST(CoresDaJanela, EveryTextReadsOnWhatItSitsOnInEveryStateOfAButton) {
  using janela::Cor;
  struct Caso {
    const char* o_que;
    Cor texto, fundo;
  };
  std::vector<Caso> casos = {
      {"texto", janela::TEXTO, janela::FUNDO},
      {"forte", janela::FORTE, janela::FUNDO},
      {"fraco", janela::FRACO, janela::FUNDO},
      {"laranja (avisos)", janela::LARANJA, janela::FUNDO},
      {"verde (conectado)", janela::VERDE, janela::FUNDO},
      {"vermelho (pergunta, sem conexão)", janela::VERMELHO_DO_TEXTO, janela::FUNDO},
      {"azul (código)", janela::AZUL, janela::FUNDO},
  };
  for (const auto& [nome, b] :
       {std::pair{"botão", janela::BOTAO}, std::pair{"botão vermelho", janela::BOTAO_DE_PERIGO}}) {
    casos.push_back({nome, b.rotulo, b.normal});
    casos.push_back({nome, b.rotulo, b.sob_o_ponteiro});
    casos.push_back({nome, b.rotulo, b.apertado});
  }
  for (const Caso& c : casos) {
    EXPECT_GE(contraste(hex(c.texto), hex(c.fundo)), 4.5)
        << c.o_que << " " << std::hex << hex(c.texto) << " em " << hex(c.fundo);
  }
}

// --- The window for real ---


int linhas_do_diario_com(const std::string& trecho) {
  std::ifstream f(config_dir() / "agent.log");
  std::string linha;
  int n = 0;
  while (std::getline(f, linha)) n += linha.find(trecho) != std::string::npos;
  return n;
}

// Start-up of GLFW, Mesa and the fonts under the sanitizers on a busy machine, and any later change of the
// window: bounds for waiting, not timings under test.
constexpr auto PARTIDA = 30s;
constexpr auto MUDANCA = 10s;

// The window as the X server sees it.
class Observador {
 public:
  Observador() : c_(x11::ConexaoX::abrir()) {}
  explicit operator bool() const { return static_cast<bool>(c_); }

  // The top-level window titled "Tarvonic" (0 while there is none).
  unsigned long janela() {
    Display* d = c_.dpy();
    Window raiz = 0, pai = 0;
    Window* filhos = nullptr;
    unsigned n = 0;
    unsigned long achada = 0;
    x11::Armadilha a;  // a window may go while it is looked at
    if (XQueryTree(d, DefaultRootWindow(d), &raiz, &pai, &filhos, &n) == 0) return 0;
    for (unsigned i = 0; i < n && achada == 0; ++i) {
      achada = com_o_nome(filhos[i]);
      // Inside a window manager's frame.
      Window* netos = nullptr;
      unsigned m = 0;
      if (achada == 0 && XQueryTree(d, filhos[i], &raiz, &pai, &netos, &m) != 0) {
        for (unsigned k = 0; k < m && achada == 0; ++k) achada = com_o_nome(netos[k]);
      }
      if (netos != nullptr) XFree(netos);
    }
    if (filhos != nullptr) XFree(filhos);
    return achada;
  }

  // The window's pixels as 0xRRGGBB, row by row (empty when it cannot be read).
  struct Imagem {
    int largura = 0, altura = 0;
    std::vector<unsigned long> p;
    unsigned long em(int x, int y) const {
      return p[static_cast<std::size_t>(y) * static_cast<std::size_t>(largura) + static_cast<std::size_t>(x)];
    }
  };
  Imagem imagem(unsigned long w) {
    x11::Armadilha a;
    Imagem r;
    const auto [largura, altura] = tamanho(w);
    XImage* im = XGetImage(c_.dpy(), w, 0, 0, static_cast<unsigned>(largura), static_cast<unsigned>(altura),
                           AllPlanes, ZPixmap);
    if (im == nullptr) return r;
    r.largura = im->width;
    r.altura = im->height;
    for (int y = 0; y < im->height; ++y) {
      for (int x = 0; x < im->width; ++x) r.p.push_back(XGetPixel(im, x, y) & 0xFFFFFF);
    }
    XDestroyImage(im);
    return r;
  }

  // A press and a release at (x, y), and the pointer at (fora_x, fora_y), sent in one go: to the window they
  // arrive between two of its frames.
  void clicar_e_sair(int x, int y, int fora_x, int fora_y) {
    Display* d = c_.dpy();
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XTestFakeMotionEvent(d, -1, fora_x, fora_y, CurrentTime);
    XSync(d, False);
  }

  // A press at (x, y), the pointer taken to (fora_x, fora_y), and the release there.
  void apertar_e_soltar_fora(int x, int y, int fora_x, int fora_y) {
    Display* d = c_.dpy();
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
    XTestFakeMotionEvent(d, -1, fora_x, fora_y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }

  unsigned long com_o_nome(unsigned long w) {
    char* nome = nullptr;
    unsigned long r = 0;
    if (XFetchName(c_.dpy(), w, &nome) != 0 && nome != nullptr) {
      if (std::string(nome) == "Tarvonic") r = w;
      XFree(nome);
    }
    return r;
  }

  int estado_do_mapa(unsigned long w) {
    x11::Armadilha a;
    XWindowAttributes at{};
    if (XGetWindowAttributes(c_.dpy(), w, &at) == 0) return -1;
    return at.map_state;
  }
  bool mapeada(unsigned long w) { return estado_do_mapa(w) == IsViewable; }
  bool desmapeada(unsigned long w) { return estado_do_mapa(w) == IsUnmapped; }

  // Pixels of the window within 3 of the colour on each channel.
  int pixels_da_cor(unsigned long w, janela::Cor cor) {
    x11::Armadilha a;
    XImage* im = XGetImage(c_.dpy(), w, 0, 0, janela::LARGURA, janela::ALTURA, AllPlanes, ZPixmap);
    if (im == nullptr) return 0;
    const auto perto = [](unsigned long v, int alvo) {
      return std::abs(static_cast<int>(v & 0xFF) - alvo) <= 3;
    };
    int n = 0;
    for (int y = 0; y < im->height; ++y) {
      for (int x = 0; x < im->width; ++x) {
        const unsigned long p = XGetPixel(im, x, y);
        n += perto(p >> 16, cor.r) && perto(p >> 8, cor.g) && perto(p, cor.b);
      }
    }
    XDestroyImage(im);
    return n;
  }

  // The window's _NET_WM_ICON: width, height, then one ARGB value per pixel (empty when absent).
  std::vector<unsigned long> icone(unsigned long w) {
    x11::Armadilha a;
    Display* d = c_.dpy();
    Atom tipo = 0;
    int formato = 0;
    unsigned long n = 0, resta = 0;
    unsigned char* dados = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &tipo,
                           &formato, &n, &resta, &dados) != Success ||
        dados == nullptr) {
      return {};
    }
    std::vector<unsigned long> r;
    if (formato == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(dados);
      r.assign(v, v + n);
    }
    XFree(dados);
    return r;
  }

  std::pair<int, int> tamanho(unsigned long w) {
    x11::Armadilha a;
    XWindowAttributes at{};
    if (XGetWindowAttributes(c_.dpy(), w, &at) == 0) return {0, 0};
    return {at.width, at.height};
  }

  // Where the window's top-left corner is on the screen.
  std::pair<int, int> origem(unsigned long w) {
    Display* d = c_.dpy();
    int x = 0, y = 0;
    Window filho = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &filho);
    return {x, y};
  }

  // A window manager has taken the screen.
  bool tem_gerente() {
    Display* d = c_.dpy();
    Atom tipo = 0;
    int formato = 0;
    unsigned long n = 0, resta = 0;
    unsigned char* dados = nullptr;
    const Atom vigia = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const bool tem = XGetWindowProperty(d, DefaultRootWindow(d), vigia, 0, 1, False, XA_WINDOW, &tipo,
                                        &formato, &n, &resta, &dados) == Success &&
                     n == 1;
    if (dados != nullptr) XFree(dados);
    return tem;
  }

  // A plain window of another program, mapped; the window manager gives it the focus.
  unsigned long criar_janela_do_usuario() {
    Display* d = c_.dpy();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0xFFFFFF);
    XStoreName(d, w, "editor");
    XMapWindow(d, w);
    XSync(d, False);
    return w;
  }

  // The window that has the keyboard.
  unsigned long foco() {
    Window w = 0;
    int volta = 0;
    XGetInputFocus(c_.dpy(), &w, &volta);
    return w;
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
  x11::ConexaoX c_;
};

// The window once `causa` (the request, the code) has made and mapped it; 0 when it was not made.
unsigned long janela_mostrada(Falhas& f, Observador& x, const std::string& causa) {
  unsigned long w = 0;
  f(esperar([&] { return (w = x.janela()) != 0; }, PARTIDA), causa + " não criou a janela");
  if (w == 0) return 0;
  f(esperar([&] { return x.mapeada(w); }, MUDANCA), causa + " não mostrou a janela");
  return w;
}

class JanelaNaTela : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.running()) << x_.error(); }

  // `no_filho` with a connection to the display to watch the window by; its failures, or why the
  // child did not finish.
  std::string na_tela(const std::function<void(Falhas&, Observador&)>& cenario) {
    return no_filho(estado_, [&cenario](Falhas& f) {
      Observador x;
      f(static_cast<bool>(x), "sem conexão com o Xvfb");
      if (x) cenario(f, x);
    });
  }

  teste::PastaDeConfiguracao pasta_;
  testkit::Xvfb x_{{"-screen", "0", "1280x800x24"}};
  testkit::Xvfb::Scope d_{x_};
  gui::Compartilhado estado_ = gui::compartilhar([] {
    gui::Estado e;
    e.computador = "estacao-7";
    e.versao = "9.9.9";
    e.servidor = "wss://exemplo.invalid";
    e.identificador = "abc";
    return e;
  }());
};

// Whether this process has loaded an OpenGL driver (Mesa's DRI drivers, with llvmpipe's LLVM).
bool driver_de_opengl_carregado() {
  std::ifstream f("/proc/self/maps");
  std::string linha;
  while (std::getline(f, linha)) {
    if (linha.find("_dri.so") != std::string::npos || linha.find("libLLVM") != std::string::npos ||
        linha.find("libgallium") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(JanelaNaTela, NothingIsMadeWhileHiddenShownOnRequestClosedByTheWindowManagerAndTheLoopGoesOn) {
  const std::string falhas = na_tela([](Falhas& f, Observador& x) {
    // Until the first show there is no window, no OpenGL context and no renderer in memory.
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    std::this_thread::sleep_for(500ms);
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    f(x.janela() == 0 && !janela::imp::para_testes::visivel(), "a janela foi criada sem pedido");
    f(linhas_do_diario_com("janela: usando ") == 0, "o OpenGL foi preparado sem pedido");
    f(!driver_de_opengl_carregado(), "um driver de OpenGL foi carregado com a janela escondida");
    const auto filho = processo::rodar({"printenv", "GDK_GL"}, 256);
    f(filho && WIFEXITED(filho->status) && WEXITSTATUS(filho->status) == 1,
      "GDK_GL chegou ao ambiente dos programas que o agente abre");

    janela::imp::mostrar();
    const unsigned long w = janela_mostrada(f, x, "o pedido");
    if (w == 0) return;
    f(esperar([] { return janela::imp::para_testes::visivel(); }, MUDANCA), "a janela não se diz visível");
    f(linhas_do_diario_com("janela: usando ") == 1, "diário sem \"janela: usando\"");

    // Every glyph of every text is in the fonts the window loaded.
    std::vector<char32_t> ausentes;
    f(principal::executar(
          [&ausentes] {
            for (const std::string& t : todos_os_textos()) {
              for (char32_t c : janela::imp::para_testes::glifos_ausentes(t)) ausentes.push_back(c);
            }
          },
          MUDANCA),
      "a fila principal não rodou a conferência dos glifos");
    f(ausentes.empty(), "glifos ausentes nas fontes: " + std::to_string(ausentes.size()));

    x.pedir_fechamento(w);
    f(esperar([&] { return x.desmapeada(w); }, MUDANCA), "o fechamento não escondeu a janela");
    f(esperar([] { return !janela::imp::para_testes::visivel(); }, MUDANCA), "a janela ainda se diz visível");
    f(x.janela() == w, "o fechamento destruiu a janela");
    bool rodou = false;
    f(principal::executar([&rodou] { rodou = true; }, MUDANCA) && rodou, "o laço parou depois do fechamento");

    // Shown again after a close.
    janela::imp::mostrar();
    f(esperar([&] { return x.mapeada(w); }, MUDANCA), "o segundo pedido não mostrou a janela");
    f(linhas_do_diario_com("janela: usando ") == 1, "a janela foi preparada de novo");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(JanelaNaTela, APairingCodeShowsTheWindowWithTheCodeInBlue) {
  const std::string falhas = na_tela([](Falhas& f, Observador& x) {
    // The pairing-code callback is registered on the main thread by the window's start.
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    f(x.janela() == 0, "a janela foi criada antes do código");

    notify::announce_pairing_code("734-912", 600);
    const unsigned long w = janela_mostrada(f, x, "o código");
    if (w == 0) return;
    f(esperar([&] { return x.pixels_da_cor(w, janela::AZUL) >= 40; }, MUDANCA),
      "o código não foi desenhado em azul");
    f(linhas_do_diario_com("janela: pedida pelo código de pareamento") == 1,
      "diário sem \"janela: pedida pelo código de pareamento\"");

    // Once paired the code leaves the page on a later frame, without input.
    notify::clear_pairing_code();
    f(esperar([&] { return x.pixels_da_cor(w, janela::AZUL) == 0; }, MUDANCA), "o código ficou na janela");
  });
  EXPECT_EQ(falhas, "");
}

// The button as the last frame drew it, looked up on the main thread.
std::optional<janela::imp::para_testes::RetanguloNaJanela> botao(std::string_view rotulo) {
  std::optional<janela::imp::para_testes::RetanguloNaJanela> r;
  principal::executar([&r, rotulo] { r = janela::imp::para_testes::botao(rotulo); }, 5s);
  return r;
}

// A person's click in the middle of the button; false when the page has no such button.
bool clicar(Observador& x, unsigned long w, std::string_view rotulo) {
  std::optional<janela::imp::para_testes::RetanguloNaJanela> r;
  if (!esperar([&] { return (r = botao(rotulo)).has_value(); }, MUDANCA)) return false;
  // Beyond the page's end a person cannot reach it (the page does not scroll).
  if (r->y + r->altura > janela::ALTURA || r->x + r->largura > janela::LARGURA) return false;
  const auto [ox, oy] = x.origem(w);
  const std::string comando = "xdotool mousemove " + std::to_string(ox + r->x + r->largura / 2) + " " +
                              std::to_string(oy + r->y + r->altura / 2) + " sleep 0.3 click 1";
  return std::system(comando.c_str()) == 0;
}

std::string area_de_transferencia() {
  FILE* p = ::popen("timeout 10 xclip -o -selection clipboard 2>/dev/null", "re");
  if (p == nullptr) return "";
  std::string r;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.append(buf, n);
  ::pclose(p);
  return r;
}

TEST_F(JanelaNaTela, ButtonsCopyTheCodeCancelTheNoticeAndConfirmTheUninstall) {
  estado_->com([](gui::Estado& e) { e.aviso_agenda = gui::AvisoDeAgenda{"ag-1", "Backup da noite", 1439}; });
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    std::atomic<int> desinstalacoes{0};
    janela::ao_agir({.atualizar = {},
                     .desinstalar = [&desinstalacoes](gui::Compartilhado) { ++desinstalacoes; },
                     .procurar = {},
                     .sair = {},
                     .ha_bandeja = {}});
    Observador x;
    f(static_cast<bool>(x), "sem conexão com o Xvfb");
    if (!x) return;
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    notify::announce_pairing_code("518-204", 600);
    const unsigned long w = janela_mostrada(f, x, "o código");
    if (w == 0) return;

    f(clicar(x, w, "Copiar"), "sem botão \"Copiar\"");
    f(esperar([] { return area_de_transferencia() == "518-204"; }, MUDANCA), "o código não foi copiado");

    f(clicar(x, w, "Cancelar por hoje"), "sem botão \"Cancelar por hoje\"");
    f(esperar([this] { return estado_->copia().cancelar_hoje == std::optional<std::string>("ag-1"); }, MUDANCA),
      "cancelar_hoje não recebeu o id do aviso");
    f(!estado_->copia().aviso_agenda.has_value(), "o aviso ficou no estado");
    f(esperar([] { return !botao("Cancelar por hoje"); }, MUDANCA), "o painel do aviso ficou na página");

    f(clicar(x, w, "Desinstalar o Tarvonic"), "sem botão \"Desinstalar o Tarvonic\"");
    f(esperar([] { return botao("Agora não").has_value(); }, MUDANCA), "a confirmação não apareceu");
    f(!botao("Desinstalar o Tarvonic"), "o botão ficou ao lado da confirmação");
    // Closing the window keeps the confirmation open for the next show.
    x.pedir_fechamento(w);
    f(esperar([&] { return x.desmapeada(w); }, MUDANCA), "o fechamento não escondeu a janela");
    janela::imp::mostrar();
    f(esperar([&] { return x.mapeada(w); }, MUDANCA), "o pedido não mostrou a janela");
    f(clicar(x, w, "Desinstalar"), "a confirmação não ficou aberta depois de fechar");
    f(esperar([this] { return estado_->copia().desinstalar_pedido; }, MUDANCA),
      "desinstalar_pedido não ficou ligado");
    f(esperar([&] { return desinstalacoes == 1; }, MUDANCA), "a desinstalação não foi chamada uma vez");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(JanelaNaTela, CarriesTheIconAndThePermissionButtonsCallTheirHooks) {
  estado_->com([](gui::Estado& e) {
    e.permissoes_faltando = {{"Gravação de Tela", "para o celular ver a tela"},
                             {"Acessibilidade", "para o celular mexer o mouse e digitar"}};
  });
  const std::string falhas = no_filho(estado_, [](Falhas& f) {
    std::mutex m;
    std::vector<std::string> pedidos;
    std::atomic<int> reaberturas{0};
    janela::ao_liberar({.abrir_ajustes =
                            [&](std::string_view nome) {
                              std::lock_guard l(m);
                              pedidos.emplace_back(nome);
                            },
                        .reabrir = [&] { ++reaberturas; }});
    Observador x;
    f(static_cast<bool>(x), "sem conexão com o Xvfb");
    if (!x) return;
    unsigned long w = 0;
    f(esperar([&] { return (w = x.janela()) != 0; }, PARTIDA), "nenhuma janela \"Tarvonic\" foi criada");
    if (w == 0) return;
    // The icon is set right after the window is made: wait for it.
    f(esperar(
          [&] {
            const auto icone = x.icone(w);
            return icone.size() == 2 + 64 * 64 && icone[0] == 64 && icone[1] == 64;
          },
          MUDANCA),
      "_NET_WM_ICON não tem 64 x 64");
    // A missing permission shows the window by itself.
    f(esperar([&] { return x.mapeada(w); }, MUDANCA), "a permissão faltando não mostrou a janela");

    // Inside its panel's frame: the window's 8-pixel margin and the panel's own 6.
    std::optional<janela::imp::para_testes::RetanguloNaJanela> ajustes;
    f(esperar([&] { return (ajustes = botao("Abrir Ajustes")).has_value(); }, MUDANCA),
      "sem \"Abrir Ajustes\"");
    if (ajustes) {
      f(ajustes->x + ajustes->largura <= janela::LARGURA - 8 - 6,
        "\"Abrir Ajustes\" passa do painel: termina em " + std::to_string(ajustes->x + ajustes->largura));
    }
    f(clicar(x, w, "Abrir Ajustes"), "sem botão \"Abrir Ajustes\"");
    f(esperar(
          [&] {
            std::lock_guard l(m);
            return !pedidos.empty();
          },
          MUDANCA),
      "abrir_ajustes não foi chamado");
    {
      std::lock_guard l(m);
      f(pedidos == std::vector<std::string>{"Gravação de Tela"},
        "abrir_ajustes não recebeu a primeira permissão");
    }
    f(reaberturas == 0, "abrir os ajustes reabriu o agente");
    f(clicar(x, w, "Reabrir o Tarvonic"), "sem botão \"Reabrir o Tarvonic\"");
    f(esperar([&] { return reaberturas == 1; }, MUDANCA), "reabrir não foi chamado uma vez");
  });
  EXPECT_EQ(falhas, "");
}

// A window that only the permissions brought up goes away once none is missing; one the user asked for
// stays, whatever the permissions do.
TEST_F(JanelaNaTela, AWindowShownOnlyForMissingPermissionsHidesOnceTheyAreGranted) {
  const auto faltando = std::vector<gui::PermissaoFaltando>{
      {std::string(janela::textos::GRAVACAO_DE_TELA), std::string(janela::textos::PARA_VER_A_TELA)}};
  estado_->com([&](gui::Estado& e) { e.permissoes_faltando = faltando; });
  const std::string falhas = na_tela([this, &faltando](Falhas& f, Observador& x) {
    unsigned long w = 0;
    f(esperar([&] { return (w = x.janela()) != 0; }, PARTIDA), "nenhuma janela \"Tarvonic\" foi criada");
    if (w == 0) return;
    f(esperar([&] { return x.mapeada(w); }, MUDANCA), "a permissão faltando não mostrou a janela");
    estado_->com([](gui::Estado& e) { e.permissoes_faltando.clear(); });
    f(esperar([&] { return x.desmapeada(w); }, MUDANCA),
      "a janela aberta só pelas permissões ficou aberta depois de liberadas");

    // Shown again for them, then asked for by the user: it stays.
    estado_->com([&](gui::Estado& e) { e.permissoes_faltando = faltando; });
    janela::imp::mostrar_pelas_permissoes();
    f(esperar([&] { return x.mapeada(w); }, MUDANCA), "mostrar_pelas_permissoes não mostrou a janela");
    janela::imp::mostrar();
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    estado_->com([](gui::Estado& e) { e.permissoes_faltando.clear(); });
    std::this_thread::sleep_for(1s);
    f(x.mapeada(w), "a janela pedida pela pessoa se fechou quando as permissões foram liberadas");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(JanelaNaTela, WithEveryPanelAtOnceTheLastButtonIsReachedByScrolling) {
  estado_->com([](gui::Estado& e) {
    e.aviso_agenda = gui::AvisoDeAgenda{"ag-2", "Relatório semanal", 1439};
    e.ultimo_erro = "o servidor não respondeu a tempo";
    e.estado_atualizacao = {gui::Atualizacao::Falhou{"o arquivo baixado não confere"}};
    e.permissoes_faltando = {
        {std::string(janela::textos::GRAVACAO_DE_TELA), std::string(janela::textos::PARA_VER_A_TELA)},
        {std::string(janela::textos::ACESSIBILIDADE), std::string(janela::textos::PARA_MEXER)}};
    e.lugar_provisorio = true;
  });
  const std::string falhas = na_tela([](Falhas& f, Observador& x) {
    unsigned long w = 0;
    f(esperar([&] { return (w = x.janela()) != 0; }, PARTIDA), "nenhuma janela \"Tarvonic\" foi criada");
    if (w == 0) return;
    // Missing permissions show the window at start.
    f(esperar([&] { return x.mapeada(w); }, MUDANCA), "permissões faltando não mostraram a janela");
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    notify::announce_pairing_code("777-000", 600);
    std::optional<janela::imp::para_testes::RetanguloNaJanela> r;
    f(esperar([&] { return (r = botao("Desinstalar o Tarvonic")).has_value(); }, MUDANCA),
      "sem botão de desinstalar");
    f(r && r->y > janela::ALTURA, "a página cabe na janela: o caso não prova nada");
    const auto [ox, oy] = x.origem(w);
    const std::string rolar = "xdotool mousemove " + std::to_string(ox + 200) + " " +
                              std::to_string(oy + 260) + " sleep 0.3 click --repeat 25 --delay 40 5";
    f(std::system(rolar.c_str()) == 0, "xdotool falhou");
    f(clicar(x, w, "Desinstalar o Tarvonic"), "o botão de desinstalar ficou fora de alcance");
    f(esperar([] { return botao("Agora não").has_value(); }, MUDANCA), "a confirmação não apareceu");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(JanelaNaTela, TheDisplayGoingAwayEndsOnlyTheWindow) {
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    unsigned long w = 0;
    {
      Observador x;
      f(static_cast<bool>(x), "sem conexão com o Xvfb");
      if (!x) return;
      janela::imp::mostrar();
      w = janela_mostrada(f, x, "o pedido");
      if (w == 0) return;
    }
    ::kill(x_.pid(), SIGKILL);
    f(esperar([] { return linhas_do_diario_com("janela: a conexão com a tela caiu") == 1; }, PARTIDA),
      "diário sem \"janela: a conexão com a tela caiu\"");
    for (int i = 0; i < 3; ++i) {
      janela::imp::mostrar();
      bool rodou = false;
      f(principal::executar([&rodou] { rodou = true; }, MUDANCA) && rodou, "tarefa postada não rodou");
    }
    f(!janela::imp::para_testes::visivel(), "a janela ainda se diz visível");
  });
  EXPECT_EQ(falhas, "");
}

// The hooks of the window's own buttons, recorded; `bandeja` says whether the session shows the tray icon.
struct Ganchos {
  std::atomic<int> saidas{0};
  std::atomic<int> procuras{0};
  std::atomic<bool> bandeja{false};
  void registrar() {
    janela::ao_agir({.atualizar = {},
                     .desinstalar = {},
                     .procurar = [this](gui::Compartilhado) { ++procuras; },
                     .sair = [this] { ++saidas; },
                     .ha_bandeja = [this] { return bandeja.load(); }});
  }
};

TEST_F(JanelaNaTela, WithoutATrayTheWindowOffersTheMenusEntriesAndSairQuits) {
  const std::string falhas = no_filho(estado_, [](Falhas& f) {
    Ganchos g;
    g.registrar();
    Observador x;
    f(static_cast<bool>(x), "sem conexão com o Xvfb");
    if (!x) return;
    // No session bus here: no tray, and the start-up line says so.
    f(esperar([] { return linhas_do_diario_com("interface iniciada (bandeja: NÃO)") == 1; }, PARTIDA),
      "diário sem \"interface iniciada (bandeja: NÃO)\"");
    janela::imp::mostrar();
    unsigned long w = 0;
    f(esperar([&] { return (w = x.janela()) != 0 && x.mapeada(w); }, PARTIDA), "o pedido não mostrou a janela");
    if (w == 0) return;
    f(clicar(x, w, "Procurar atualização"), "sem botão \"Procurar atualização\"");
    f(esperar([&] { return g.procuras == 1; }, MUDANCA), "\"Procurar atualização\" não procurou");
    f(clicar(x, w, "Sair"), "sem botão \"Sair\"");
    f(esperar([&] { return g.saidas == 1; }, MUDANCA), "\"Sair\" não saiu");
    // A session with a tray keeps them in the menu.
    g.bandeja = true;
    f(esperar([] { return !botao("Sair") && !botao("Procurar atualização"); }, MUDANCA),
      "os botões do menu ficaram com a bandeja presente");
    f(botao("Desinstalar o Tarvonic").has_value(), "sem \"Desinstalar o Tarvonic\"");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(JanelaNaTela, TabMovesAVisibleFocusAndReturnOrSpacePressesTheButton) {
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    Ganchos g;
    g.registrar();
    Observador x;
    f(static_cast<bool>(x), "sem conexão com o Xvfb");
    if (!x) return;
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    notify::announce_pairing_code("246-810", 600);
    janela::imp::mostrar();  // asked for: the window takes the keyboard
    unsigned long w = 0;
    f(esperar([&] { return (w = x.janela()) != 0 && x.mapeada(w); }, PARTIDA), "o pedido não mostrou a janela");
    if (w == 0) return;
    f(esperar([] { return botao("Copiar").has_value(); }, MUDANCA), "sem \"Copiar\"");
    const auto em_foco = [] {
      std::string r;
      principal::executar([&r] { r = janela::imp::para_testes::botao_em_foco(); }, 5s);
      return r;
    };
    f(em_foco().empty(), "um botão já tinha o foco sem o teclado");
    // The focus as a person sees it: a frame in the focus colour around the button.
    const int azul_antes = x.pixels_da_cor(w, janela::AZUL);
    f(x_.run("xdotool key Tab") == 0, "xdotool falhou");
    f(esperar([&] { return em_foco() == "Copiar"; }, MUDANCA),
      "Tab não levou o foco a \"Copiar\": " + em_foco());
    f(esperar([&] { return x.pixels_da_cor(w, janela::AZUL) > azul_antes + 40; }, MUDANCA),
      "o foco não aparece na tela");
    f(x_.run("xdotool key Return") == 0, "xdotool falhou");
    f(esperar([] { return area_de_transferencia() == "246-810"; }, MUDANCA), "Return não apertou \"Copiar\"");
    // Back round the start: the last button; Space presses it.
    f(x_.run("xdotool key shift+Tab") == 0, "xdotool falhou");
    f(esperar([&] { return em_foco() == "Desinstalar o Tarvonic"; }, MUDANCA),
      "Shift+Tab não deu a volta até o último botão: " + em_foco());
    f(x_.run("xdotool key space") == 0, "xdotool falhou");
    f(esperar([] { return botao("Agora não").has_value(); }, MUDANCA), "Espaço não apertou o botão");
    f(g.saidas == 0, "o teclado apertou \"Sair\"");
  });
  EXPECT_EQ(falhas, "");
}

// How well the label of the button `rotulo` reads as drawn now: the contrast of the pixel that stands out
// most against the commonest colour inside the button (its fill; the frame and rounded corners left out).
double contraste_do_rotulo(Observador& x, unsigned long w, std::string_view rotulo, std::string& fundo) {
  const auto r = botao(rotulo);
  const auto im = x.imagem(w);
  if (!r || im.p.empty()) return 0;
  std::map<unsigned long, int> cores;
  for (int y = r->y + 3; y < std::min(r->y + r->altura - 3, im.altura); ++y) {
    for (int xx = r->x + 3; xx < std::min(r->x + r->largura - 3, im.largura); ++xx) ++cores[im.em(xx, y)];
  }
  if (cores.empty()) return 0;
  const unsigned long cor_do_fundo =
      std::max_element(cores.begin(), cores.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  char texto[16];
  std::snprintf(texto, sizeof texto, "%06lx", cor_do_fundo);
  fundo = texto;
  double melhor = 1;
  for (const auto& [cor, n] : cores) melhor = std::max(melhor, contraste(cor, cor_do_fundo));
  return melhor;
}

TEST_F(JanelaNaTela, EveryLabelReadsNormalUnderThePointerPressedAndFocusedOnALightAndADarkTheme) {
  for (const char* tema : {"Adwaita", "Adwaita:dark"}) {
    teste::Variavel v("GTK_THEME", tema);
    const int inicios = linhas_do_diario_com("interface iniciada");
    const std::string falhas = no_filho(estado_, [this, inicios](Falhas& f) {
      Ganchos g;
      g.registrar();
      Observador x;
      f(static_cast<bool>(x), "sem conexão com o Xvfb");
      if (!x) return;
      // The window's start is queued before the UI's start-up line: a request after it finds the window.
      f(esperar([&] { return linhas_do_diario_com("interface iniciada") > inicios; }, PARTIDA),
        "diário sem \"interface iniciada\"");
      janela::imp::mostrar();  // asked for: the window takes the keyboard
      unsigned long w = 0;
      f(esperar([&] { return (w = x.janela()) != 0 && x.mapeada(w); }, PARTIDA), "o pedido não mostrou a janela");
      if (w == 0) return;
      const auto [ox, oy] = x.origem(w);
      const auto medir = [&](std::string_view rotulo, const std::string& estado) {
        std::this_thread::sleep_for(400ms);  // a few frames after the change
        std::string fundo;
        const double c = contraste_do_rotulo(x, w, rotulo, fundo);
        char texto[160];
        std::snprintf(texto, sizeof texto, "\"%.*s\" %s: contraste %.2f sobre %s", static_cast<int>(rotulo.size()),
                      rotulo.data(), estado.c_str(), c, fundo.c_str());
        f(c >= 4.5, texto);
      };
      const auto no_meio = [&](std::string_view rotulo) {
        std::optional<janela::imp::para_testes::RetanguloNaJanela> r;
        esperar([&] { return (r = botao(rotulo)).has_value(); }, MUDANCA);
        return r ? std::pair{ox + r->x + r->largura / 2, oy + r->y + r->altura / 2} : std::pair{-1, -1};
      };
      const std::string longe = " 1270 790";
      for (const std::string_view rotulo : {janela::textos::SAIR, janela::textos::DESINSTALAR_O_TARVONIC,
                                            janela::textos::DESINSTALAR}) {
        if (rotulo == janela::textos::DESINSTALAR) {
          f(clicar(x, w, janela::textos::DESINSTALAR_O_TARVONIC), "sem \"Desinstalar o Tarvonic\"");
          f(esperar([] { return botao(janela::textos::DESINSTALAR).has_value(); }, MUDANCA),
            "a confirmação não apareceu");
        }
        const auto [bx, by] = no_meio(rotulo);
        f(bx >= 0, "sem o botão " + std::string(rotulo));
        if (bx < 0) return;
        x_.run("xdotool mousemove" + longe);
        medir(rotulo, "parado");
        x_.run("xdotool mousemove " + std::to_string(bx) + " " + std::to_string(by));
        medir(rotulo, "sob o ponteiro");
        x_.run("xdotool mousedown 1");
        medir(rotulo, "apertado");
        // Released away from it: no click.
        x_.run("xdotool mousemove" + longe + " sleep 0.2 mouseup 1");
        std::string em_foco;
        for (int i = 0; i < 8 && em_foco != rotulo; ++i) {
          x_.run("xdotool key Tab");
          esperar(
              [&] {
                principal::executar([&em_foco] { em_foco = janela::imp::para_testes::botao_em_foco(); }, 5s);
                return !em_foco.empty();
              },
              MUDANCA);
        }
        f(em_foco == rotulo, "Tab não chegou a " + std::string(rotulo));
        medir(rotulo, "com o foco");
      }
      // The red texts on the page (the uninstall question, the dot of "Sem conexão"), the red button's fill
      // left out: each one's purest pixels read on the page. The texts are told apart by the rows they take.
      const auto im = x.imagem(w);
      const auto r = botao(janela::textos::DESINSTALAR);
      std::map<int, double> por_linha;
      for (int y = 0; y < im.altura; ++y) {
        for (int xx = 0; xx < im.largura; ++xx) {
          const unsigned long p = im.em(xx, y);
          const int cr = static_cast<int>(p >> 16), cg = static_cast<int>((p >> 8) & 0xFF),
                    cb = static_cast<int>(p & 0xFF);
          const bool no_botao = r && xx >= r->x && xx < r->x + r->largura && y >= r->y && y < r->y + r->altura;
          if (!no_botao && cr > 150 && cr - cg > 80 && cr - cb > 80) {
            por_linha[y] = std::max(por_linha[y], contraste(p, hex(janela::FUNDO)));
          }
        }
      }
      std::vector<std::pair<int, double>> textos;  // first row, best contrast
      int anterior = -10;
      for (const auto& [y, c] : por_linha) {
        if (y > anterior + 1) textos.push_back({y, 0});
        textos.back().second = std::max(textos.back().second, c);
        anterior = y;
      }
      f(textos.size() >= 2, "esperava a pergunta e o ponto em vermelho: " + std::to_string(textos.size()));
      for (const auto& [y, c] : textos) {
        char texto[96];
        std::snprintf(texto, sizeof texto, "texto vermelho na linha %d: contraste %.2f", y, c);
        f(c >= 4.5, texto);
      }
      f(g.saidas == 0, "um apertão solto fora do botão saiu");
    });
    EXPECT_EQ(falhas, "") << tema;
  }
}

TEST_F(JanelaNaTela, AtContentScaleTwoTheWindowAndItsTextAreTwiceAsLarge) {
  // GLFW takes the screen's content scale from the X resource Xft.dpi (96 is scale 1).
  ASSERT_EQ(x_.run("echo 'Xft.dpi: 192' | xrdb -nocpp -merge"), 0);
  const std::string falhas = na_tela([](Falhas& f, Observador& x) {
    janela::imp::mostrar();
    unsigned long w = 0;
    f(esperar([&] { return (w = x.janela()) != 0 && x.mapeada(w); }, PARTIDA), "o pedido não mostrou a janela");
    if (w == 0) return;
    const auto [largura, altura] = x.tamanho(w);
    f(largura == 2 * janela::LARGURA && altura == 2 * janela::ALTURA,
      "janela de " + std::to_string(largura) + "x" + std::to_string(altura));
    std::optional<janela::imp::para_testes::RetanguloNaJanela> r;
    f(esperar([&] { return (r = botao("Desinstalar o Tarvonic")).has_value(); }, MUDANCA), "sem botão");
    // At scale 1 the button is 22 pixels high (13.5-pixel text and 4 above and below).
    if (r) f(r->altura >= 40, "botão de " + std::to_string(r->altura) + " pixels de altura");
  });
  EXPECT_EQ(falhas, "");
}

// A desktop with a window manager (openbox) that gives new windows the focus and places them itself.
class JanelaComGerente : public JanelaNaTela {
 protected:
  void SetUp() override {
    JanelaNaTela::SetUp();
    gerente_ = teste::iniciar_calado({"openbox", "--sm-disable"});
    ASSERT_GT(gerente_, 0) << "openbox não começou (apt-get install openbox)";
    Observador x;
    ASSERT_TRUE(esperar([&] { return x.tem_gerente(); }, PARTIDA)) << "openbox não assumiu a tela";
  }
  void TearDown() override { testkit::stop_child(gerente_); }
  pid_t gerente_ = -1;
};

TEST_F(JanelaComGerente, ANoticeLeavesTheKeyboardWithTheUsersWindowAndTheWindowKeepsItsPlace) {
  const std::string falhas = na_tela([this](Falhas& f, Observador& x) {
    f(principal::executar([] {}, MUDANCA), "a fila principal não andou");
    // The user's window, where the user is typing.
    const unsigned long usuario = x.criar_janela_do_usuario();
    f(esperar([&] { return x.foco() == usuario; }, MUDANCA), "a janela do usuário não ficou com o foco");

    // The window is made at its first show: here, the notice's.
    notify::announce_pairing_code("135-791", 600);
    const unsigned long w = janela_mostrada(f, x, "o código");
    if (w == 0) return;
    std::this_thread::sleep_for(1s);  // the window manager has had its say
    f(x.foco() == usuario, "o aviso tomou o teclado da janela do usuário");

    // Asked for by the user, the window takes the keyboard.
    janela::imp::mostrar();
    f(esperar([&] { return x.foco() == w; }, MUDANCA), "o pedido do usuário não deu o teclado à janela");

    // Moved by the user, hidden and shown again: where the user left it.
    f(x_.run("xdotool windowmove " + std::to_string(w) + " 640 180") == 0, "xdotool falhou");
    std::pair<int, int> antes{};
    f(esperar([&] { return (antes = x.origem(w)).first > 600; }, MUDANCA), "a janela não se moveu");
    x.pedir_fechamento(w);
    f(esperar([&] { return x.desmapeada(w); }, MUDANCA), "o fechamento não escondeu a janela");
    janela::imp::mostrar();
    f(esperar([&] { return x.mapeada(w); }, MUDANCA), "o pedido não mostrou a janela");
    std::this_thread::sleep_for(500ms);
    const auto depois = x.origem(w);
    f(depois == antes, "a janela voltou em outro lugar: de " + std::to_string(antes.first) + "," +
                           std::to_string(antes.second) + " para " + std::to_string(depois.first) + "," +
                           std::to_string(depois.second));
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(JanelaComGerente, AClickCountsWhenThePointerLeavesRightAfterTheReleaseAndNotWhenReleasedOutside) {
  const std::string falhas = no_filho(estado_, [](Falhas& f) {
    Ganchos g;
    g.registrar();
    Observador x;
    f(static_cast<bool>(x), "sem conexão com o Xvfb");
    if (!x) return;
    janela::imp::mostrar();
    const unsigned long w = janela_mostrada(f, x, "o pedido");
    if (w == 0) return;
    std::this_thread::sleep_for(500ms);  // the window manager has placed it
    const auto [ox, oy] = x.origem(w);
    const auto meio = [&](std::string_view rotulo) {
      std::optional<janela::imp::para_testes::RetanguloNaJanela> r;
      esperar([&] { return (r = botao(rotulo)).has_value(); }, MUDANCA);
      return r ? std::pair{ox + r->x + r->largura / 2, oy + r->y + r->altura / 2} : std::pair{-1, -1};
    };
    const auto [px, py] = meio(janela::textos::PROCURAR_ATUALIZACAO);
    f(px >= 0, "sem \"Procurar atualização\"");
    x.apertar_e_soltar_fora(px, py, 1270, 790);
    std::this_thread::sleep_for(1s);
    f(g.procuras == 0, "soltar fora do botão contou como clique");

    const auto [sx, sy] = meio(janela::textos::SAIR);
    f(sx >= 0, "sem \"Sair\"");
    x.clicar_e_sair(sx, sy, 1270, 790);
    f(esperar([&] { return g.saidas == 1; }, MUDANCA), "o clique em \"Sair\" com saída imediata se perdeu");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(JanelaComGerente, AnotherProgramDestroyingTheWindowLeavesTheLoopRunningAndTheNextShowMakesANewOne) {
  const std::string falhas = na_tela([this](Falhas& f, Observador& x) {
    janela::imp::mostrar();
    const unsigned long w = janela_mostrada(f, x, "o pedido");
    if (w == 0) return;
    f(esperar([] { return botao(janela::textos::DESINSTALAR_O_TARVONIC).has_value(); }, MUDANCA),
      "a página não foi desenhada");
    f(x_.run("xdotool windowclose " + std::to_string(w)) == 0, "xdotool falhou");
    f(esperar([] { return !janela::imp::para_testes::visivel(); }, MUDANCA),
      "a janela destruída ainda se diz visível");
    f(esperar([] { return linhas_do_diario_com("janela: destruída por outro programa") == 1; }, MUDANCA),
      "diário sem \"janela: destruída por outro programa\"");
    // The loop goes on drawing nothing and taking tasks.
    std::this_thread::sleep_for(1500ms);
    bool rodou = false;
    f(principal::executar([&rodou] { rodou = true; }, MUDANCA) && rodou, "o laço parou");

    janela::imp::mostrar();
    unsigned long nova = 0;
    f(esperar([&] { return (nova = x.janela()) != 0 && nova != w && x.mapeada(nova); }, PARTIDA),
      "o pedido seguinte não mostrou uma janela nova");
    f(esperar([] { return janela::imp::para_testes::visivel(); }, MUDANCA), "a janela nova não se diz visível");
    f(esperar([&] { return x.pixels_da_cor(nova, janela::BOTAO.normal) > 200; }, MUDANCA),
      "a janela nova não foi desenhada");
  });
  EXPECT_EQ(falhas, "");
}

TEST(JanelaSemTela, JournalsWhyAndTheMainQueueKeepsRunning) {
  teste::PastaDeConfiguracao pasta;
  teste::Variavel sem_tela{"DISPLAY", std::nullopt};
  const std::string falhas = no_filho(gui::compartilhar({}), [](Falhas& f) {
    f(esperar([] { return linhas_do_diario_com("A janela não abriu (") == 1; }, PARTIDA),
      "diário sem \"A janela não abriu (\"");
    f(linhas_do_diario_com("); o agente segue sem ela.") == 1, "a linha do diário não termina como deve");
    for (int i = 0; i < 3; ++i) {
      janela::imp::mostrar();  // nothing to show: must neither crash nor stop the queue
      bool rodou = false;
      f(principal::executar([&rodou] { rodou = true; }, MUDANCA) && rodou, "tarefa postada não rodou");
    }
    f(linhas_do_diario_com("A janela não abriu (") == 1, "a janela foi tentada de novo");
    f(!janela::imp::para_testes::visivel(), "janela visível sem tela");
  });
  EXPECT_EQ(falhas, "");
}

}  // namespace
}  // namespace tarvonic
