// The control bar for real: the UI loop on a child process's main thread, under Xvfb or without
// any display, watched through the screen's pixels and the shared state.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "ambiente.hpp"
#include "filho.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/x11.hpp"
#include "src/ui/barra.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/ui/gui.hpp"
#include "tools/testkit/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using tarvonic::teste::esperar;
using teste_ui::Falhas;
using teste_ui::no_filho;


// The screen as a person sees it (no compositor on Xvfb: the root window's pixels are the screen).
class Tela {
 public:
  Tela() : c_(x11::Conexao::abrir()) {}
  explicit operator bool() const { return static_cast<bool>(c_); }

  // The pixel's colour as 0xRRGGBB.
  unsigned long pixel(int x, int y) const {
    XImage* im = XGetImage(c_.dpy(), DefaultRootWindow(c_.dpy()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (im == nullptr) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(im, 0, 0) & 0xFFFFFF;
    XDestroyImage(im);
    return p;
  }

  // The bar's red (sRGB 0.7, 0.15, 0.12), give or take rounding.
  bool vermelho(int x, int y) const {
    const unsigned long p = pixel(x, y);
    const auto perto = [](unsigned long v, int alvo) {
      return std::abs(static_cast<int>(v & 0xFF) - alvo) <= 2;
    };
    return perto(p >> 16, 179) && perto(p >> 8, 38) && perto(p, 31);
  }

 private:
  x11::Conexao c_;
};

// On a 1280x800 screen without panels the bar is 620x44 at (330, 8); the button 118x28 at (494, 8)
// inside it.
// The toolkit's start (fonts, themes) under the sanitizers on a busy machine; not a timing under test.
constexpr auto PARTIDA = 15s;

constexpr int BARRA_X = 330, BARRA_Y = 8;
constexpr int BOTAO_CENTRO_X = BARRA_X + 494 + 59, BOTAO_CENTRO_Y = BARRA_Y + 8 + 14;

void pedir_controladores(const gui::Compartilhado& e, std::vector<protocol::Controlador> lista) {
  e->com([&lista](gui::Estado& s) { s.controladores = std::move(lista); });
}

int linhas_do_diario_com(const std::string& trecho) {
  std::ifstream f(config_dir() / "agent.log");
  std::string linha;
  int n = 0;
  while (std::getline(f, linha)) n += linha.find(trecho) != std::string::npos;
  return n;
}

class BarraNaTela : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running()) << x_.error();
    ASSERT_EQ(x_.run("xsetroot -solid '#203040'"), 0);
  }
  testkit::Xvfb x_{{"-screen", "0", "1280x800x24"}};
  testkit::Xvfb::Scope d_{x_};
  gui::Compartilhado estado_ = gui::compartilhar({});
};

TEST_F(BarraNaTela, ControllersShowTheBarAndDesconectarHidesItAndEndsTheControl) {
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    Tela tela;
    f(static_cast<bool>(tela), "sem conexão com o Xvfb");
    if (!tela) return;
    // Nobody from the start: no window is made at all.
    const int prontas = linhas_do_diario_com("barra de controle pronta");
    std::this_thread::sleep_for(900ms);
    f(!barra::imp::para_testes::painel().has_value(), "barra criada sem ninguém no controle");
    f(linhas_do_diario_com("barra de controle pronta") == prontas,
      "diário falou da barra sem ninguém no controle");

    pedir_controladores(estado_, {{"Ana", "Pixel 8"}});
    f(esperar([&] { return tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, PARTIDA), "a faixa vermelha não apareceu");
    f(tela.vermelho(BARRA_X + 615, BARRA_Y + 40), "a faixa não chega ao canto de baixo à direita");
    f(!tela.vermelho(BARRA_X - 1, BARRA_Y + 4) && !tela.vermelho(BARRA_X + 620, BARRA_Y + 4) &&
          !tela.vermelho(BARRA_X + 4, BARRA_Y - 1) && !tela.vermelho(BARRA_X + 4, BARRA_Y + 44),
      "a faixa passa do seu lugar");
    const auto p = barra::imp::para_testes::painel();
    f(p && p->visivel, "painel não visível");
    if (p) {
      f(p->rotulo == "\u25CF  Pixel 8 está controlando este computador (Ana)", "rótulo: " + p->rotulo);
      f(!p->cortado, "rótulo curto cortado");
      f(p->quadro == barra::Retangulo{BARRA_X, BARRA_Y, 620, 44}, "quadro fora do lugar");
    }
    f(linhas_do_diario_com("barra de controle pronta") == prontas + 1,
      "diário sem \"barra de controle pronta\"");

    const int st =
        ::system(("DISPLAY=" + x_.display() + " xdotool mousemove " + std::to_string(BOTAO_CENTRO_X) + " " +
                  std::to_string(BOTAO_CENTRO_Y) + " click 1")
                     .c_str());
    f(st == 0, "xdotool falhou");
    const bool pedido = esperar(
        [&] {
          return estado_->com([](gui::Estado& e) { return e.desconectar_pedido && e.controladores.empty(); });
        },
        300ms);
    f(pedido, "Desconectar não pediu o fim do controle em 300 ms");
    f(esperar([&] { return !tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, 300ms),
      "Desconectar não escondeu a barra");
    // The same phone listed again before the next tick: the bar must come back all the same.
    pedir_controladores(estado_, {{"Ana", "Pixel 8"}});
    f(esperar([&] { return tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, 1500ms),
      "a mesma lista de volta não mostrou a barra");

    // A later list shows it again, with the new label; a label too long is cut at its end.
    const std::string longo(150, 'x');
    pedir_controladores(estado_, {{"Bia", longo}});
    f(esperar(
          [&] {
            const auto q = barra::imp::para_testes::painel();
            return q && q->visivel && q->cortado &&
                   q->rotulo == "\u25CF  " + longo + " está controlando este computador (Bia)";
          },
          2s),
      "rótulo novo longo não aparece cortado");

    // The list empties: the bar goes within a tick.
    pedir_controladores(estado_, {});
    f(esperar([&] { return !tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, 900ms),
      "a barra não sumiu com a lista vazia");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(BarraNaTela, ADodgeOverTheBarHidesItForAboutOneAndAHalfSeconds) {
  pedir_controladores(estado_, {{"Ana", "iPhone"}});
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    Tela tela;
    f(static_cast<bool>(tela), "sem conexão com o Xvfb");
    if (!tela) return;
    f(esperar([&] { return tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, PARTIDA), "a faixa vermelha não apareceu");
    // On the right and bottom edges the pointer is outside: no dodge.
    for (const auto& [x, y] :
         {std::pair{BARRA_X + 620, BARRA_Y + 20}, std::pair{BARRA_X + 100, BARRA_Y + 44}}) {
      x_.run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
      barra::imp::desviar();
      f(!barra::desviando() && tela.vermelho(BARRA_X + 4, BARRA_Y + 4), "desviou com o ponteiro na borda");
    }
    x_.run("xdotool mousemove " + std::to_string(BARRA_X + 300) + " " + std::to_string(BARRA_Y + 20));
    barra::imp::desviar();
    // The step runs on the main thread, which a loaded machine may keep past the click's bound: the
    // bar leaves then, and stays away about 1.5 s from that moment.
    f(esperar([&] { return !tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, 1s),
      "a barra ainda estava na tela depois do desvio");
    const auto t0 = Relogio::now();
    f(barra::desviando(), "desvio não marcado");
    f(esperar([&] { return tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, 3s),
      "a barra não voltou depois do desvio");
    const auto fora = Relogio::now() - t0;
    f(fora >= 1300ms && fora <= 2600ms,
      "fora da tela por " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(fora).count()) + " ms");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(BarraNaTela, AStuckMainThreadDelaysAClickByTheBoundOnlyOnce) {
  pedir_controladores(estado_, {{"Ana", "iPhone"}});
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    const std::string desistiu = "barra: a thread principal não atendeu ao desvio a tempo";
    const int antes = linhas_do_diario_com(desistiu);
    Tela tela;
    f(esperar([&] { return tela && tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, PARTIDA),
      "a faixa vermelha não apareceu");
    const auto medir = [] {
      const auto t0 = Relogio::now();
      barra::imp::desviar();
      return std::chrono::duration_cast<std::chrono::milliseconds>(Relogio::now() - t0);
    };
    f(medir() < 100ms, "desvio lento com a thread principal livre");
    for (int vez = 0; vez < 2; ++vez) {
      principal::postar([] { std::this_thread::sleep_for(800ms); });
      const auto primeiro = medir();
      f(primeiro >= 90ms && primeiro < 400ms,
        "primeiro desvio esperou " + std::to_string(primeiro.count()) + " ms");
      // The step given up on is still queued: the next clicks do not wait again.
      const auto segundo = medir();
      f(segundo < 20ms, "segundo desvio esperou " + std::to_string(segundo.count()) + " ms");
      f(principal::executar([] {}, 3s), "a thread principal não voltou");
    }
    f(linhas_do_diario_com(desistiu) == antes + 1, "o diário deve falar uma vez da espera abandonada");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(BarraNaTela, TheToolkitLeavesTheProcessWideXHandlersInPlace) {
  testkit::Xvfb outro;
  ASSERT_TRUE(outro.running()) << outro.error();
  pedir_controladores(estado_, {{"Ana", "iPhone"}});
  const std::string falhas = no_filho(estado_, [this, &outro](Falhas& f) {
    Tela tela;
    f(esperar([&] { return tela && tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, PARTIDA),
      "a faixa vermelha não apareceu");
    // Other threads' traps still see their errors (the toolkit's handler drops errors of
    // connections it did not open).
    x11::Conexao c = x11::Conexao::abrir();
    x11::Armadilha armadilha;
    XMapWindow(c.dpy(), 0x3fffff);
    f(armadilha.erro(c.dpy()).has_value(), "erro de outra conexão perdido depois do GTK");
    // Another connection breaking down ends that connection only (the toolkit's handler ends
    // the process).
    Display* dpy = nullptr;
    esperar([&] { return (dpy = XOpenDisplay(outro.display().c_str())) != nullptr; }, 3s);
    f(dpy != nullptr, "sem conexão com o segundo Xvfb");
    if (dpy == nullptr) return;
    static std::atomic<bool> caiu{false};
    XSetIOErrorExitHandler(
        dpy, [](Display*, void*) { caiu = true; }, nullptr);
    ::kill(outro.pid(), SIGKILL);
    // The server may take a moment to go on a loaded machine; each round trip tries again.
    esperar(
        [&] {
          if (!caiu.load()) XSync(dpy, False);
          return caiu.load();
        },
        3s);
    f(caiu.load(), "a queda da outra conexão não foi vista");
    f(principal::executar([] {}, 2s), "a thread principal parou");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(BarraNaTela, WhenTheDisplayGoesAwayTheLoopKeepsDrainingWithoutSpinning) {
  pedir_controladores(estado_, {{"Ana", "iPhone"}});
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    {
      Tela tela;
      f(esperar([&] { return tela && tela.vermelho(BARRA_X + 4, BARRA_Y + 4); }, PARTIDA),
        "a faixa vermelha não apareceu");
    }
    ::kill(x_.pid(), SIGKILL);
    std::this_thread::sleep_for(500ms);
    f(principal::executar([] {}, 2s), "a fila principal parou com a queda da tela");
    const auto cpu = [] {
      timespec t{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto antes = cpu();
    std::this_thread::sleep_for(500ms);
    const auto gasto = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - antes);
    f(gasto < 150ms,
      "a thread principal gira sem a tela: " + std::to_string(gasto.count()) + " ms de CPU em 500 ms");
    const auto t0 = Relogio::now();
    barra::imp::desviar();
    f(Relogio::now() - t0 < 20ms, "desviar esperou sem tela");
    pedir_controladores(estado_, {{"Bia", "Pixel"}});
    f(principal::executar([] {}, 2s), "a fila principal parou depois de um texto novo");
  });
  EXPECT_EQ(falhas, "");
}

TEST(BarraSemTela, NoBarTheQueueStillDrainsAndTheDodgeReturnsAtOnce) {
  teste::Variavel sem_tela("DISPLAY", std::nullopt);
  auto estado = gui::compartilhar({});
  pedir_controladores(estado, {{"Ana", "iPhone"}});
  const std::string falhas = no_filho(estado, [estado](Falhas& f) {
    std::this_thread::sleep_for(1s);  // a few ticks with somebody in control
    const auto t0 = Relogio::now();
    for (int i = 0; i < 20; ++i) barra::imp::desviar();
    f(Relogio::now() - t0 < 20ms, "desviar esperou sem barra");
    f(principal::executar([] {}, 2s), "a fila principal não anda sem tela");
    f(!barra::imp::para_testes::painel().has_value(), "barra sem tela");
    // Only the first start counts: one refresh thread.
    barra::imp::iniciar(estado);
    barra::imp::iniciar(gui::compartilhar({}));
    int threads = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string nome;
      std::getline(comm, nome);
      threads += nome == "tarvonic-barra";
    }
    f(threads == 1, "threads da barra: " + std::to_string(threads));
  });
  EXPECT_EQ(falhas, "");
}

}  // namespace
}  // namespace tarvonic
