#include "src/system/apresentacao.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvonic {
namespace {

using apresentacao::Modo;

// One step of a sequence: a detection (`ver`) or a request of the phone (`pedir`), and what must
// hold after it.
struct Passo {
  enum Tipo { ver, pedir } tipo;
  std::optional<std::string> titulo;  // ver: the detected window
  std::optional<bool> on;             // pedir
  std::optional<bool> automatico;     // pedir
  std::optional<bool> resultado;      // ver: what avaliar returns
  bool ligado;
};

Passo ver(std::optional<std::string> titulo, std::optional<bool> resultado, bool ligado) {
  return {Passo::ver, std::move(titulo), std::nullopt, std::nullopt, resultado, ligado};
}
Passo pedir(std::optional<bool> on, std::optional<bool> automatico, bool ligado) {
  return {Passo::pedir, std::nullopt, on, automatico, std::nullopt, ligado};
}

void rodar(const char* nome, bool automatico, const std::vector<Passo>& passos) {
  Modo m;
  m.automatico = automatico;
  for (std::size_t i = 0; i < passos.size(); ++i) {
    const Passo& p = passos[i];
    SCOPED_TRACE(std::string(nome) + ", passo " + std::to_string(i + 1));
    if (p.tipo == Passo::ver) {
      EXPECT_EQ(m.avaliar(p.titulo), p.resultado);
      EXPECT_EQ(m.janela, p.titulo);
      EXPECT_EQ(m.havia_janela, p.titulo.has_value());
    } else {
      m.pedir(p.on, p.automatico);
    }
    EXPECT_EQ(m.ligado, p.ligado);
    EXPECT_EQ(m.ligado, m.manual.value_or(m.automatico && m.havia_janela)) << "invariant";
    EXPECT_TRUE(m.suportado);
  }
}

TEST(ModoApresentacao, Sequencias) {
  constexpr std::nullopt_t nada = std::nullopt;
  rodar("automático segue a janela", true,
        {ver("Slides", true, true), ver("Slides", nada, true), ver("Outra", nada, true),
         ver(nada, false, false), ver(nada, nada, false)});
  rodar("escolha do celular dura até a detecção mudar", true,
        {ver("Slides", true, true), pedir(false, nada, false), ver("Slides", nada, false),
         ver(nada, nada, false), ver("Slides", true, true)});
  rodar("celular liga sem janela; a janela que chega limpa a escolha", true,
        {pedir(true, nada, true), ver(nada, nada, true), ver("Filme", nada, true), ver(nada, false, false)});
  rodar("sem automático a janela só é anotada", false,
        {ver("Filme", nada, false), ver(nada, nada, false)});
  rodar("sem automático a escolha dura até a próxima", false,
        {pedir(true, nada, true), ver("Filme", nada, true), ver(nada, nada, true), pedir(false, nada, false),
         ver("Filme", nada, false)});
  rodar("ligar o automático com a janela na tela", false,
        {ver("Filme", nada, false), pedir(nada, true, true), ver("Filme", nada, true),
         pedir(nada, false, false)});
  rodar("o automático não desfaz a escolha guardada", false,
        {pedir(true, nada, true), pedir(nada, true, true), pedir(nada, false, true),
         pedir(nada, nada, true)});
  rodar("ligado e automático no mesmo pedido", true,
        {pedir(false, true, false), ver(nada, nada, false), ver("X", true, true)});
}

TEST(ModoApresentacao, SilenciarSoRecusaAoLigar) {
  EXPECT_TRUE(apresentacao::imp::silenciar(false));
  auto r = apresentacao::imp::silenciar(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "no Linux a tela fica acesa, mas as notificações não silenciam: "
            "não há um \"Não Perturbe\" disponível neste sistema");
}

}  // namespace
}  // namespace tarvonic
