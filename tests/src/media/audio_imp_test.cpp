#include "src/media/audio_imp.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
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

std::size_t vezes(const std::string& em, const std::string& o_que) {
  std::size_t n = 0;
  for (auto at = em.find(o_que); at != std::string::npos; at = em.find(o_que, at + 1)) ++n;
  return n;
}

// Takes the packets as they come for up to `limite`: the arrival of the first one whose decoded
// sound is loud (RMS over 0.05; the tone plays at 0.35), with the next `depois` packets.
struct Escuta {
  std::optional<Relogio::time_point> som;
  std::vector<Packet> seguintes;
};
Escuta escutar(rt::Receiver<Packet>& rx, Relogio::duration limite, std::size_t depois = 25) {
  int erro = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &erro);
  EXPECT_EQ(erro, OPUS_OK);
  std::vector<float> pcm(960 * 2);
  Escuta e;
  const auto ate = Relogio::now() + limite;
  while (Relogio::now() < ate && !(e.som && e.seguintes.size() >= depois)) {
    auto p = rx.recv_for(std::stop_token{}, 50ms);
    if (!p.item) continue;
    if (e.som) {
      e.seguintes.push_back(std::move(*p.item));
      continue;
    }
    const int n = opus_decode_float(d, p.item->data.data(), static_cast<opus_int32>(p.item->data.size()),
                                    pcm.data(), 960, 0);
    double soma = 0;
    for (int i = 0; i < 2 * n; ++i) soma += double(pcm[i]) * pcm[i];
    if (n > 0 && std::sqrt(soma / (2 * n)) > 0.05) e.som = Relogio::now();
  }
  opus_decoder_destroy(d);
  return e;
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

TEST(CapturaDeSom, DroppingTheCaptureStopsItPromptlyAlsoWhileItWaitsToTryAgain) {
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

// The sound server restarts while a tone plays: the end is journalled, the capture tries again
// with a growing wait (failed tries journalled once per reason, not once each) and the tone
// comes back soon after the server does, without a new start.
TEST(CapturaDeSom, AfterTheSoundServerRestartsTheToneComesBack) {
  testkit::Pulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  testkit::Pulse::Scope s(pulse);
  auto [tx, rx] = rt::channel<Packet>(CAPACIDADE_DO_CANAL);
  testing::internal::CaptureStdout();
  auto captura = start(std::move(tx), std::make_shared<Gain>(1.0f),
                       PrazosDoSom{.primeira_retomada = 50ms, .maior_retomada = 200ms});
  ASSERT_TRUE(captura.ok()) << captura.error();
  // A tone whenever a server answers.
  std::jthread tocador([&](std::stop_token fim) {
    while (!fim.stop_requested()) {
      if (pulse.run("sox -q -n -t pulseaudio vsink synth 0.5 sine 1000 vol 0.5 2>/dev/null") != 0)
        std::this_thread::sleep_for(20ms);
    }
  });
  const Escuta antes = escutar(rx, 8s, 0);
  ASSERT_TRUE(antes.som) << "the tone before the restart";

  pulse.stop();
  std::this_thread::sleep_for(1s);  // several tries fail meanwhile
  while (rx.try_recv()) {
  }
  EXPECT_FALSE(rx.recv_for(std::stop_token{}, 300ms).item.has_value()) << "no sound without a server";
  ASSERT_TRUE(pulse.restart()) << pulse.error();
  const auto de_volta = Relogio::now();
  const Escuta depois = escutar(rx, 8s);
  tocador.request_stop();
  tocador.join();
  const auto inicio = Relogio::now();
  captura.value().reset();
  EXPECT_LT(Relogio::now() - inicio, 300ms);
  const std::string diario = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(depois.som) << "no sound within 8 s of the server's return\n" << diario;
  std::printf("som de volta %.0f ms depois do servidor\n",
              std::chrono::duration<double, std::milli>(*depois.som - de_volta).count());
  const auto pcm = esquerda(depois.seguintes);
  ASSERT_GT(pcm.size(), 10'000u);
  EXPECT_GT(goertzel(pcm, 1000, 48000), 100 * goertzel(pcm, 500, 48000)) << "the tone itself";

  EXPECT_EQ(vezes(diario, "Som do computador: a captura parou: "), 1u) << diario;
  const auto falhas = vezes(diario, " de retomar a captura falhou: nenhum servidor de som respondeu");
  EXPECT_GE(falhas, 1u) << diario;
  EXPECT_LE(falhas, 2u) << "a line per reason, not per try\n" << diario;
  const auto retomada = diario.find("Som do computador: captura retomada na tentativa ");
  ASSERT_NE(retomada, std::string::npos) << diario;
  EXPECT_GE(std::stoi(diario.substr(retomada + std::string("Som do computador: captura retomada na tentativa ").size())),
            4)
      << diario;
  EXPECT_EQ(vezes(diario, "Som do computador: primeiro bloco, 48000 Hz, 2 canal(is)"), 2u) << diario;
}

}  // namespace
}  // namespace tarvonic::audio::imp
