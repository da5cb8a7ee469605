#include "src/media/audio_imp.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tools/testkit/pulse.hpp"
#include "tools/testkit/temp_dir.hpp"

namespace tarvonic::audio::imp {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// Power of one frequency in a signal (Goertzel), per sample.
double goertzel(const std::vector<float>& x, double hz, double taxa) {
  const double w = 2 * std::numbers::pi * hz / taxa;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(x.size());
}

// The left channel of the packets, decoded.
std::vector<float> esquerda(const std::vector<Packet>& pacotes) {
  int erro = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &erro);
  EXPECT_EQ(erro, OPUS_OK);
  std::vector<float> r, pcm(960 * 2);
  for (const Packet& p : pacotes) {
    const int n =
        opus_decode_float(d, p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), 960, 0);
    EXPECT_EQ(n, 960);
    for (int i = 0; i < n; ++i) r.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(d);
  return r;
}

TEST(CapturaDeSom, ATonePlayedIntoTheDefaultSinkComesOutAsOpusPackets) {
  testkit::Pulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  testkit::Pulse::Scope s(pulse);
  auto [tx, rx] = rt::channel<Packet>(CAPACIDADE_DO_CANAL);
  auto ganho = std::make_shared<Gain>(1.0f);

  testing::internal::CaptureStdout();
  auto captura = start(std::move(tx), ganho);
  ASSERT_TRUE(captura.ok()) << captura.error();

  // A fresh null sink's monitor starts delivering after about 2 s; from then on the sound comes as
  // it plays, not in a burst that would fill the channel.
  ASSERT_TRUE(rx.recv_for(std::stop_token{}, 5s).item.has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(rx.size(), 15u) << "200 ms hold 10 packets";
  std::thread tom([&] { pulse.run("sox -q -n -t pulseaudio vsink synth 3 sine 1000 vol 0.5"); });
  // Leave out the player's start, then count for two seconds.
  const auto inicio = Relogio::now();
  while (Relogio::now() - inicio < 500ms) rx.recv_for(std::stop_token{}, 100ms);
  std::vector<Packet> pacotes;
  const auto contagem = Relogio::now();
  while (Relogio::now() - contagem < 2s) {
    auto p = rx.recv_for(std::stop_token{}, 100ms);
    if (p.item) pacotes.push_back(std::move(*p.item));
  }
  const double segundos = std::chrono::duration<double>(Relogio::now() - contagem).count();
  tom.join();
  captura.value().reset();
  const std::string diario = testing::internal::GetCapturedStdout();

  EXPECT_NE(diario.find("Som do computador: captura iniciada; esperando o primeiro bloco"), std::string::npos)
      << diario;
  EXPECT_NE(diario.find("Som do computador: primeiro bloco, 48000 Hz, 2 canal(is)"), std::string::npos) << diario;
  const double por_segundo = double(pacotes.size()) / segundos;
  EXPECT_NEAR(por_segundo, 50, 5);
  for (const Packet& p : pacotes) EXPECT_EQ(p.duration, 20ms);

  const auto pcm = esquerda(pacotes);
  ASSERT_GT(pcm.size(), 48000u);
  const double mil = goertzel(pcm, 1000, 48000);
  for (double outra : {500.0, 800.0, 1200.0, 2000.0, 3000.0})
    EXPECT_GT(mil, 100 * goertzel(pcm, outra, 48000)) << outra;
  EXPECT_GT(mil, 0.01);  // a real tone, not just a relative peak in the noise
}

TEST(CapturaDeSom, WithoutAServerTheStartFailsAtOnce) {
  testkit::TempDir d("sem-pulse");
  testkit::Pulse::Scope s("unix:" + (d / "native").string());
  auto [tx, rx] = rt::channel<Packet>(CAPACIDADE_DO_CANAL);
  const auto inicio = Relogio::now();
  auto captura = start(std::move(tx), std::make_shared<Gain>(1.0f));
  ASSERT_FALSE(captura.ok());
  EXPECT_EQ(captura.error().rfind("nenhum servidor de som respondeu (PulseAudio ou PipeWire): ", 0), 0u)
      << captura.error();
  EXPECT_LT(Relogio::now() - inicio, 2s);
  // The sender went with the owner thread.
  EXPECT_TRUE(rx.is_closed());
}

// A server that accepts the connection and never answers: the start gives up at its limit and
// leaves the owner thread to finish whenever it can.
TEST(CapturaDeSom, AServerThatNeverAnswersFailsAtTheStartLimit) {
  testkit::TempDir d("pulse-mudo");
  const std::string caminho = (d / "native").string();
  const int ouvinte = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", caminho.c_str());
  ASSERT_EQ(::bind(ouvinte, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ouvinte, 4), 0);
  testkit::Pulse::Scope s("unix:" + caminho);

  auto [tx, rx] = rt::channel<Packet>(CAPACIDADE_DO_CANAL);
  const auto inicio = Relogio::now();
  auto captura =
      start(std::move(tx), std::make_shared<Gain>(1.0f), PrazosDoSom{.resposta = 500ms, .parada = 200ms});
  const auto passado = Relogio::now() - inicio;
  ASSERT_FALSE(captura.ok());
  EXPECT_EQ(captura.error(), "o computador não respondeu ao pedido de som");
  EXPECT_GE(passado, 500ms);
  EXPECT_LT(passado, 2s);
  ::close(ouvinte);
}

TEST(CapturaDeSom, DroppingTheCaptureStopsItPromptlyAndAServerThatGoesIsOnlyJournalled) {
  testkit::Pulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  testkit::Pulse::Scope s(pulse);
  {
    // Before the first block: the monitor of a suspended sink delivers nothing, and an idle one may
    // hold its first block back for two seconds. A stop waits for neither.
    ASSERT_EQ(pulse.run("pactl suspend-sink vsink 1"), 0);
    auto [tx, rx] = rt::channel<Packet>(CAPACIDADE_DO_CANAL);
    auto captura = start(std::move(tx), std::make_shared<Gain>(1.0f));
    ASSERT_TRUE(captura.ok()) << captura.error();
    EXPECT_FALSE(rx.recv_for(std::stop_token{}, 300ms).item.has_value());
    const auto inicio = Relogio::now();
    captura.value().reset();
    EXPECT_LT(Relogio::now() - inicio, 300ms);
    ASSERT_EQ(pulse.run("pactl suspend-sink vsink 0"), 0);
  }
  {
    auto [tx, rx] = rt::channel<Packet>(CAPACIDADE_DO_CANAL);
    auto captura = start(std::move(tx), std::make_shared<Gain>(1.0f));
    ASSERT_TRUE(captura.ok()) << captura.error();
    ASSERT_TRUE(rx.recv_for(std::stop_token{}, 6s).item.has_value());
    const auto inicio = Relogio::now();
    captura.value().reset();
    EXPECT_LT(Relogio::now() - inicio, 300ms);
    // Its sender is gone with it: the channel ends after what it holds.
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(rx.is_closed());
  }
  auto [tx, rx] = rt::channel<Packet>(CAPACIDADE_DO_CANAL);
  testing::internal::CaptureStdout();
  auto captura = start(std::move(tx), std::make_shared<Gain>(1.0f));
  ASSERT_TRUE(captura.ok()) << captura.error();
  ASSERT_TRUE(rx.recv_for(std::stop_token{}, 6s).item.has_value());
  pulse.stop();
  std::this_thread::sleep_for(300ms);
  const auto inicio = Relogio::now();
  captura.value().reset();
  EXPECT_LT(Relogio::now() - inicio, 300ms);
  const std::string diario = testing::internal::GetCapturedStdout();
  EXPECT_NE(diario.find("Som do computador: a captura parou: "), std::string::npos) << diario;
}

}  // namespace
}  // namespace tarvonic::audio::imp
