// What a hostile phone or backend can repeat at will, against one connection to the test backend:
// key-frame requests by the thousand, malformed records and messages. The agent must stay
// answering, force few key frames, and say each burst in a few lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agente.hpp"
#include "ambiente.hpp"
#include "celular.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;
using teste_cliente::proxima;
using Relogio = std::chrono::steady_clock;
using teste_cliente::Celular;

std::size_t contar(const std::string& texto, const std::string& trecho) {
  std::size_t n = 0;
  for (auto i = texto.find(trecho); i != std::string::npos; i = texto.find(trecho, i + 1)) ++n;
  return n;
}

// A phone asks for a key frame 3,000 times a second for two seconds on a still screen. The first
// request is served at once, the rest collapse into at most one key frame per interval (500 ms);
// the backend's requests meanwhile are answered as usual, and the requests are said in a few lines.
TEST(Rajadas, AKeyFrameRequestFloodForcesAFewKeyFramesAndLeavesTheBackendAnswered) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope tela(x);
  ASSERT_EQ(x.run("xsetroot -solid grey"), 0);
  teste::Variavel loopback("TARVONIC_ICE_LOOPBACK", "1");
  TestBackend backend;
  teste_cliente::Agente agente;
  testing::internal::CaptureStdout();
  TemposDaConexao t;
  t.conectar = 2s;
  agente.conectar(backend.url(), t, false);
  ASSERT_TRUE(proxima(backend, "hello", 3s));

  Celular celular;
  ASSERT_TRUE(celular.conectar(backend));
  // The connected phone gets its first key frame unasked; then the screen stays still.
  ASSERT_TRUE(rtctest::run_until(celular.io, [&] { return !celular.quadros_chave.empty(); }, 10s));
  celular.io.run_for(1s);
  ASSERT_TRUE(celular.ssrc_do_video);

  const auto inicio = Relogio::now();
  std::size_t pedidos = 0;
  int perguntas = 0;
  std::vector<Relogio::time_point> enviadas;
  std::vector<Relogio::duration> respostas;
  auto ler_respostas = [&] {
    while (auto e = backend.next(0ms)) {
      if (e->kind != TestBackend::Event::Kind::text) continue;
      auto v = json::parse(e->data);
      if (!v || !v->find("type") || v->find("type")->as_string() != "monitor_list") continue;
      const std::size_t i = std::stoul(v->find("request_id")->as_string().substr(1));
      respostas.push_back(Relogio::now() - enviadas.at(i));
    }
  };
  for (auto agora = inicio; agora - inicio < 2s; agora = Relogio::now()) {
    const auto decorridos = std::chrono::duration_cast<std::chrono::milliseconds>(agora - inicio).count();
    const auto devidos = static_cast<std::size_t>(decorridos) * 3 + 1;
    for (; pedidos < devidos; ++pedidos) celular.pedir_quadro_chave();
    if (agora - inicio >= perguntas * 250ms) {
      enviadas.push_back(Relogio::now());
      const std::string id = "r" + std::to_string(perguntas++);
      ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":")" + id + "\"}"));
    }
    celular.io.run_for(1ms);
    ler_respostas();
  }
  const auto fim_da_rajada = Relogio::now();
  rtctest::run_until(celular.io, [&] {
    ler_respostas();
    return respostas.size() == enviadas.size() && Relogio::now() - fim_da_rajada > 1500ms;
  }, 10s);

  EXPECT_GT(pedidos, 5000u);
  ASSERT_EQ(respostas.size(), enviadas.size()) << "requests left unanswered under the flood";
  for (auto r : respostas) EXPECT_LT(r, 1s) << "a reply came late under the flood";
  const std::size_t chaves = celular.chaves_desde(inicio);
  EXPECT_GE(chaves, 2u);
  // One at once, one per 500 ms of the flood, and one for its last requests (late on a loaded machine).
  EXPECT_LE(chaves, 8u) << "one key frame per 500 ms at most, over 2 s";
  ASSERT_FALSE(celular.chegadas_de_chaves.empty());
  EXPECT_LT(celular.chegadas_de_chaves.back() - inicio, 4s);
  std::optional<Relogio::time_point> primeira;
  for (auto c : celular.chegadas_de_chaves)
    if (c >= inicio && !primeira) primeira = c;
  ASSERT_TRUE(primeira);
  EXPECT_LT(*primeira - inicio, 1s) << "the first request of a burst is served at once";

  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(10s));
  const std::string saida = testing::internal::GetCapturedStdout();
  const std::size_t linhas = contar(saida, "WebRTC (s1): o app pediu um quadro-chave");
  EXPECT_GE(linhas, 1u);
  EXPECT_LE(linhas, 5u) << "a line per request";
  EXPECT_NE(saida.find("WebRTC (s1): o app pediu um quadro-chave … (mais "), std::string::npos);
}

// A backend that sends thousands of malformed messages and a phone that sends thousands of
// malformed input records: each burst is said in a few lines, and the next request is answered.
TEST(Rajadas, MalformedMessagesAndRecordsAreSaidOncePerBurst) {
  teste::Variavel loopback("TARVONIC_ICE_LOOPBACK", "1");
  TestBackend backend;
  teste_cliente::Agente agente;
  testing::internal::CaptureStderr();
  TemposDaConexao t;
  t.conectar = 2s;
  agente.conectar(backend.url(), t, false);
  ASSERT_TRUE(proxima(backend, "hello", 3s));

  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(backend.send_text("{\"type\":\"nada\",\"n\":" + std::to_string(i) + "}"));
  ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":"depois"})"));
  ASSERT_TRUE(proxima(backend, "monitor_list", 10s));

  Celular celular;
  ASSERT_TRUE(celular.conectar(backend));
  auto canal = celular.offerer.channels->open("input");
  ASSERT_TRUE(rtctest::run_until(celular.io, [&] { return canal->ready_state() == rtc::ReadyState::open; }));
  int enviados = 0;
  ASSERT_TRUE(rtctest::run_until(celular.io, [&] {
    for (int k = 0; k < 50 && enviados < 2000; ++k, ++enviados)
      if (!canal->send_text("não é json " + std::to_string(enviados)).ok()) return false;
    return enviados == 2000;
  }));
  celular.io.run_for(1500ms);

  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(10s));
  const std::string erros = testing::internal::GetCapturedStderr();
  const std::size_t recusadas = contar(erros, "Mensagem desconhecida do servidor: ");
  EXPECT_GE(recusadas, 2u) << "the first one, and the count";
  EXPECT_LE(recusadas, 6u) << "a line per message";
  EXPECT_NE(erros.find("Mensagem desconhecida do servidor: {\"type\":\"nada\",\"n\":0} ("), std::string::npos);
  const std::size_t invalidas = contar(erros, "Entrada inválida no canal: ");
  EXPECT_GE(invalidas, 2u) << "the first one, and the count";
  EXPECT_LE(invalidas, 6u) << "a line per record";
  EXPECT_LT(erros.size(), 20'000u);
}

}  // namespace
}  // namespace tarvonic::client
