// What a hostile phone or backend can repeat at will, against one connection to the test backend:
// malformed records and messages by the thousand. The agent must stay answering and say each burst
// in a few lines.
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
