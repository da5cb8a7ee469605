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

TEST(BarraTexto, ShortenedToFitTheListGivesWayBeforeTheFirstName) {
  // 7 pixels per code point, as a stand-in for the label's font.
  const auto medir = [](std::string_view t) {
    int n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return 7 * n;
  };
  const std::string controlando = " está controlando este computador";
  const std::vector<Controlador> quatro = {
      {"Ana Souza", "Pixel 8"}, {"João", ""}, {"Maria Clara", ""}, {"Bia", ""}};
  const std::string longo = "Galaxy S24 Ultra do escritório";
  struct Caso {
    std::vector<Controlador> lista;
    int largura;
    std::string esperado;
  };
  const Caso casos[] = {
      {{}, 100, ""},
      {quatro, 1000, "Pixel 8" + controlando + " (Ana Souza, João, Maria Clara, Bia)"},
      {quatro, 7 * 67, "Pixel 8" + controlando + " (Ana Souza, João e mais 2)"},
      {quatro, 7 * 61, "Pixel 8" + controlando + " (Ana Souza e mais 3)"},
      // The first name alone is still too wide: the device's name is shortened, never the first name, and
      // no more than it must.
      {{{"Ana Souza", longo}, {"João", ""}}, 7 * 70, "Galaxy S24 Ultr…" + controlando + " (Ana Souza e mais 1)"},
      {{{"Ana Souza", longo}, {"João", ""}}, 7 * 69, "Galaxy S24 Ult…" + controlando + " (Ana Souza e mais 1)"},
      {{{"Ana Souza", longo}}, 7 * 50, "Gala…" + controlando + " (Ana Souza)"},
      // Nothing left to shorten: the shortest text (the label cuts it in its middle).
      {{{"Ana Souza", ""}, {"João", ""}},
       7 * 30,
       "Este computador está sendo controlado pelo Tarvonic (Ana Souza e mais 1)"},
      {{{"", "Pixel"}}, 7 * 10, "P…" + controlando},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.esperado);
    EXPECT_EQ(barra::texto_que_cabe(c.lista, c.largura, medir), c.esperado);
  }
}

TEST(BarraGeometria, Table) {
  using barra::RetanguloEmPixels;
  struct Caso {
    std::optional<RetanguloEmPixels> area;
    int rotulo_natural;
    RetanguloEmPixels painel, rotulo, botao;
    double escala = 1;
  };
  const Caso casos[] = {
      // Sized to the label: 330 + 146.
      {RetanguloEmPixels{0, 0, 1440, 875}, 330, {482, 8, 476, 44}, {14, 12, 330, 20}, {350, 8, 118, 28}},
      // A short label: the smallest bar.
      {RetanguloEmPixels{0, 0, 1440, 875}, 40, {560, 8, 320, 44}, {14, 12, 174, 20}, {194, 8, 118, 28}},
      // A long one: the widest bar (three quarters of the screen), and the label gets what is left.
      {RetanguloEmPixels{0, 0, 1440, 875}, 2000, {180, 8, 1080, 44}, {14, 12, 934, 20}, {954, 8, 118, 28}},
      {RetanguloEmPixels{0, 0, 1600, 900}, 2000, {200, 8, 1200, 44}, {14, 12, 1054, 20}, {1074, 8, 118, 28}},
      // Below 1067 pixels three quarters are less than 800.
      {RetanguloEmPixels{0, 0, 1024, 768}, 2000, {112, 8, 800, 44}, {14, 12, 654, 20}, {674, 8, 118, 28}},
      // At 192 dpi every size in points is twice as many pixels.
      {RetanguloEmPixels{0, 0, 2880, 1750}, 660, {964, 16, 952, 88}, {28, 24, 660, 40}, {700, 16, 236, 56}, 2},
      {RetanguloEmPixels{0, 0, 2880, 1750}, 0, {1120, 16, 640, 88}, {28, 24, 348, 40}, {388, 16, 236, 56}, 2},
      {RetanguloEmPixels{0, 0, 1920, 1080}, 0, {720, 12, 480, 66}, {21, 18, 261, 30}, {291, 12, 177, 42}, 1.5},
      // No screen: as if 1280 wide at the origin.
      {std::nullopt, 474, {330, 8, 620, 44}, {14, 12, 474, 20}, {494, 8, 118, 28}},
      // A second monitor to the right, under a 27-pixel top panel.
      {RetanguloEmPixels{1920, 27, 2560, 1413}, 474, {1920 + 970, 35, 620, 44}, {14, 12, 474, 20}, {494, 8, 118, 28}},
      // Narrower than the widest bar and 16: 8 pixels on each side.
      {RetanguloEmPixels{0, 0, 600, 400}, 2000, {8, 8, 584, 44}, {14, 12, 438, 20}, {458, 8, 118, 28}},
      // Absurdly narrow: still a window, and no negative size.
      {RetanguloEmPixels{0, 0, 10, 10}, 100, {4, 8, 1, 44}, {14, 12, 0, 20}, {-125, 8, 118, 28}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::to_string(c.painel.x) + " " + std::to_string(c.rotulo_natural));
    const barra::Geometria g = barra::geometria(c.area, c.rotulo_natural, c.escala);
    EXPECT_EQ(g.painel, c.painel);
    EXPECT_EQ(g.rotulo, c.rotulo);
    EXPECT_EQ(g.botao, c.botao);
  }
  EXPECT_EQ(barra::largura_maxima_do_rotulo(RetanguloEmPixels{0, 0, 1440, 875}), 934);
  EXPECT_EQ(barra::largura_maxima_do_rotulo(RetanguloEmPixels{0, 0, 600, 400}), 438);
  EXPECT_EQ(barra::largura_maxima_do_rotulo(std::nullopt), 814);
  EXPECT_EQ(barra::largura_maxima_do_rotulo(RetanguloEmPixels{0, 0, 2880, 1750}, 2), 2160 - 292);
}

TEST(BarraDesvio, DecisionAtTheEdgesAndWhileHidden) {
  const barra::RetanguloEmPixels p{330, 8, 620, 44};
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
