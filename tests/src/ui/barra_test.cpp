// The control bar's portable part: the text, the geometry, the dodge deadline and decision, and
// when the refresh thread posts.
#include <gtest/gtest.h>

#include "src/ui/barra.hpp"

namespace tarvonic {
namespace {

using protocol::Controlador;
using namespace std::chrono_literals;

TEST(BarraTexto, Table) {
  const std::string controlando = " está controlando este computador";
  const std::string sem_aparelho = "Este computador está sendo controlado pelo Tarvonic";
  struct Caso {
    std::vector<Controlador> lista;
    std::string esperado;
  };
  const Caso casos[] = {
      {{}, ""},
      {{{"Ana", "Pixel 8"}}, "Pixel 8" + controlando + " (Ana)"},
      // The same name twice (blanks around it the second time) and a blank device: N once.
      {{{"Ana", "iPhone"}, {"  Ana \t", "  "}}, "iPhone" + controlando + " (Ana)"},
      {{{"", "  "}}, sem_aparelho},
      // The device may come from a later controller than the first name.
      {{{"Bia", ""}, {"Caio", "Galaxy"}}, "Galaxy" + controlando + " (Bia, Caio)"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {{{"\u00A0Davi\u3000", "\u00A0Moto G\u00A0"}}, "Moto G" + controlando + " (Davi)"},
      // Names are compared byte for byte after trimming: case makes them different.
      {{{"ana", ""}, {"Ana", ""}, {"", ""}, {"ana", ""}}, sem_aparelho + " (ana, Ana)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.esperado);
    EXPECT_EQ(barra::texto(c.lista), c.esperado);
  }
}

TEST(BarraRotulo, CirclePrefixAndIllFormedTextReplaced) {
  EXPECT_EQ(barra::rotulo("Pixel está controlando este computador"),
            "\u25CF  Pixel está controlando este computador");
  EXPECT_EQ(barra::rotulo("a\xff" "b"), "\u25CF  a\uFFFDb");
}

TEST(BarraDesconectar, SetsTheRequestAndEmptiesTheControllersOnly) {
  gui::Estado e;
  e.controladores = {{"Ana", "iPhone"}, {"Bia", "Pixel"}};
  e.conectado = true;
  auto estado = gui::compartilhar(e);
  barra::desconectar(estado);
  const gui::Estado depois = estado->copia();
  EXPECT_TRUE(depois.desconectar_pedido);
  EXPECT_TRUE(depois.controladores.empty());
  EXPECT_TRUE(depois.conectado);
}

TEST(BarraGeometria, Table) {
  using barra::Retangulo;
  struct Caso {
    std::optional<Retangulo> area;
    Retangulo painel, rotulo, botao;
  };
  const Caso casos[] = {
      {Retangulo{0, 0, 1440, 875}, {410, 8, 620, 44}, {14, 12, 474, 20}, {494, 8, 118, 28}},
      // No screen: as if 1280 wide at the origin.
      {std::nullopt, {330, 8, 620, 44}, {14, 12, 474, 20}, {494, 8, 118, 28}},
      // A second monitor to the right, under a 27-pixel top panel.
      {Retangulo{1920, 27, 2560, 1413}, {1920 + 970, 35, 620, 44}, {14, 12, 474, 20}, {494, 8, 118, 28}},
      // Narrower than 636: 8 pixels on each side.
      {Retangulo{0, 0, 600, 400}, {8, 8, 584, 44}, {14, 12, 438, 20}, {458, 8, 118, 28}},
      // Absurdly narrow: still a window, and no negative size.
      {Retangulo{0, 0, 10, 10}, {4, 8, 1, 44}, {14, 12, 0, 20}, {-125, 8, 118, 28}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.painel.x);
    const barra::Geometria g = barra::geometria(c.area);
    EXPECT_EQ(g.painel, c.painel);
    EXPECT_EQ(g.rotulo, c.rotulo);
    EXPECT_EQ(g.botao, c.botao);
  }
}

TEST(BarraDesvio, DecisionAtTheEdgesAndWhileHidden) {
  const barra::Retangulo p{330, 8, 620, 44};
  struct Caso {
    bool visivel, desviando;
    int x, y;
    bool desvia;
  };
  const Caso casos[] = {
      {true, false, 330, 8, true},     // top left corner is inside
      {true, false, 949, 51, true},    // last pixel
      {true, false, 950, 20, false},   // right edge
      {true, false, 400, 52, false},   // bottom edge
      {true, false, 329, 20, false},
      {true, false, 400, 7, false},
      {false, false, 400, 20, false},  // hidden for nobody, no dodge running: nothing
      {false, true, 400, 20, true},    // a click where the bar stood during a dodge extends it
      {false, true, 950, 20, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(barra::deve_desviar(c.visivel, c.desviando, p, c.x, c.y), c.desvia);
  }
}

TEST(BarraDesvio, DeadlineOnAFakeClock) {
  const barra::Instante t0 = std::chrono::steady_clock::now() + 24h;
  barra::marcar_desvio(t0);
  EXPECT_TRUE(barra::desviando(t0));
  EXPECT_TRUE(barra::desviando(t0 + 1499ms));
  EXPECT_FALSE(barra::desviando(t0 + 1500ms));
  // A second click during the dodge: 1.5 s after that click.
  barra::marcar_desvio(t0 + 1s);
  EXPECT_TRUE(barra::desviando(t0 + 2499ms));
  EXPECT_FALSE(barra::desviando(t0 + 2500ms));
  // The deadline is never cleared: long after it, there is simply no dodge.
  EXPECT_FALSE(barra::desviando(t0 + 1h));
  barra::marcar_desvio(std::chrono::steady_clock::now() - 1h);  // leave no dodge behind
}

TEST(BarraRefresco, PostsOnlyOnAChangeOrWhenADodgeEnds) {
  struct Tique {
    std::string texto;
    bool desviando;
    std::optional<std::string> posta;
  };
  const std::optional<std::string> nada;
  const Tique tiques[] = {
      {"", false, nada},  // nobody from the start: nothing posted, no window made
      {"", false, nada},
      {"A", false, "A"},
      {"A", false, nada},
      {"A", true, nada},
      {"B", true, "B"},  // the label follows during a dodge
      {"B", true, nada},
      {"B", false, "B"},  // the dodge ended: bring the bar back
      {"B", false, nada},
      {"", true, ""},
      {"", false, ""},  // a dodge ending while nobody controls posts the empty text again (harmless)
      {"", false, nada},
  };
  barra::Refresco r;
  int i = 0;
  for (const auto& t : tiques) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(r.tique(t.texto, t.desviando), t.posta);
  }
}

TEST(BarraRefresco, AfterDesconectarTheSameListComingBackShowsTheBarAgain) {
  barra::Refresco r;
  EXPECT_EQ(r.tique("A", false), "A");
  // "Desconectar" hid the bar and emptied the list, and the list came back before the next tick:
  // without forgetting, the tick would see "A" as already shown and leave the bar hidden.
  r.esquecer();
  EXPECT_EQ(r.tique("A", false), "A");
  EXPECT_EQ(r.tique("A", false), std::nullopt);
  r.esquecer();
  EXPECT_EQ(r.tique("", false), std::nullopt);  // nobody any more: already hidden, nothing to post
}

}  // namespace
}  // namespace tarvonic
