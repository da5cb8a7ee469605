// One backend connection and the connection loop against the scriptable test backend.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agente.hpp"
#include "ambiente.hpp"
#include "src/client/client.hpp"
#include "src/client/conexao.hpp"
#include "src/ui/aviso.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;
using teste_cliente::proxima;
using Relogio = std::chrono::steady_clock;

TemposDaConexao curtos() {
  TemposDaConexao t;
  t.batimento = 200ms;
  t.silencio = 700ms;
  t.conectar = 1s;
  t.sinais_da_janela = 50ms;
  t.desinstalar = 50ms;
  t.espera_apos_conexao = 100ms;
  t.espera_maxima = 800ms;
  return t;
}

// The connection with the short timings of these tests, keeping the machine awake.
struct Agente : teste_cliente::Agente {
  void conectar(std::string url, TemposDaConexao t = curtos()) { teste_cliente::Agente::conectar(std::move(url), t, true); }
};

std::string tipo(const std::string& texto) {
  auto v = json::parse(texto);
  if (!v) return "?";
  const json::Value* t = v->find("type");
  return t && t->is_string() ? t->as_string() : "?";
}

// Greets, beats every `batimento` and ends at the first tick that finds more than `silencio` without a frame
// from the server (the server here never says anything after the upgrade).
void greets_beats_and_ends(TemposDaConexao t) {
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  agente.conectar(backend.url(), t);
  auto ola = backend.next_text(3s);
  const auto t0 = Relogio::now();
  ASSERT_TRUE(ola);
  EXPECT_EQ(*ola,
            R"({"type":"hello","device_id":"dev-1","hostname":"maquina","os":"linux","agent_version":"9.9.9","secret":""})");
  EXPECT_TRUE(agente.estado().conectado);

  const double passo = std::chrono::duration<double>(t.batimento).count();
  const double limite = std::chrono::duration<double>(t.silencio).count();
  const auto espera = std::chrono::duration_cast<std::chrono::milliseconds>(t.batimento * 2);
  std::vector<double> batidas;
  while (auto b = backend.next_text(espera)) {
    EXPECT_EQ(*b, R"({"type":"heartbeat"})");
    batidas.push_back(std::chrono::duration<double>(Relogio::now() - t0).count());
  }
  ASSERT_TRUE(agente.terminou(2s));
  const double fim = std::chrono::duration<double>(Relogio::now() - t0).count();
  testing::internal::GetCapturedStdout();
  auto r = agente.resultado.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "servidor parou de responder");
  // Every tick up to the silence limit beats; the first tick past it ends the connection instead.
  const auto esperadas = static_cast<std::size_t>(limite / passo);
  ASSERT_EQ(batidas.size(), esperadas);
  for (std::size_t i = 0; i < batidas.size(); ++i) EXPECT_NEAR(batidas[i], passo * (i + 1), 0.1 + passo / 10) << i;
  // next_text waited two beats after the end was already there.
  EXPECT_LT(fim, passo * (esperadas + 1) + 2 * passo + 0.2);
}

TEST(ClientRun, GreetsBeatsAndEndsAtTheTickAfterTheSilenceLimit) {
  // Beats at 0.2, 0.4 and 0.6 s; the tick at 0.8 s finds more than 0.7 s of silence.
  greets_beats_and_ends(curtos());
}

TEST(ClientRun, RealTimingsBeatAt10_20_30sAndEndAt40s) { greets_beats_and_ends(TemposDaConexao{}); }

TEST(ClientRun, PingsAndBinaryFramesKeepItAlive) {
  for (const bool binario : {false, true}) {
    TestBackend backend;
    Agente agente;
    testing::internal::CaptureStdout();
    agente.conectar(backend.url());
    ASSERT_TRUE(backend.next_text(3s));
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(binario ? backend.send_binary("xy") : backend.send_ping("p"));
    }
    EXPECT_FALSE(agente.terminou(0ms)) << "alive after 1.5 s of frames with a 0.7 s limit";
    ASSERT_TRUE(agente.terminou(3s));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(agente.resultado.get().error(), "servidor parou de responder");
  }
}

TEST(ClientRun, ACleanCloseEndsWithoutAnErrorAndKeepsTheConnectedFlag) {
  TestBackend backend;
  Agente agente;
  agente.compartilhados.estado->com([](gui::Estado& e) { e.controladores.push_back({"Ana", "x"}); });
  testing::internal::CaptureStdout();
  agente.conectar(backend.url());
  ASSERT_TRUE(backend.next_text(3s));
  agente.compartilhados.estado->com([](gui::Estado& e) { e.controladores.push_back({"Bia", "y"}); });
  ASSERT_TRUE(backend.close(1000, "tchau"));
  ASSERT_TRUE(agente.terminou(3s));
  const std::string saida = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(agente.resultado.get().ok());
  EXPECT_NE(saida.find("Conexão encerrada pelo servidor\n"), std::string::npos) << saida;
  EXPECT_TRUE(agente.estado().conectado);
  EXPECT_EQ(agente.estado().controladores.size(), 1u) << "emptied at the start, kept at the end";
}

TEST(ClientRun, AResetEndsWithTheReadError) {
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  agente.conectar(backend.url());
  ASSERT_TRUE(backend.next_text(3s));
  ASSERT_TRUE(backend.reset());
  ASSERT_TRUE(agente.terminou(3s));
  testing::internal::GetCapturedStdout();
  auto r = agente.resultado.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(ClientRun, AnUpgradeThatNeverCompletesTimesOut) {
  TestBackend backend;
  backend.set_admission(TestBackend::Admission::hold);
  Agente agente;
  agente.conectar(backend.url());
  ASSERT_TRUE(agente.terminou(4s));
  auto r = agente.resultado.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "o servidor não respondeu em 1s");
  EXPECT_FALSE(agente.estado().conectado);
}

TEST(ClientRun, TlsConnectsOnlyToATrustedCertificateForTheHost) {
  TestBackend::Options o;
  o.tls = true;
  {
    TestBackend backend(o);
    teste::Variavel ca("SSL_CERT_FILE", backend.ca_file());
    Agente agente;
    testing::internal::CaptureStdout();
    agente.conectar(backend.url());
    ASSERT_TRUE(backend.next_text(5s));
    backend.close(1000, "");
    ASSERT_TRUE(agente.terminou(3s));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(agente.resultado.get().ok());
  }
  {  // untrusted: the system store does not know the test CA
    TestBackend backend(o);
    teste::Variavel ca("SSL_CERT_FILE", (std::filesystem::temp_directory_path() / "nao-existe.pem").string());
    Agente agente;
    agente.conectar(backend.url());
    ASSERT_TRUE(agente.terminou(4s));
    EXPECT_FALSE(agente.resultado.get().ok());
    EXPECT_EQ(backend.connections(), 0);
  }
  {  // trusted CA, but the certificate names another host
    o.tls_names = {"outro.example"};
    TestBackend backend(o);
    teste::Variavel ca("SSL_CERT_FILE", backend.ca_file());
    Agente agente;
    agente.conectar(backend.url());
    ASSERT_TRUE(agente.terminou(4s));
    EXPECT_FALSE(agente.resultado.get().ok());
    EXPECT_EQ(backend.connections(), 0);
  }
}

TEST(ClientRun, StoresSecretsAndGoesOnAfterABrokenMessage) {
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  agente.conectar(backend.url());
  ASSERT_TRUE(backend.next_text(3s));
  backend.send_text(R"({"type":"welcome","server_version":"2","ice_servers":[],"secret":"abc"})");
  backend.send_text(R"({"type":"paired","secret":"zzz"})");  // no user_email: refused
  backend.send_text(R"({"type":"ack"})");
  // Only heartbeats come back, and the connection stays up past the silence limit.
  for (int i = 0; i < 6; ++i) {
    auto t = backend.next_text(1s);
    ASSERT_TRUE(t);
    EXPECT_EQ(tipo(*t), "heartbeat");
    backend.send_text(R"({"type":"ack"})");
  }
  backend.close(1000, "");
  ASSERT_TRUE(agente.terminou(3s));
  const std::string saida = testing::internal::GetCapturedStdout();
  const std::string erros = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(agente.resultado.get().ok());
  EXPECT_NE(saida.find("Registrado no backend (servidor v2)\n"), std::string::npos);
  EXPECT_EQ(identity::load_secret(*agente.identidade.secret_path), "abc");
  EXPECT_NE(erros.find("Mensagem desconhecida do servidor: "), std::string::npos) << erros;
  EXPECT_EQ(erros.find("zzz"), std::string::npos) << erros;
}

TEST(ClientRun, SendsPhoneNoticesHandlesTheBarsDisconnectAndUnpairsOncePerConnection) {
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  (void)aviso::tomar();
  aviso::avisar("antes da conexão");
  agente.compartilhados.estado->com([](gui::Estado& e) { e.desinstalar_pedido = true; });
  agente.conectar(backend.url());
  ASSERT_TRUE(backend.next_text(3s));
  auto a = proxima(backend, "aviso_da_tela", 1s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->texto, R"({"type":"aviso_da_tela","mensagem":"antes da conexão"})");
  EXPECT_TRUE(proxima(backend, "unpair", 1s));

  aviso::avisar("segundo");
  const auto t0 = Relogio::now();
  a = proxima(backend, "aviso_da_tela", 1s);
  ASSERT_TRUE(a);
  EXPECT_LT(Relogio::now() - t0, 300ms);
  EXPECT_EQ(a->texto, R"({"type":"aviso_da_tela","mensagem":"segundo"})");

  agente.compartilhados.estado->com([](gui::Estado& e) {
    e.controladores.push_back({"Ana", "x"});
    e.desconectar_pedido = true;
  });
  ASSERT_TRUE(proxima(backend, "encerrar_controle", 1s));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(agente.estado().controladores.empty());
  EXPECT_FALSE(agente.estado().desconectar_pedido);
  EXPECT_FALSE(proxima(backend, "unpair", 500ms)) << "once per connection";
  backend.close(1000, "");
  ASSERT_TRUE(agente.terminou(3s));
  testing::internal::GetCapturedStdout();
}

TEST(ClientRun, AFailedWriteEndsTheConnection) {
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  agente.conectar(backend.url());
  ASSERT_TRUE(backend.next_text(3s));
  // The backend stops reading; the agent's writes fill the socket buffers, then fail once the
  // backend resets the connection under them.
  ASSERT_TRUE(backend.go_silent());
  ASSERT_TRUE(backend.reset());
  ASSERT_TRUE(agente.terminou(3s));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(agente.resultado.get().ok());
}

TEST(ConnectionLoop, BacksOffRecordsErrorsAndReconnectsAfterTheServerCloses) {
  TestBackend backend;
  Agente agente;
  TemposDaConexao t = curtos();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  backend.set_admission(TestBackend::Admission::refuse);
  boost::asio::co_spawn(agente.ctx,
                        laco_de_conexao(backend.url(), agente.identidade, StreamConfig{}, agente.compartilhados.estado,
                                        true, false, t),
                        [](std::exception_ptr) {});
  // Waits 0.2, 0.4, 0.8 s between refused attempts: the third comes no sooner than 0.6 s after the
  // first (a busy machine may make it later, never sooner).
  const auto inicio = std::chrono::steady_clock::now();
  while (backend.tcp_connections() < 3 && std::chrono::steady_clock::now() - inicio < 10s)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(backend.tcp_connections(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 600ms);
  auto e = agente.estado();
  EXPECT_FALSE(e.conectado);
  ASSERT_TRUE(e.ultimo_erro);
  backend.set_admission(TestBackend::Admission::accept);
  ASSERT_TRUE(backend.wait_connections(1, 3s));
  ASSERT_TRUE(backend.next_text(2s));
  EXPECT_TRUE(agente.estado().conectado);
  EXPECT_FALSE(agente.estado().ultimo_erro);
  backend.close(1000, "");
  ASSERT_TRUE(backend.wait_connections(2, 1s)) << "1 step of 0.1 s after a connection that came up";
  const std::string saida = testing::internal::GetCapturedStdout();
  const std::string erros = testing::internal::GetCapturedStderr();
  EXPECT_NE(erros.find("Conexão perdida: "), std::string::npos);
  EXPECT_NE(saida.find("reconectando em "), std::string::npos);
}

TEST(ConnectionLoop, ABackendThatClosesAtOnceIsMetWithGrowingWaitsUntilAConnectionHolds) {
  using Relogio = std::chrono::steady_clock;
  TestBackend backend;
  Agente agente;
  TemposDaConexao t = curtos();
  t.silencio = 5s;
  // Roomy enough that a loaded machine still ends a closed-at-once connection within it.
  t.conexao_curta = 1500ms;
  t.curtas_seguidas = 3;
  backend.set_admission(TestBackend::Admission::close_after_hello);
  boost::asio::co_spawn(agente.ctx,
                        laco_de_conexao(backend.url(), agente.identidade, StreamConfig{}, agente.compartilhados.estado,
                                        true, false, t),
                        [](std::exception_ptr) {});
  std::vector<Relogio::time_point> chegadas;
  const auto inicio = Relogio::now();
  while (chegadas.size() < 6 && Relogio::now() - inicio < 15s) {
    if (backend.connections() > static_cast<int>(chegadas.size())) chegadas.push_back(Relogio::now());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(chegadas.size(), 6u);
  // Waits of 0.1 s after the first two short connections, then 0.2, 0.4, 0.8 s: the sixth comes at
  // least 0.8 s after the fifth, where a fixed wait would bring it after 0.1 s.
  EXPECT_GE(chegadas[5] - chegadas[4], 750ms);
  EXPECT_GE(chegadas[4] - chegadas[3], 350ms);

  // A connection that lasts puts the wait back to its shortest.
  backend.set_admission(TestBackend::Admission::accept);
  ASSERT_TRUE(backend.wait_connections(7, 5s));
  EXPECT_TRUE(agente.estado().conectado);
  std::this_thread::sleep_for(1700ms);
  backend.set_admission(TestBackend::Admission::close_after_hello);
  ASSERT_TRUE(backend.close(1000, ""));
  const auto fechou = Relogio::now();
  ASSERT_TRUE(backend.wait_connections(8, 5s));
  EXPECT_LT(Relogio::now() - fechou, 600ms) << "a wait of 0.1 s, not 0.8 s";
}

}  // namespace
}  // namespace tarvonic::client
