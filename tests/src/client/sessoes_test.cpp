// The phones' sessions of one backend connection against a hostile backend: an offer that would
// take minutes to read, more sessions than a computer has phones, sessions that never connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agente.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;
using teste_cliente::abertos;
using teste_cliente::campo;
using teste_cliente::proxima;
using Relogio = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The recorded Chromium offer without sound, with `candidatos` host candidate lines put in front
// of the section's mid.
std::string oferta(std::size_t candidatos = 0) {
  std::ifstream in(std::string(TARVONIC_SOURCE_DIR) + "/tests/rtc/fixtures/chrome_no_audio_offer.sdp",
                   std::ios::binary);
  std::string l, sdp;
  bool postos = false;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    sdp += l + "\r\n";
    if (!postos && l.rfind("c=", 0) == 0) {
      postos = true;
      for (std::size_t i = 0; i < candidatos; ++i)
        sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10." + std::to_string(i / 62500) + "." +
               std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + " 9 typ host\r\n";
    }
  }
  return sdp;
}

// The SDP holds no quote or backslash: only its line ends need escaping.
std::string mensagem_de_oferta(const std::string& sessao, const std::string& sdp) {
  std::string m = R"({"type":"webrtc_offer","session_id":")" + sessao + R"(","sdp":")";
  for (char c : sdp) {
    if (c == '\r') m += "\\r";
    else if (c == '\n') m += "\\n";
    else m += c;
  }
  return m + "\"}";
}

// Pings from the backend's side, so that only the agent's own silence could end the connection.
struct Pings {
  TestBackend& backend;
  std::atomic<bool> parar{false};
  std::thread fio{[this] {
    while (!parar) {
      backend.send_ping();
      std::this_thread::sleep_for(200ms);
    }
  }};
  ~Pings() {
    parar = true;
    fio.join();
  }
};

TEST(Sessoes, AnOfferTooLargeToReadIsRefusedWhileRepliesAndHeartbeatsGoOn) {
  teste_cliente::Agente agente;
  TestBackend backend;
  TemposDaConexao t;
  t.batimento = 250ms;
  t.silencio = 3s;
  testing::internal::CaptureStderr();
  agente.conectar(backend.url(), t, false);
  ASSERT_TRUE(backend.next_text(5s));  // the hello
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  Pings pings{backend};

  struct Caso {
    std::string sessao;
    std::size_t candidatos;
    std::string motivo;
  } casos[] = {
      // 2.3 MB: read line by line, its mid would be looked up past every candidate for each one.
      {"grande", 40'000, "sdp: description of "},
      {"muitos", 1001, "more than 1000 candidate lines"},
  };
  std::vector<Relogio::time_point> batidas;
  for (const auto& c : casos) {
    const std::string sdp = oferta(c.candidatos);
    ASSERT_TRUE(backend.send_text(mensagem_de_oferta(c.sessao, sdp)));
    const auto enviado = Relogio::now();
    ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":")" + c.sessao + R"("})"));
    auto resposta = proxima(backend, "monitor_list", 5s, &batidas);
    ASSERT_TRUE(resposta) << c.sessao << ": no reply while the offer was read";
    EXPECT_EQ(campo(resposta->valor, "request_id"), c.sessao);
    // Heartbeats keep their rhythm after the offer, too.
    (void)proxima(backend, "nenhuma", 1s, &batidas);
    auto anterior = enviado;
    for (auto b : batidas) {
      if (b < enviado) continue;
      EXPECT_LT(b - anterior, 1500ms) << c.sessao;
      anterior = b;
    }
    EXPECT_GE(batidas.size(), 3u) << c.sessao;
    batidas.clear();
  }
  EXPECT_FALSE(agente.terminou(0ms));
  backend.close(1000, "fim");
  ASSERT_TRUE(agente.terminou(10s));
  const std::string erros = testing::internal::GetCapturedStderr();
  EXPECT_NE(erros.find("Falha ao negociar vídeo (grande): oferta inválida: sdp: description of " +
                       std::to_string(oferta(40'000).size()) + " bytes, more than 262144"),
            std::string::npos)
      << erros.substr(0, 2000);
  EXPECT_NE(erros.find("Falha ao negociar vídeo (muitos): oferta inválida: sdp: line "), std::string::npos)
      << erros.substr(0, 2000);
  EXPECT_NE(erros.find(": more than 1000 candidate lines"), std::string::npos) << erros.substr(0, 2000);
}

TEST(Sessoes, AreBoundedAndOnesThatNeverConnectAreClosedWithTheirDescriptors) {
  teste_cliente::Agente agente;
  TestBackend backend;
  TemposDaConexao t;
  t.sessao_sem_conexao = 2s;
  agente.conectar(backend.url(), t, false);
  ASSERT_TRUE(proxima(backend, "hello", 5s));
  ASSERT_TRUE(backend.send_text(R"({"type":"welcome","server_version":"t","ice_servers":[{"urls":["stun:127.0.0.1:9"]}]})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":"antes"})"));
  ASSERT_TRUE(proxima(backend, "monitor_list", 5s));
  const std::size_t antes = abertos();

  // Nobody answers the agent's checks: none of these sessions will ever connect. Whatever fails,
  // the captured lines are taken back before the test ends.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  constexpr int kSessoes = 16;
  const std::string sdp = oferta();
  for (int i = 0; i <= kSessoes; ++i) (void)backend.send_text(mensagem_de_oferta("s" + std::to_string(i), sdp));
  (void)backend.send_text(R"({"type":"list_monitors","request_id":"depois"})");
  std::vector<std::string> respondidas;
  for (auto fim = Relogio::now() + 30s; Relogio::now() < fim;) {
    auto e = backend.next(std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()));
    if (!e || e->kind != TestBackend::Event::Kind::text) continue;
    auto v = json::parse(e->data);
    if (!v) continue;
    if (campo(*v, "type") == "webrtc_answer") respondidas.push_back(campo(*v, "session_id"));
    if (campo(*v, "type") == "monitor_list") break;
  }
  const std::size_t com_sessoes = abertos();

  // Past the limit every session goes, and its descriptors with it (but for a few the process opens
  // once, at its first session).
  constexpr std::size_t kUmaVez = 4;
  std::size_t depois = abertos();
  for (auto fim = Relogio::now() + 15s; Relogio::now() < fim && depois > antes + kUmaVez; depois = abertos())
    std::this_thread::sleep_for(100ms);

  // The room is there again.
  (void)backend.send_text(mensagem_de_oferta("outra", sdp));
  auto resposta = proxima(backend, "webrtc_answer", 10s);
  backend.close(1000, "fim");
  const bool terminou = agente.terminou(10s);
  const std::string saida = testing::internal::GetCapturedStdout();
  const std::string erros = testing::internal::GetCapturedStderr();

  EXPECT_EQ(respondidas.size(), static_cast<std::size_t>(kSessoes));
  EXPECT_EQ(std::count(respondidas.begin(), respondidas.end(), "s" + std::to_string(kSessoes)), 0);
  EXPECT_NE(erros.find("Falha ao negociar vídeo (s16): limite de 16 sessões de vídeo por conexão atingido\n"),
            std::string::npos)
      << erros;
  EXPECT_GT(com_sessoes, antes + kSessoes);
  EXPECT_LE(depois, antes + kUmaVez);
  for (int i = 0; i < kSessoes; ++i)
    EXPECT_NE(saida.find("Sessão de vídeo encerrada (s" + std::to_string(i) + "): não conectou em 2 s\n"),
              std::string::npos)
        << i << "\n" << saida;
  ASSERT_TRUE(resposta);
  EXPECT_EQ(campo(resposta->valor, "session_id"), "outra");
  EXPECT_TRUE(terminou);
}

}  // namespace
}  // namespace tarvonic::client
