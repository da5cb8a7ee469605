// The system sound on the backend connection: the audio report, starting and stopping the
// capture, and the `audio` message through a whole connection.
#include "src/client/som.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "agente.hpp"
#include "ambiente.hpp"
#include "src/ui/aviso.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/pulse.hpp"
#include "tools/testkit/temp_dir.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

std::size_t vezes(const std::string& em, const std::string& o_que) {
  std::size_t n = 0;
  for (auto at = em.find(o_que); at != std::string::npos; at = em.find(o_que, at + 1)) ++n;
  return n;
}

TEST(AudioStats, ReportsEveryTenSecondsWithDropsAndTheTrackState) {
  struct Caso {
    std::uint64_t pacotes, bytes;
    std::chrono::milliseconds passado;
    std::uint64_t descartados;
    bool ouvindo;
    const char* texto;  // nullptr: not yet due
  } casos[] = {
      {500, 500 * 240, 10'000ms, 0, true, "Áudio: 500 quadros em 10s (96 kbps), faixa conectada"},
      {500, 500 * 240, 9'999ms, 0, true, nullptr},
      {3, 720, 12'000ms, 7, false,
       "Áudio: 3 quadros em 12s (0 kbps, 7 DESCARTADOS), faixa SEM ninguém ouvindo"},
      {1000, 500 * 240, 20'000ms, 0, false,
       "Áudio: 1000 quadros em 20s (48 kbps), faixa SEM ninguém ouvindo"},
  };
  for (const Caso& c : casos) {
    AudioStats s = AudioStats::padrao();
    EXPECT_EQ(s.packets, 0u);
    s.packets = c.pacotes;
    s.bytes = c.bytes;
    audio::DROPPED.store(c.descartados);
    const auto agora = s.since + c.passado;
    auto r = s.report_if_due(c.ouvindo, agora);
    if (!c.texto) {
      EXPECT_FALSE(r) << *r;
      EXPECT_EQ(s.packets, c.pacotes);
      EXPECT_EQ(audio::DROPPED.load(), c.descartados) << "not taken before the report is due";
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.texto);
    EXPECT_EQ(audio::DROPPED.load(), 0u);
    EXPECT_EQ(s.packets, 0u);
    EXPECT_EQ(s.bytes, 0u);
    EXPECT_EQ(s.since, agora);
  }
  audio::DROPPED.store(0);
}

// Without a sound server every request journals why and tells the phone, and the next request
// tries again.
TEST(LigarSom, AFailedStartIsJournalledAndToldToThePhoneEveryTime) {
  testkit::TempDir d("sem-pulse");
  testkit::Pulse::Scope s("unix:" + (d / "native").string());
  auto [tx, rx] = rt::channel<audio::Packet>(audio::CAPACIDADE_DO_CANAL);
  auto ganho = std::make_shared<audio::Gain>(1.0f);
  CapturaDeSom captura;
  (void)aviso::tomar();
  for (int vez = 0; vez < 2; ++vez) {
    testing::internal::CaptureStdout();
    ligar_som(captura, tx, ganho);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(captura);
    EXPECT_NE(out.find("Áudio indisponível: nenhum servidor de som respondeu (PulseAudio ou PipeWire): "),
              std::string::npos)
        << out;
    auto a = aviso::tomar();
    ASSERT_TRUE(a);
    EXPECT_EQ(
        a->rfind("Sem o som do computador: nenhum servidor de som respondeu (PulseAudio ou PipeWire): ", 0),
        0u)
        << *a;
    EXPECT_EQ(a->back(), '.');
  }
}

// The `audio` message: the gain always; one capture however often it is enabled; "Áudio:
// desligado" only when one ran.
TEST(Som, TheAudioMessageSetsTheGainAndStartsOrStopsOneCapture) {
  testkit::Pulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  testkit::Pulse::Scope s(pulse);
  boost::asio::io_context ctx;
  struct Passo {
    bool enabled;
    float gain;
    bool ligado;
    float ganho;
    const char* linha;  // expected in the output, once
    const char* nunca;  // never in the output
  } passos[] = {
      {false, 3.0f, false, 3.0f, nullptr, "Áudio: desligado"},
      {true, 2.0f, true, 2.0f, "Áudio: ligado", nullptr},
      {true, 50.0f, true, 32.0f, nullptr, "Áudio: ligado"},
      {false, -1.0f, false, 0.0f, "Áudio: desligado", nullptr},
      {false, 1.0f, false, 1.0f, nullptr, "Áudio: desligado"},
  };
  Som som(ctx.get_executor(), std::make_shared<webrtc::SaidaDeSom>());
  for (const Passo& p : passos) {
    testing::internal::CaptureStdout();
    som.mensagem(protocol::msg::Audio{p.enabled, p.gain});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(som.ligado(), p.ligado) << p.enabled << " " << p.gain;
    EXPECT_EQ(som.ganho()->get(), p.ganho);
    if (p.linha) EXPECT_EQ(vezes(out, p.linha), 1u) << out;
    if (p.nunca) EXPECT_EQ(vezes(out, p.nunca), 0u) << out;
  }
}

// The sender task takes every packet (with nobody listening they are only counted) and ends once
// the channel is closed and empty.
TEST(Som, TheSenderTaskDrainsTheChannelAndEndsWithIt) {
  boost::asio::io_context ctx;
  auto [tx, rx] = rt::channel<audio::Packet>(audio::CAPACIDADE_DO_CANAL);
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(tx.try_send(audio::Packet{std::vector<std::uint8_t>(240, 1)}).ok());
  auto tarefa =
      rt::spawn(ctx.get_executor(), remetente_de_som(std::move(rx), std::make_shared<webrtc::SaidaDeSom>()));
  ctx.run_for(200ms);
  EXPECT_FALSE(tarefa.finished());
  EXPECT_TRUE(tx.try_send(audio::Packet{std::vector<std::uint8_t>(240, 1)}).ok()) << "room again";
  tx.reset();
  ctx.run_for(200ms);
  EXPECT_TRUE(tarefa.finished());
}

// Through a whole connection: without a sound server an enabling message costs the sound only;
// the phone gets the notice and the connection goes on.
TEST(Som, WithoutASoundServerTheConnectionGoesOnAndThePhoneIsTold) {
  testkit::TempDir d("sem-pulse");
  testkit::Pulse::Scope s("unix:" + (d / "native").string());
  testkit::TestBackend backend;
  teste_cliente::Agente agente;
  TemposDaConexao t;
  t.batimento = 300ms;
  t.sinais_da_janela = 50ms;
  testing::internal::CaptureStdout();
  (void)aviso::tomar();
  agente.conectar(backend.url(), t, false);
  ASSERT_TRUE(backend.next_text(3s));
  ASSERT_TRUE(backend.send_text(R"({"type":"audio","enabled":true,"gain":1.5})"));
  std::optional<std::string> aviso;
  int batidas = 0;
  const auto ate = Relogio::now() + 3s;
  while (Relogio::now() < ate && (!aviso || batidas < 2)) {
    auto e = backend.next_text(500ms);
    if (!e) continue;
    if (e->find("\"aviso_da_tela\"") != std::string::npos) aviso = *e;
    if (e->find("\"heartbeat\"") != std::string::npos && aviso) ++batidas;
  }
  ASSERT_TRUE(aviso);
  EXPECT_NE(aviso->find("Sem o som do computador: nenhum servidor de som respondeu"), std::string::npos)
      << *aviso;
  EXPECT_EQ(batidas, 2) << "the connection beats on";
  EXPECT_FALSE(agente.terminou(0ms));
  backend.close(1000, "");
  ASSERT_TRUE(agente.terminou(3s));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Áudio indisponível: nenhum servidor de som respondeu"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvonic::client
