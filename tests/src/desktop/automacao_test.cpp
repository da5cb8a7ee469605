// The automation executor: step limits, the pause budget and how outcomes become results.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/desktop/automacao.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using automacao::Desfecho;
using automacao::Passo;

// A "close" step whose name tells the steps apart.
Passo passo(std::string nome, std::optional<std::uint32_t> wait_ms = std::nullopt) {
  return Passo{protocol::Acao{protocol::acao::Close{std::move(nome)}}, wait_ms};
}

std::string nome_de(const Passo& p) { return std::get<protocol::acao::Close>(p.acao.value).name; }

// Runs `passos` with a fake clock; every step is done. The log records the actions and the
// pauses in the order they happened.
struct Execucao {
  std::vector<std::string> log;
  std::vector<std::chrono::milliseconds> pausas;
  std::vector<protocol::ResultadoPasso> resultados;

  explicit Execucao(const std::vector<Passo>& passos,
                    automacao::AcaoDoPasso desfecho = [](const Passo&) { return Desfecho::feito(); }) {
    resultados = automacao::executar(
        passos,
        [this](std::chrono::milliseconds d) {
          pausas.push_back(d);
          log.push_back("dormir " + std::to_string(d.count()));
        },
        [this, &desfecho](const Passo& p) {
          log.push_back(nome_de(p));
          return desfecho(p);
        });
  }
};

TEST(Automacao, RunsAtMostTwentyFourStepsInOrder) {
  EXPECT_TRUE(Execucao({}).resultados.empty());
  EXPECT_TRUE(Execucao({}).log.empty());

  std::vector<Passo> passos;
  for (int i = 0; i < 30; ++i) passos.push_back(passo("p" + std::to_string(i)));
  Execucao e(passos);
  ASSERT_EQ(e.resultados.size(), 24u);
  ASSERT_EQ(e.log.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(e.resultados[i].index, i);
    EXPECT_TRUE(e.resultados[i].ok);
    EXPECT_FALSE(e.resultados[i].error);
    EXPECT_EQ(e.log[i], "p" + std::to_string(i));
  }
}

TEST(Automacao, PausesAreCappedPerStepAndPerRun) {
  const auto x = std::nullopt;
  using W = std::optional<std::uint32_t>;
  struct Caso {
    const char* nome;
    std::vector<W> esperas;  // one step per entry
    std::vector<std::chrono::milliseconds> pausas;
  };
  const std::vector<W> oito(8, W{10'000});
  const Caso casos[] = {
      {"zero and absent pause nothing", {0, x, 0, x}, {}},
      {"above ten seconds", {15'000, 10'001, x}, {10s, 10s}},
      {"below ten seconds", {9'999, 1, x}, {9'999ms, 1ms}},
      {"the last step's wait is unused", {1'000, 5'000}, {1s}},
      {"only the last step waits", {x, x, 4'000}, {}},
      {"a single step", {3'000}, {}},
      {"sixty seconds in all", oito, {10s, 10s, 10s, 10s, 10s, 10s}},
      {"the rest of the budget", {10'000, 10'000, 10'000, 10'000, 10'000, 4'000, 10'000, 500, x},
       {10s, 10s, 10s, 10s, 10s, 4s, 6s}},
      {"the maximum wire value", {4'294'967'295u, x}, {10s}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    std::vector<Passo> passos;
    for (std::size_t i = 0; i < c.esperas.size(); ++i) {
      passos.push_back(passo("p" + std::to_string(i), c.esperas[i]));
    }
    Execucao e(passos);
    EXPECT_EQ(e.pausas, c.pausas);
    EXPECT_EQ(e.resultados.size(), c.esperas.size());
  }
}

TEST(Automacao, EveryOutcomeBecomesOneResultAndFailuresDoNotStopTheRun) {
  Execucao e({passo("nota", 1'000), passo("falha", 2'000), passo("feito", 3'000), passo("falha de novo")},
             [](const Passo& p) {
               const std::string nome = nome_de(p);
               if (nome == "nota") return Desfecho::com_nota("3 programa(s) fechado(s)");
               if (nome.starts_with("falha")) return Desfecho::de(rt::fail("o computador não achou o programa: x"));
               return Desfecho::de(rt::ok());
             });
  // The pause after a failed step is still taken, between the steps it follows and precedes.
  EXPECT_EQ(e.log, (std::vector<std::string>{"nota", "dormir 1000", "falha", "dormir 2000", "feito",
                                             "dormir 3000", "falha de novo"}));
  ASSERT_EQ(e.resultados.size(), 4u);
  const struct {
    bool ok;
    std::optional<std::string> error;
  } esperados[] = {
      {true, "3 programa(s) fechado(s)"},
      {false, "o computador não achou o programa: x"},
      {true, std::nullopt},
      {false, "o computador não achou o programa: x"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e.resultados[i].index, i);
    EXPECT_EQ(e.resultados[i].ok, esperados[i].ok);
    EXPECT_EQ(e.resultados[i].error, esperados[i].error);
  }
}

// Steps read from a backend message reach the executor unchanged, twenty-four at most.
TEST(Automacao, RunsTheStepsOfARunAutomationMessage) {
  std::string texto = R"({"type":"run_automation","request_id":"r","steps":[)";
  for (int i = 0; i < 26; ++i) {
    if (i > 0) texto += ',';
    texto += R"({"kind":"close","name":"n)" + std::to_string(i) + R"(","wait_ms":20000})";
  }
  texto += "]}";
  auto lida = protocol::parse_server_message(texto);
  ASSERT_TRUE(lida) << lida.error();
  const auto& m = std::get<protocol::msg::RunAutomation>(lida->value);
  Execucao e(m.steps);
  ASSERT_EQ(e.resultados.size(), 24u);
  EXPECT_EQ(e.log.front(), "n0");
  EXPECT_EQ(e.log.back(), "n23");
  EXPECT_EQ(e.pausas, std::vector<std::chrono::milliseconds>(6, 10s));
}

}  // namespace
}  // namespace tarvonic
