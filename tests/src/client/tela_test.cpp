// The screen stream of a backend connection: its pure decisions, its statistics, and the JPEG
// road and the monitor and WebRTC messages against the scriptable test backend.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "agente.hpp"
#include "ambiente.hpp"
#include "rt/clock.hpp"
#include "src/client/fluxo.hpp"
#include "src/client/client.hpp"
#include "src/media/adaptive.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/x_app.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;
using teste_cliente::proxima;
using Relogio = std::chrono::steady_clock;
constexpr std::uint32_t SEM = VideoParams::SEM_LIMITE;

TEST(Fluxo, ComTetoLowersOnlyTheWidth) {
  struct Caso {
    VideoParams entrada;
    std::uint32_t teto;
    VideoParams saida;
  };
  const Caso casos[] = {
      {{SEM, SEM, SEM}, SEM, {SEM, SEM, SEM}},
      {{SEM, SEM, SEM}, 1120, {1120, SEM, SEM}},
      {{1280, 20, 1'000'000}, 960, {960, 20, 1'000'000}},
      {{800, 15, 450'000}, 960, {800, 15, 450'000}},
  };
  for (const auto& c : casos) EXPECT_EQ(com_teto(c.entrada, c.teto), c.saida) << c.teto;
}

TEST(Fluxo, DesiredCaptureAndItsRhythm) {
  StreamConfig padrao;  // JPEG 60 fps at 1280; video 30 fps at min(1280, 1280)
  StreamConfig lento = padrao;
  lento.fps = 0;
  StreamConfig rapido = padrao;
  rapido.fps = 90;
  StreamConfig estreito = padrao;
  estreito.video_max_width = 960;
  struct Caso {
    const char* nome;
    bool jpeg;
    bool video;
    StreamConfig stream;
    VideoParams limites;
    std::optional<std::uint32_t> monitor;
    std::optional<DesiredCapture> desejada;
    std::chrono::milliseconds ritmo;
  };
  const Caso casos[] = {
      {"idle", false, false, padrao, {}, 7, std::nullopt, 500ms},
      {"jpeg", true, false, padrao, {}, std::nullopt, DesiredCapture{std::nullopt, 1280, 60}, 16ms},
      {"jpeg 0 fps", true, false, lento, {}, 7, DesiredCapture{7, 1280, 1}, 1000ms},
      {"jpeg 90 fps", true, false, rapido, {}, 7, DesiredCapture{7, 1280, 60}, 16ms},
      {"jpeg ignores limits", true, false, padrao, {640, 12, 250'000}, 3, DesiredCapture{3, 1280, 60}, 16ms},
      {"video wins", true, true, padrao, {}, 3, DesiredCapture{3, 1280, 30}, 33ms},
      {"video alone", false, true, estreito, {}, std::nullopt, DesiredCapture{std::nullopt, 960, 30}, 33ms},
      {"video under a rung", false, true, padrao, {800, 15, 450'000}, 1, DesiredCapture{1, 800, 15}, 66ms},
      {"video rung above the preset",
       false,
       true,
       estreito,
       {1280, 20, 1'000'000},
       1,
       DesiredCapture{1, 960, 20},
       50ms},
  };
  for (const auto& c : casos) {
    const auto d = desired_capture(c.jpeg, c.video, c.stream, c.limites, c.monitor);
    EXPECT_EQ(d, c.desejada) << c.nome;
    EXPECT_EQ(rhythm(d), c.ritmo) << c.nome;
  }
}

TEST(Fluxo, MlineIndexAbove16BitsIsRefusedNotWrapped) {
  EXPECT_EQ(indice_da_linha(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(indice_da_linha(0).value(), std::optional<std::uint16_t>(0));
  EXPECT_EQ(indice_da_linha(65535).value(), std::optional<std::uint16_t>(65535));
  for (const std::uint32_t fora : {65536u, 65537u, 0xFFFFFFFFu}) {
    const auto r = indice_da_linha(fora);
    ASSERT_FALSE(r) << fora;
    EXPECT_EQ(r.error(), "sdp_mline_index " + std::to_string(fora) + " fora do intervalo (máximo 65535)");
  }
}

TEST(Fluxo, QualityLines) {
  const StreamConfig padrao;
  EXPECT_EQ(linha_de_degrau(0, 1, padrao.video_params(adaptive::RUNGS[1]), 0.125f),
            "Qualidade: degrau 0 → 1 (1280px, 20 fps, 1.0 Mbps alvo) — perda relatada 12.5%");
  EXPECT_EQ(linha_de_degrau(2, 1, padrao.video_params(adaptive::RUNGS[1]), 0.0f),
            "Qualidade: degrau 2 → 1 (1280px, 20 fps, 1.0 Mbps alvo) — perda relatada 0.0%");
  EXPECT_EQ(linha_de_degrau(1, 0, padrao.video_params(adaptive::RUNGS[0]), 0.01f),
            "Qualidade: degrau 1 → 0 (1280px, 30 fps, 1.5 Mbps alvo) — perda relatada 1.0%");
  EXPECT_EQ(linha_de_largura(1120, 1280, 36.6, 1280),
            "Qualidade: largura 1120px pelo processador — codificar custava 37 ms por quadro em 1280px");
  EXPECT_EQ(linha_de_largura(SEM, 1280, std::nullopt, 960),
            "Qualidade: largura 1280px pelo processador — codificar custava 0 ms por quadro em 960px");
}

TEST(VideoStats, ReportsEveryFiveSecondsWithFramesAndStartsOver) {
  rt::FakeClock relogio;
  VideoStats s(relogio);
  relogio.advance(10s);
  EXPECT_EQ(s.report_if_due("Tela", 2.0), std::nullopt) << "no frame recorded";
  s = VideoStats(relogio);
  for (int i = 0; i < 10; ++i) s.record(10ms, 2048, 1280, 720);
  s.tique_sem_quadro();
  s.tique_sem_quadro();
  relogio.advance(4999ms);
  EXPECT_EQ(s.report_if_due("Tela", 2.0), std::nullopt);
  relogio.advance(1ms);
  EXPECT_EQ(s.report_if_due("Tela", 3.26),
            "Tela 1280x720: 2.0 fps · captura 3.3 ms/quadro · codificação 10.0 ms/quadro · 2.0 KB/quadro · "
            "0.03 Mbps · 2 tique(s) sem quadro novo");
  EXPECT_EQ(s.quadros(), 0u);
  EXPECT_EQ(s.ociosos(), 0u);
  s.record(4ms, 1'000'000, 640, 360);
  relogio.advance(4s);
  EXPECT_EQ(s.report_if_due("Vídeo", std::nullopt), std::nullopt) << "five seconds since the last report";
  relogio.advance(6s);
  EXPECT_EQ(
      s.report_if_due("Vídeo", std::nullopt),
      "Vídeo 640x360: 0.1 fps · captura ?/quadro · codificação 4.0 ms/quadro · 976.6 KB/quadro · 0.80 Mbps · "
      "0 tique(s) sem quadro novo");
}

// ---------------------------------------------------------------------------------------------
// Against the test backend.

struct Agente : teste_cliente::Agente {
  void conectar(const std::string& url) {
    TemposDaConexao t;
    t.conectar = 2s;
    teste_cliente::Agente::conectar(url, t, false);
  }
};

// Every binary message that arrives within `durante`; text messages are skipped.
std::vector<std::string> binarios(TestBackend& b, std::chrono::milliseconds durante) {
  std::vector<std::string> r;
  const auto ate = Relogio::now() + durante;
  while (Relogio::now() < ate) {
    auto e = b.next(std::chrono::duration_cast<std::chrono::milliseconds>(ate - Relogio::now()));
    if (e && e->kind == TestBackend::Event::Kind::binary) r.push_back(e->data);
  }
  return r;
}

// The first binary message within `limite`.
std::optional<std::string> binario(TestBackend& b, std::chrono::milliseconds limite) {
  const auto ate = Relogio::now() + limite;
  while (Relogio::now() < ate) {
    auto e = b.next(std::chrono::duration_cast<std::chrono::milliseconds>(ate - Relogio::now()));
    if (e && e->kind == TestBackend::Event::Kind::binary) return e->data;
  }
  return std::nullopt;
}

bool e_jpeg(const std::string& s) { return s.size() > 4 && s.substr(0, 2) == "\xFF\xD8"; }

TEST(TelaDaConexao, JpegFramesGoOutOnlyWhileStreamingAndOnlyWhenThePictureChanges) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  agente.conectar(backend.url());
  ASSERT_TRUE(proxima(backend, "hello", 3s));
  EXPECT_TRUE(binarios(backend, 700ms).empty()) << "nothing asked for the screen";

  ASSERT_TRUE(backend.send_text(R"({"type":"start_stream","max_fps":10,"quality":60,"max_width":320})"));
  auto primeiro = binario(backend, 5s);
  ASSERT_TRUE(primeiro);
  EXPECT_TRUE(e_jpeg(*primeiro));
  EXPECT_TRUE(binarios(backend, 1500ms).empty()) << "a still screen sends nothing more";

  ASSERT_EQ(x.run("xsetroot -solid blue"), 0);
  auto segundo = binario(backend, 3s);
  ASSERT_TRUE(segundo);
  EXPECT_TRUE(e_jpeg(*segundo));
  EXPECT_NE(*segundo, *primeiro);
  EXPECT_TRUE(binarios(backend, 1s).empty());

  ASSERT_TRUE(backend.send_text(R"({"type":"stop_stream"})"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(x.run("xsetroot -solid green"), 0);
  EXPECT_TRUE(binarios(backend, 1500ms).empty()) << "stopped";

  // A new start sends the picture at once, although it has not changed since the last frame.
  ASSERT_TRUE(backend.send_text(R"({"type":"start_stream","max_fps":10})"));
  auto terceiro = binario(backend, 5s);
  ASSERT_TRUE(terceiro);
  EXPECT_TRUE(e_jpeg(*terceiro));

  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(5s));
  const std::string saida = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(agente.resultado.get().ok());
  EXPECT_NE(saida.find("Transmissão de tela iniciada (~10 fps, largura máx. 320px, qualidade 60)\n"),
            std::string::npos)
      << saida;
  EXPECT_EQ(saida.find("Ritmo da tela"), std::string::npos) << "start and stop change the rhythm silently\n"
                                                            << saida;
}

// A capture that cannot start is tried again at every tick, but said once, not at every tick.
TEST(TelaDaConexao, ACaptureThatCannotStartIsSaidOnceWhileItIsTriedAgain) {
  teste::Variavel sem_tela{"DISPLAY", ":9876"};
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  agente.conectar(backend.url());
  ASSERT_TRUE(proxima(backend, "hello", 3s));
  ASSERT_TRUE(backend.send_text(R"({"type":"start_stream","max_fps":20})"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(5s));
  (void)testing::internal::GetCapturedStdout();
  const std::string erros = testing::internal::GetCapturedStderr();
  const std::string linha = "Não consegui iniciar a captura: ";
  const auto primeira = erros.find(linha);
  ASSERT_NE(primeira, std::string::npos) << erros;
  EXPECT_EQ(erros.find(linha, primeira + 1), std::string::npos) << erros;
}

TEST(TelaDaConexao, MonitorListAndSelection) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  agente.conectar(backend.url());
  ASSERT_TRUE(proxima(backend, "hello", 3s));

  ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":"r1"})"));
  auto lista = proxima(backend, "monitor_list", 3s);
  ASSERT_TRUE(lista);
  EXPECT_EQ(lista->find("request_id")->as_string(), "r1");
  const json::Value* sel = lista->find("selected");
  EXPECT_TRUE(sel == nullptr || sel->is_null());
  const auto& monitores = lista->find("monitors")->as_array();
  ASSERT_EQ(monitores.size(), 1u);
  EXPECT_EQ(*monitores[0].find("width")->as_number().as_u64(), 640u);
  const std::uint64_t id = *monitores[0].find("id")->as_number().as_u64();

  const std::string escolher = R"({"type":"set_monitor","monitor":)" + std::to_string(id) + "}";
  ASSERT_TRUE(backend.send_text(escolher));
  ASSERT_TRUE(backend.send_text(escolher));  // the same again: nothing to say
  ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":"r2"})"));
  lista = proxima(backend, "monitor_list", 3s);
  ASSERT_TRUE(lista);
  EXPECT_EQ(lista->find("request_id")->as_string(), "r2");
  ASSERT_TRUE(lista->find("selected") && lista->find("selected")->is_number());
  EXPECT_EQ(*lista->find("selected")->as_number().as_u64(), id);

  ASSERT_TRUE(backend.send_text(R"({"type":"set_monitor"})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"set_monitor"})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":"r3"})"));
  lista = proxima(backend, "monitor_list", 3s);
  ASSERT_TRUE(lista);
  sel = lista->find("selected");
  EXPECT_TRUE(sel == nullptr || sel->is_null());

  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(5s));
  const std::string saida = testing::internal::GetCapturedStdout();
  const std::string linha = "Capturando o monitor " + std::to_string(id) + "\n";
  const auto primeira = saida.find(linha);
  ASSERT_NE(primeira, std::string::npos) << saida;
  EXPECT_EQ(saida.find(linha, primeira + 1), std::string::npos) << "once\n" << saida;
  const auto principal = saida.find("Capturando o monitor principal\n");
  ASSERT_NE(principal, std::string::npos) << saida;
  EXPECT_EQ(saida.find("Capturando o monitor principal\n", principal + 1), std::string::npos) << saida;
}

TEST(TelaDaConexao, WebrtcMessagesWithoutAPeer) {
  TestBackend backend;
  Agente agente;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  agente.conectar(backend.url());
  ASSERT_TRUE(proxima(backend, "hello", 3s));
  ASSERT_TRUE(backend.send_text(
      R"({"type":"webrtc_ice","session_id":"s1","candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdp_mid":"0","sdp_mline_index":65536})"));
  ASSERT_TRUE(backend.send_text(
      R"({"type":"webrtc_ice","session_id":"s2","candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdp_mid":"0","sdp_mline_index":0})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"webrtc_offer","session_id":"s3","sdp":"isto não é SDP"})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"webrtc_close","session_id":"s3"})"));
  // A reply after all of them: they have been handled once it comes.
  ASSERT_TRUE(backend.send_text(R"({"type":"list_monitors","request_id":"fim"})"));
  ASSERT_TRUE(proxima(backend, "monitor_list", 3s));
  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(5s));
  const std::string saida = testing::internal::GetCapturedStdout();
  const std::string erros = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(agente.resultado.get().ok());
  EXPECT_NE(
      erros.find("candidato ICE recusado (s1): sdp_mline_index 65536 fora do intervalo (máximo 65535)\n"),
      std::string::npos)
      << erros;
  EXPECT_EQ(saida.find("(s1)"), std::string::npos) << "refused before reaching any session\n" << saida;
  EXPECT_NE(saida.find("Candidato ICE de sessão desconhecida (s2): ignorado\n"), std::string::npos) << saida;
  EXPECT_NE(erros.find("Falha ao negociar vídeo (s3): "), std::string::npos) << erros;
  EXPECT_EQ(saida.find("negociado"), std::string::npos) << saida;
  EXPECT_EQ(saida.find("Sessão de vídeo encerrada"), std::string::npos) << saida;
}

// A sound server that takes the connection and never answers: the agent's sound start waits on it
// for as long as the test holds the connection.
struct SomMudo {
  teste::PastaTemporaria pasta;
  int escuta = ::socket(AF_UNIX, SOCK_STREAM, 0);
  int cliente = -1;

  SomMudo() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string caminho = (pasta / "native").string();
    caminho.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(escuta, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(escuta, 4), 0);
  }
  ~SomMudo() {
    soltar();
    ::close(escuta);
  }
  std::string servidor() const { return "unix:" + (pasta / "native").string(); }
  bool aceitar(std::chrono::milliseconds limite) {
    pollfd p{escuta, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limite.count())) != 1) return false;
    cliente = ::accept(escuta, nullptr, nullptr);
    return cliente >= 0;
  }
  void soltar() {
    if (cliente >= 0) ::close(cliente);
    cliente = -1;
  }
};

// The recorded Chromium offer (with sound) as the JSON text of an SDP string.
std::string oferta_gravada() {
  std::ifstream in(std::string(TARVONIC_SOURCE_DIR) + "/tests/rtc/fixtures/chrome_offer.sdp", std::ios::binary);
  std::string linha, sdp;
  while (std::getline(in, linha)) {
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    sdp += linha + "\\r\\n";
  }
  return sdp;
}

TEST(TelaDaConexao, TheAnswerGoesOutWhileTheSoundIsStillStarting) {
  SomMudo som;
  teste::Variavel servidor("PULSE_SERVER", som.servidor());
  TestBackend backend;
  Agente agente;
  agente.conectar(backend.url());
  ASSERT_TRUE(proxima(backend, "hello", 3s));
  ASSERT_TRUE(backend.send_text(
      R"({"type":"welcome","server_version":"t","ice_servers":[{"urls":["stun:127.0.0.1:9"]}]})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"webrtc_offer","session_id":"s1","sdp":")" + oferta_gravada() +
                                R"("})"));
  // The offer asks for sound: its start has reached the sound server, which keeps it waiting.
  ASSERT_TRUE(som.aceitar(5s));
  // The phone needs only the answer to connect: the agent's own checks reach it meanwhile.
  const auto resposta = proxima(backend, "webrtc_answer", 5s);
  som.soltar();
  ASSERT_TRUE(resposta) << "no answer while the sound start waited";
  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(15s));
}

// This process's threads whose name starts with `nome` (as the system keeps it: 15 bytes at most).
std::size_t threads(std::string_view nome) {
  std::size_t n = 0;
  std::error_code erro;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", erro)) {
    std::ifstream comm(t.path() / "comm");
    std::string visto;
    std::getline(comm, visto);
    if (visto.starts_with(nome)) ++n;
  }
  return n;
}

// Waits until `nome`'s threads number `quantos`.
bool threads_chegam_a(std::string_view nome, std::size_t quantos, std::chrono::milliseconds limite) {
  const auto ate = Relogio::now() + limite;
  while (threads(nome) != quantos) {
    if (Relogio::now() >= ate) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Another X client holding the server (XGrabServer) keeps every capture start waiting until it lets
// go.
struct TelaAgarrada {
  testkit::Xvfb x{{"-screen", "0", "640x480x24"}};
  testkit::Xvfb::Scope d{x};
  teste::Variavel sem_som{"PULSE_SERVER", "unix:/nenhum/servidor"};
  std::optional<testkit::XApp> dono;

  bool agarrar() {
    dono.emplace(TARVONIC_X_APP_EXE, std::vector<std::string>{"--grab"});
    return dono->pronto() && dono->espera("agarrado");
  }
  void soltar() { dono.reset(); }

  // The connection up, its services set up (they reach the X server as they start), and a STUN
  // server for the phones' sessions.
  bool conectar(Agente& agente, TestBackend& backend) {
    agente.conectar(backend.url());
    return proxima(backend, "hello", 3s) &&
           backend.send_text(
               R"({"type":"welcome","server_version":"t","ice_servers":[{"urls":["stun:127.0.0.1:9"]}]})") &&
           backend.send_text(R"({"type":"list_files","request_id":"pronto"})") &&
           proxima(backend, "file_list", 5s);
  }
};

void ofertar(TestBackend& backend, const std::string& sessao) {
  ASSERT_TRUE(backend.send_text(R"({"type":"webrtc_offer","session_id":")" + sessao + R"(","sdp":")" +
                                oferta_gravada() + R"("})"));
  ASSERT_TRUE(proxima(backend, "webrtc_answer", 5s)) << sessao;
}

TEST(TelaDaConexao, AServerHeldByAnotherClientHoldsUpNoRequestAndOneStartAtMost) {
  TelaAgarrada tela;
  ASSERT_TRUE(tela.x.running()) << tela.x.error();
  TestBackend backend;
  Agente agente;
  ASSERT_TRUE(tela.conectar(agente, backend));
  ASSERT_TRUE(tela.agarrar());
  // Each offer starts the capture (its first picture is then ready when the phone connects); the
  // start waits on the held server, the connection must not.
  for (int i = 0; i < 3; ++i) {
    ofertar(backend, "s" + std::to_string(i));
    const std::string id = "l" + std::to_string(i);
    ASSERT_TRUE(backend.send_text(R"({"type":"list_files","request_id":")" + id + R"("})"));
    const auto lista = proxima(backend, "file_list", 3s);
    ASSERT_TRUE(lista) << "no answer while the capture start waited on the X server";
    EXPECT_EQ(lista->find("request_id")->as_string(), id);
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(threads("tarvonic-captur"), 1u) << "one start waits, the later ones join it";
  }

  // Once the server is free, the start that waited goes on and the capture runs.
  tela.soltar();
  EXPECT_TRUE(threads_chegam_a("tarvonic-gravar", 1, 10s)) << "the capture runs once the server is free";
  EXPECT_EQ(threads("tarvonic-captur"), 1u);
  ASSERT_TRUE(backend.close(1000, ""));
  ASSERT_TRUE(agente.terminou(5s));
}

// A connection that ends while its capture start waits leaves the start behind; the start goes
// on once the server is free, and what it made is stopped, for nobody wants it any more.
TEST(TelaDaConexao, AStartLeftBehindByItsConnectionIsStoppedOnceTheServerIsFree) {
  TelaAgarrada tela;
  ASSERT_TRUE(tela.x.running()) << tela.x.error();
  TestBackend backend;
  Agente agente;
  ASSERT_TRUE(tela.conectar(agente, backend));
  ASSERT_TRUE(tela.agarrar());
  ofertar(backend, "s1");
  ASSERT_TRUE(threads_chegam_a("tarvonic-captur", 1, 5s));
  ASSERT_TRUE(backend.close(1000, ""));
  std::this_thread::sleep_for(500ms);
  tela.soltar();
  ASSERT_TRUE(agente.terminou(10s));
  EXPECT_TRUE(threads_chegam_a("tarvonic-captur", 0, 10s));
  EXPECT_TRUE(threads_chegam_a("tarvonic-gravar", 0, 10s));
  EXPECT_LE(threads("tarvonic-bomba"), 1u);
}

}  // namespace
}  // namespace tarvonic::client
