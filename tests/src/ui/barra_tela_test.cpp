// The control bar for real: the UI loop on a child process's main thread, under Xvfb or without
// any display, watched through the screen's pixels and the shared state.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
  Tela() : c_(x11::ConexaoX::abrir()) {}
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
  x11::ConexaoX c_;
};

// The toolkit's start (fonts, themes) under the sanitizers on a busy machine; not a timing under test.
constexpr auto PARTIDA = 15s;

// On a 1280x800 screen without panels the bar is centred 8 pixels below the top, 44 high, as wide as
// its label needs: a few pixels below its top edge in the middle of the screen are the bar's red.
constexpr int BARRA_Y = 8;
constexpr int MEIO_X = 640, FAIXA_Y = BARRA_Y + 3;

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
    f(esperar([&] { return tela.vermelho(MEIO_X, FAIXA_Y); }, PARTIDA), "a faixa vermelha não apareceu");
    std::optional<barra::imp::para_testes::Painel> p;
    f(esperar([&] { return (p = barra::imp::para_testes::painel()) && p->visivel && p->quadro.y == BARRA_Y; },
              5s),
      "painel não visível no seu lugar");
    if (!p) return;
    const barra::RetanguloEmPixels q = p->quadro;
    f(tela.vermelho(q.x + 4, q.y + 4) && tela.vermelho(q.x + q.largura - 5, q.y + 40),
      "a faixa não vai de canto a canto");
    f(!tela.vermelho(q.x - 1, q.y + 4) && !tela.vermelho(q.x + q.largura, q.y + 4) &&
          !tela.vermelho(q.x + 4, q.y - 1) && !tela.vermelho(q.x + 4, q.y + 44),
      "a faixa passa do seu lugar");
    f(p->rotulo == "\u25CF  Pixel 8 está controlando este computador (Ana)", "rótulo: " + p->rotulo);
    f(!p->cortado, "rótulo curto cortado");
    f(q.altura == 44 && std::abs(q.x + q.largura / 2 - 640) <= 1 && q.largura < 620,
      "quadro fora do lugar ou maior que o rótulo: " + std::to_string(q.x) + " " + std::to_string(q.largura));
    f(linhas_do_diario_com("barra de controle pronta") == prontas + 1,
      "diário sem \"barra de controle pronta\"");

    const int st = ::system(("DISPLAY=" + x_.display() + " xdotool mousemove " +
                             std::to_string(p->botao.x + p->botao.largura / 2) + " " +
                             std::to_string(p->botao.y + p->botao.altura / 2) + " click 1")
                                .c_str());
    f(st == 0, "xdotool falhou");
    const bool pedido = esperar(
        [&] {
          return estado_->com([](gui::Estado& e) { return e.desconectar_pedido && e.controladores.empty(); });
        },
        300ms);
    f(pedido, "Desconectar não pediu o fim do controle em 300 ms");
    f(esperar([&] { return !tela.vermelho(MEIO_X, FAIXA_Y); }, 300ms), "Desconectar não escondeu a barra");
    // The same phone listed again before the next tick: the bar must come back all the same.
    pedir_controladores(estado_, {{"Ana", "Pixel 8"}});
    f(esperar([&] { return tela.vermelho(MEIO_X, FAIXA_Y); }, 1500ms),
      "a mesma lista de volta não mostrou a barra");

    // The list empties: the bar goes within a tick.
    pedir_controladores(estado_, {});
    f(esperar([&] { return !tela.vermelho(MEIO_X, FAIXA_Y); }, 900ms), "a barra não sumiu com a lista vazia");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(BarraNaTela, TheBarGrowsWithItsTextAndShortensTheListNeverTheFirstName) {
  const std::string controlando = " está controlando este computador";
  const std::string longo(150, 'x');
  struct Caso {
    std::vector<protocol::Controlador> lista;
    std::string comeco, fim;  // of the label as shown
    std::string meio;         // somewhere in between
    bool mais_largo;          // wider than the old fixed bar of 620
  };
  const std::vector<Caso> casos = {
      // Two names that the fixed bar cut ("(Ana Sou…"): both shown whole in a wider bar.
      {{{"Ana Souza", "iPhone de Ana"}, {"João Pedro", ""}},
       "\u25CF  iPhone de Ana" + controlando,
       " (Ana Souza, João Pedro)",
       "",
       true},
      // Too many names for any bar: the list gives way, the first name stays whole.
      {{{"Ana Souza", "Pixel 8"},
        {"João", ""},
        {"Maria Clara", ""},
        {"Carlos Eduardo", ""},
        {"Fernanda Lima", ""},
        {"Gabriel", ""},
        {"Helena Vasconcelos", ""},
        {"Isabela", ""}},
       "\u25CF  Pixel 8" + controlando + " (Ana Souza, ",
       ")",
       " e mais ",
       true},
      // A device name too long for any bar: the device's name is shortened, the name stays.
      {{{"Bia", longo}}, "\u25CF  xxxxx", "…" + controlando + " (Bia)", "", true},
  };
  const std::string falhas = no_filho(estado_, [&](Falhas& f) {
    Tela tela;
    f(static_cast<bool>(tela), "sem conexão com o Xvfb");
    if (!tela) return;
    for (const Caso& c : casos) {
      pedir_controladores(estado_, c.lista);
      std::optional<barra::imp::para_testes::Painel> p;
      const bool visto = esperar(
          [&] {
            p = barra::imp::para_testes::painel();
            return p && p->visivel && p->rotulo.rfind(c.comeco, 0) == 0 && p->rotulo.size() >= c.fim.size() &&
                   p->rotulo.compare(p->rotulo.size() - c.fim.size(), c.fim.size(), c.fim) == 0 &&
                   p->rotulo.find(c.meio) != std::string::npos &&
                   p->botao.x + p->botao.largura + 8 == p->quadro.x + p->quadro.largura && !p->cortado;
          },
          PARTIDA);
      // Whole (not cut by the label), the button at the bar's right end, 8 pixels in.
      f(visto, "rótulo: " + (p ? p->rotulo : std::string("(sem barra)")) + "; esperado: " + c.comeco + "…" +
                   c.fim +
                   (p ? "; quadro " + std::to_string(p->quadro.x) + "+" + std::to_string(p->quadro.largura) +
                            ", botão " + std::to_string(p->botao.x) + (p->cortado ? ", cortado" : "")
                      : ""));
      if (!p) continue;
      f(!c.mais_largo || p->quadro.largura > 620,
        "a barra não cresceu: " + std::to_string(p->quadro.largura));
      f(p->quadro.largura <= barra::geometria(barra::RetanguloEmPixels{0, 0, 1280, 800}, 1 << 20).painel.largura,
        "a barra passou da largura máxima");
    }
  });
  EXPECT_EQ(falhas, "");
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

TEST_F(BarraNaTela, DesconectarCanBeReadOnALightAndADarkTheme) {
  for (const char* tema : {"Adwaita", "Adwaita:dark"}) {
    teste::Variavel v("GTK_THEME", tema);
    pedir_controladores(estado_, {{"Ana", "Pixel 8"}});
    const std::string falhas = no_filho(estado_, [this](Falhas& f) {
      Tela tela;
      f(static_cast<bool>(tela), "sem conexão com o Xvfb");
      if (!tela) return;
      std::optional<barra::imp::para_testes::Painel> p;
      f(esperar(
            [&] {
              return (p = barra::imp::para_testes::painel()) && p->visivel && tela.vermelho(MEIO_X, FAIXA_Y);
            },
            PARTIDA),
        "a barra não apareceu");
      if (!p) return;
      const barra::RetanguloEmPixels b = p->botao;
      const auto medir = [&](const char* estado) {
        std::this_thread::sleep_for(300ms);  // drawn once more after the change
        // The button's inside (its outline and rounded corners left out): the commonest colour is its
        // background; the text is the pixel that stands out most against it.
        std::map<unsigned long, int> cores;
        for (int y = b.y + 4; y < b.y + b.altura - 4; ++y) {
          for (int x = b.x + 4; x < b.x + b.largura - 4; ++x) ++cores[tela.pixel(x, y)];
        }
        f(!cores.empty(), "botão sem área");
        if (cores.empty()) return;
        const unsigned long fundo = std::max_element(cores.begin(), cores.end(), [](auto& a, auto& c) {
                                      return a.second < c.second;
                                    })->first;
        double melhor = 1;
        for (const auto& [cor, n] : cores) melhor = std::max(melhor, contraste(cor, fundo));
        char texto[128];
        std::snprintf(texto, sizeof texto, "%s: contraste do texto com o fundo %06lx: %.2f", estado, fundo, melhor);
        f(melhor >= 4.5, texto);
      };
      medir("parado");
      const std::string meio = std::to_string(b.x + b.largura / 2) + " " + std::to_string(b.y + b.altura / 2);
      x_.run("xdotool mousemove " + meio);
      medir("sob o ponteiro");
      x_.run("xdotool mousedown 1");
      medir("apertado");
      // Released away from it: no click.
      x_.run("xdotool mousemove 640 700 sleep 0.2 mouseup 1");
      // The label of the bar on its red.
      const double rotulo = contraste(0xFFFFFF, tela.pixel(p->quadro.x + 4, p->quadro.y + 4));
      char texto[96];
      std::snprintf(texto, sizeof texto, "rótulo: contraste %.2f", rotulo);
      f(rotulo >= 4.5, texto);
    });
    EXPECT_EQ(falhas, "") << tema;
  }
}

TEST_F(BarraNaTela, At192DpiTheBarItsLabelAndItsButtonAreTwiceAsLarge) {
  // The toolkit takes the screen's font resolution from the X resource Xft.dpi (96 is scale 1), as the
  // window does.
  ASSERT_EQ(x_.run("echo 'Xft.dpi: 192' | xrdb -nocpp -merge"), 0);
  pedir_controladores(estado_, {{"Ana", "Pixel 8"}});
  const std::string falhas = no_filho(estado_, [](Falhas& f) {
    Tela tela;
    f(static_cast<bool>(tela), "sem conexão com o Xvfb");
    if (!tela) return;
    std::optional<barra::imp::para_testes::Painel> p;
    f(esperar([&] { return (p = barra::imp::para_testes::painel()) && p->visivel && tela.vermelho(MEIO_X, 20); },
              PARTIDA),
      "a barra não apareceu");
    if (!p) return;
    std::this_thread::sleep_for(300ms);  // drawn once more after it was placed
    const barra::RetanguloEmPixels q = p->quadro, b = p->botao;
    f(q.altura == 88 && q.y == 16, "barra de " + std::to_string(q.altura) + " pixels a " + std::to_string(q.y));
    f(b.altura == 56 && b.largura == 236,
      "botão de " + std::to_string(b.largura) + "x" + std::to_string(b.altura));
    // The label's white text: at 13 pixels its letters span about 12 rows, at twice the size about twice.
    int linhas = 0;
    for (int y = q.y; y < q.y + q.altura; ++y) {
      bool branco = false;
      for (int x = q.x; x < b.x && !branco; ++x) branco = (tela.pixel(x, y) & 0xF0F0F0) == 0xF0F0F0;
      linhas += branco;
    }
    f(linhas >= 18, "o texto do rótulo ocupa " + std::to_string(linhas) + " linhas");
    // "Desconectar" sits inside its button with room on both sides.
    int esquerda = b.x + b.largura, direita = b.x;
    for (int y = b.y + 6; y < b.y + b.altura - 6; ++y) {
      for (int x = b.x + 3; x < b.x + b.largura - 3; ++x) {
        if (((tela.pixel(x, y) >> 8) & 0xFF) < 100) {
          esquerda = std::min(esquerda, x);
          direita = std::max(direita, x);
        }
      }
    }
    f(direita > esquerda && esquerda - b.x >= 10 && b.x + b.largura - 1 - direita >= 10,
      "\"Desconectar\" de " + std::to_string(esquerda - b.x) + " a " + std::to_string(direita - b.x) +
          " num botão de " + std::to_string(b.largura));
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(BarraNaTela, OnAWideScreenTheDeviceAndTheFirstNameShowWholeAndOnlyTheOtherNamesGiveWay) {
  testkit::Xvfb larga{{"-screen", "0", "1600x900x24"}};
  ASSERT_TRUE(larga.running()) << larga.error();
  testkit::Xvfb::Scope d{larga};
  const std::string aparelho = "Samsung Galaxy S23 Ultra de Maria Aparecida";
  const std::string nome = "Maria Aparecida dos Santos Oliveira";
  pedir_controladores(estado_, {{nome, aparelho}, {"João Pedro", ""}, {"Ana Clara", ""}});
  const std::string falhas = no_filho(estado_, [&](Falhas& f) {
    std::optional<barra::imp::para_testes::Painel> p;
    const std::string esperado = "\u25CF  " + aparelho + " está controlando este computador (" + nome;
    const bool visto = esperar(
        [&] {
          return (p = barra::imp::para_testes::painel()) && p->visivel && p->rotulo.rfind(esperado, 0) == 0 &&
                 !p->cortado;
        },
        PARTIDA);
    // Whole: not shortened by the text's rules, nor cut by the label.
    f(visto, "rótulo: " + (p ? p->rotulo + (p->cortado ? " (cortado)" : "") : std::string("(sem barra)")));
    if (!p) return;
    f(p->quadro.largura > 800 && p->quadro.largura <= 1200,
      "barra de " + std::to_string(p->quadro.largura) + " pixels numa tela de 1600");
  });
  EXPECT_EQ(falhas, "");
}

TEST_F(BarraNaTela, ADodgeOverTheBarHidesItForAboutOneAndAHalfSeconds) {
  pedir_controladores(estado_, {{"Ana", "iPhone"}});
  const std::string falhas = no_filho(estado_, [this](Falhas& f) {
    Tela tela;
    f(static_cast<bool>(tela), "sem conexão com o Xvfb");
    if (!tela) return;
    std::optional<barra::imp::para_testes::Painel> p;
    f(esperar([&] { return tela.vermelho(MEIO_X, FAIXA_Y) && (p = barra::imp::para_testes::painel()); },
              PARTIDA),
      "a faixa vermelha não apareceu");
    if (!p) return;
    const barra::RetanguloEmPixels q = p->quadro;
    // On the right and bottom edges the pointer is outside: no dodge.
    for (const auto& [x, y] : {std::pair{q.x + q.largura, q.y + 20}, std::pair{q.x + 100, q.y + 44}}) {
      x_.run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
      barra::imp::desviar();
      f(!barra::desviando() && tela.vermelho(MEIO_X, FAIXA_Y), "desviou com o ponteiro na borda");
    }
    x_.run("xdotool mousemove " + std::to_string(q.x + 100) + " " + std::to_string(q.y + 20));
    barra::imp::desviar();
    // The step runs on the main thread, which a loaded machine may keep past the click's bound: the
    // bar leaves then, and stays away about 1.5 s from that moment.
    f(esperar([&] { return !tela.vermelho(MEIO_X, FAIXA_Y); }, 1s),
      "a barra ainda estava na tela depois do desvio");
    const auto t0 = Relogio::now();
    f(barra::desviando(), "desvio não marcado");
    f(esperar([&] { return tela.vermelho(MEIO_X, FAIXA_Y); }, 3s), "a barra não voltou depois do desvio");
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
    f(esperar([&] { return tela && tela.vermelho(MEIO_X, FAIXA_Y); }, PARTIDA),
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
    f(esperar([&] { return tela && tela.vermelho(MEIO_X, FAIXA_Y); }, PARTIDA),
      "a faixa vermelha não apareceu");
    // Other threads' traps still see their errors (the toolkit's handler drops errors of
    // connections it did not open).
    x11::ConexaoX c = x11::ConexaoX::abrir();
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
      f(esperar([&] { return tela && tela.vermelho(MEIO_X, FAIXA_Y); }, PARTIDA),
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
