// The state the backend side shares with the window and the bar.
#include <gtest/gtest.h>

#include "src/ui/gui.hpp"

namespace tarvonic {
namespace {

TEST(EstadoCompartilhado, FreshRecordAndOneHandle) {
  gui::Estado e;
  e.computador = "pc";
  e.manter_pronto = true;
  auto a = gui::compartilhar(e);
  auto b = a;
  const gui::Estado fresco = a->copia();
  EXPECT_FALSE(fresco.conectado);
  EXPECT_FALSE(fresco.ultimo_erro.has_value());
  EXPECT_TRUE(fresco.controladores.empty());
  EXPECT_TRUE(fresco.estado_atualizacao.e<gui::Atualizacao::Nenhuma>());
  EXPECT_TRUE(fresco.manter_pronto);
  EXPECT_FALSE(fresco.segurando);
  b->com([](gui::Estado& s) {
    s.conectado = true;
    s.controladores.push_back({"Ana", "iPhone"});
    s.estado_atualizacao = {gui::Atualizacao::Falhou{"sem rede"}};
  });
  const gui::Estado visto = a->copia();
  EXPECT_TRUE(visto.conectado);
  ASSERT_EQ(visto.controladores.size(), 1u);
  EXPECT_EQ(visto.controladores[0].nome, "Ana");
  EXPECT_EQ(visto.controladores[0].aparelho, "iPhone");
  EXPECT_EQ(visto.estado_atualizacao, (gui::Atualizacao{gui::Atualizacao::Falhou{"sem rede"}}));
  EXPECT_EQ(a->com([](gui::Estado& s) { return s.computador; }), "pc");
}

}  // namespace
}  // namespace tarvonic
