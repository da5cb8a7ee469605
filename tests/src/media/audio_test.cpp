#include "src/media/audio.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/media/audio_imp.hpp"
#include "src/media/opus_puro.hpp"

namespace tarvonic::audio {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

std::vector<float> seno(std::size_t quadros, std::size_t canais, double taxa, double hz, float amplitude,
                        std::size_t inicio = 0) {
  std::vector<float> v;
  v.reserve(quadros * canais);
  for (std::size_t i = 0; i < quadros; ++i) {
    const auto x =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i + inicio) / taxa));
    for (std::size_t c = 0; c < canais; ++c) v.push_back(x);
  }
  return v;
}

std::vector<Packet> recebidos(rt::Receiver<Packet>& rx) {
  std::vector<Packet> r;
  while (auto p = rx.try_recv()) r.push_back(std::move(*p));
  return r;
}

// The packets decoded back to interleaved stereo floats.
std::vector<float> decodificar(const std::vector<Packet>& pacotes) {
  int erro = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &erro);
  EXPECT_EQ(erro, OPUS_OK);
  std::vector<float> tudo;
  std::vector<float> pcm(960 * 2);
  for (const Packet& p : pacotes) {
    const int n =
        opus_decode_float(d, p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), 960, 0);
    EXPECT_EQ(n, 960);
    if (n > 0) tudo.insert(tudo.end(), pcm.begin(), pcm.begin() + 2 * n);
  }
  opus_decoder_destroy(d);
  return tudo;
}

float pico(const std::vector<float>& v, std::size_t desde = 0) {
  float m = 0;
  for (std::size_t i = desde; i < v.size(); ++i) m = std::max(m, std::abs(v[i]));
  return m;
}

TEST(Gain, StoresFiniteValuesClampedAndOneForTheRest) {
  struct Caso {
    float dado;
    float guardado;
  } casos[] = {{-3, 0}, {50, 32}, {NaN, 1}, {INF, 1}, {-INF, 1}, {0, 0}, {32, 32}, {0.25f, 0.25f}};
  for (const Caso& c : casos) {
    EXPECT_EQ(Gain(c.dado).get(), c.guardado) << c.dado;
    Gain g(7);
    g.set(c.dado);
    EXPECT_EQ(g.get(), c.guardado) << c.dado;
  }
}

TEST(Intercalar, TakesTheShortestPlane) {
  std::vector<float> a(480), b(479);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = float(i);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = -float(i);
  std::vector<float> out{9, 9, 9};
  const std::vector<std::span<const float>> planos{a, b};
  intercalar(planos, out);
  ASSERT_EQ(out.size(), 2u * 479);
  EXPECT_EQ(out[2 * 478], 478.0f);
  EXPECT_EQ(out[2 * 478 + 1], -478.0f);
  intercalar({}, out);
  EXPECT_TRUE(out.empty());
}

// 480-frame pushes at 48 kHz: the last frame of each push waits for the next one, so the first
// block is whole only at the third push, and from then on one comes at every second push.
TEST(Shaper, AtTheOutputRateBlocksComeAtTheThirdPushThenEverySecond) {
  Shaper s(2, 1.0);
  std::vector<float> blocos;
  std::vector<std::size_t> depois;
  std::vector<float> entrada;
  for (int chamada = 0; chamada < 7; ++chamada) {
    std::vector<float> v(480 * 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(entrada.size() + i);
    entrada.insert(entrada.end(), v.begin(), v.end());
    s.push(v, blocos);
    depois.push_back(blocos.size() / 1920);
  }
  EXPECT_EQ(depois, (std::vector<std::size_t>{0, 0, 1, 1, 2, 2, 3}));
  // Copied unchanged, across the pushes' seams.
  ASSERT_EQ(blocos.size(), 3u * 1920);
  for (std::size_t i = 0; i < blocos.size(); ++i) ASSERT_EQ(blocos[i], entrada[i]) << i;
}

TEST(Shaper, MonoGoesToBothSidesAndExtraChannelsAreIgnored) {
  struct Caso {
    std::size_t canais;
  } casos[] = {{1}, {0}, {3}};
  for (const Caso& c : casos) {
    const std::size_t por_quadro = std::max<std::size_t>(c.canais, 1);
    std::vector<float> v;
    for (std::size_t i = 0; i < 1000; ++i) {
      v.push_back(float(i) / 1000);  // left (or the only channel)
      for (std::size_t k = 1; k < por_quadro; ++k) v.push_back(k == 1 ? -float(i) / 1000 : 5.0f);
    }
    Shaper s(c.canais, 1.0);
    std::vector<float> blocos;
    s.push(v, blocos);
    ASSERT_EQ(blocos.size(), 1920u) << c.canais;
    for (std::size_t i = 0; i < 960; ++i) {
      ASSERT_EQ(blocos[2 * i], float(i) / 1000) << c.canais;
      ASSERT_EQ(blocos[2 * i + 1], por_quadro == 1 ? float(i) / 1000 : -float(i) / 1000) << c.canais;
    }
  }
}

// The input is one signal however it is cut into pushes: the same samples in pieces of any size
// give the same output as in one piece.
TEST(Shaper, ResamplesTheSameWhateverThePieces) {
  const auto sinal = seno(44100, 2, 44100, 1000, 0.5f);
  auto tudo_de_uma_vez = [&] {
    Shaper s(2, 44100 / 48000.0);
    std::vector<float> blocos;
    s.push(sinal, blocos);
    return blocos;
  }();
  // About 48,000 frames out: whole blocks plus what still waits.
  for (std::size_t pedaco : {1u, 7u, 441u, 4410u}) {
    Shaper s(2, 44100 / 48000.0);
    std::vector<float> blocos;
    for (std::size_t at = 0; at < sinal.size(); at += pedaco * 2) {
      const std::size_t n = std::min(pedaco * 2, sinal.size() - at);
      s.push(std::span<const float>(sinal).subspan(at, n), blocos);
    }
    const double quadros = double(blocos.size() + s.pendentes()) / 2;
    EXPECT_NEAR(quadros, 48000, 2) << pedaco;
    ASSERT_EQ(blocos.size(), tudo_de_uma_vez.size()) << pedaco;
    for (std::size_t i = 0; i < blocos.size(); ++i)
      ASSERT_NEAR(blocos[i], tudo_de_uma_vez[i], 1e-6) << pedaco << " " << i;
  }
  // A 1 kHz tone stays a 1 kHz tone: the resampled frame k lies at k / 48000 s.
  for (std::size_t k = 0; k < 1000; ++k) {
    const double esperado = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(k) / 48000);
    ASSERT_NEAR(tudo_de_uma_vez[2 * k], esperado, 0.01) << k;
  }
}

TEST(Shaper, LessThanOneFrameChangesNothing) {
  Shaper s(2, 44100 / 48000.0);
  std::vector<float> blocos;
  s.push(std::vector<float>(700 * 2, 0.1f), blocos);
  const double antes = s.position();
  const std::size_t pendentes = s.pendentes();
  s.push(std::vector<float>{0.9f}, blocos);
  s.push({}, blocos);
  EXPECT_EQ(s.position(), antes);
  EXPECT_EQ(s.pendentes(), pendentes);
}

struct Cadeia {
  std::shared_ptr<Gain> ganho = std::make_shared<Gain>(1.0f);
  std::pair<rt::Sender<Packet>, rt::Receiver<Packet>> canal = rt::channel<Packet>(CAPACIDADE_DO_CANAL);

  Processador novo(std::uint32_t taxa = 48000, std::size_t canais = 2) {
    auto p = Processador::novo(taxa, canais, canal.first, ganho);
    EXPECT_TRUE(p.ok()) << p.error();
    return std::move(p).value();
  }
};

TEST(Processador, PacketsOf20msFromTheThirdPushOfTenMilliseconds) {
  Cadeia c;
  auto p = c.novo();
  std::vector<std::size_t> por_chamada;
  for (int chamada = 0; chamada < 6; ++chamada) {
    p.empurrar(seno(480, 2, 48000, 440, 0.3f, 480 * chamada));
    por_chamada.push_back(recebidos(c.canal.second).size());
  }
  EXPECT_EQ(por_chamada, (std::vector<std::size_t>{0, 0, 1, 0, 1, 0}));
}

TEST(Processador, Resamples44kMonoToTheSameTone) {
  Cadeia c;
  auto p = c.novo(44100, 1);
  std::vector<Packet> pacotes;
  for (int chamada = 0; chamada < 100; ++chamada) {
    p.empurrar(seno(441, 1, 44100, 1000, 0.5f, 441 * chamada));
    for (auto& x : recebidos(c.canal.second)) pacotes.push_back(std::move(x));
  }
  EXPECT_NEAR(double(pacotes.size()), 50, 1);
  const auto pcm = decodificar(pacotes);
  // Both sides carry the tone at its level, once the decoder has settled.
  EXPECT_NEAR(pico(pcm, 48000), 0.5f, 0.1f);
}

// Digital silence is sent without encoding once the encoder's packets for it repeat: what the phone
// hears must still be what encoding every block gives, through a sound that starts again after the
// silence at any phase of the cycle.
TEST(Processador, SilenceSentWithoutEncodingSoundsAsEncodingEveryBlock) {
  // Silences shorter than a cycle's proof, and long ones ending at every phase of a short cycle.
  for (std::size_t silencio : {20u, 300u, 301u, 302u, 303u}) {
    std::vector<float> entrada = seno(960 * 25, 2, 48000, 440, 0.3f);
    entrada.resize(entrada.size() + 960 * 2 * silencio, 0.0f);
    const std::vector<float> volta = seno(960 * 25, 2, 48000, 660, 0.2f);
    entrada.insert(entrada.end(), volta.begin(), volta.end());
    entrada.resize(entrada.size() + 960 * 2 * 60, 0.0f);

    Cadeia c;
    auto p = c.novo();
    std::vector<Packet> enviados;
    for (std::size_t at = 0; at < entrada.size(); at += 960 * 2) {
      p.empurrar(std::span<const float>(entrada).subspan(at, 960 * 2));
      for (auto& x : recebidos(c.canal.second)) enviados.push_back(std::move(x));
    }

    auto referencia = opus_puro::Codificador::novo();
    ASSERT_TRUE(referencia.ok()) << referencia.error();
    std::vector<std::uint8_t> buffer(4000);
    ASSERT_EQ(enviados.size(), entrada.size() / 1920 - 1) << "the last block's last frame still waits";
    std::vector<Packet> todos;
    for (std::size_t k = 0; k < enviados.size(); ++k) {
      const int n = referencia->codificar(std::span<const float>(entrada).subspan(k * 1920, 1920), buffer);
      ASSERT_GT(n, 0);
      todos.push_back(Packet{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
    // Here the encoder's cycle is not quite its whole state: a packet of the silence after the
    // sound may differ by a bit that decodes to far below hearing.
    const auto ouvido = decodificar(enviados), esperado = decodificar(todos);
    ASSERT_EQ(ouvido.size(), esperado.size());
    float diferenca = 0;
    for (std::size_t i = 0; i < ouvido.size(); ++i) diferenca = std::max(diferenca, std::abs(ouvido[i] - esperado[i]));
    EXPECT_LE(diferenca, 1e-3f) << silencio << " silent blocks";
  }
}

// Gain: anything but exactly 1.0 scales and clamps to -1..1, with one warning per processor
// however often it clips; 1.0 skips the pass, so values past full scale do not warn.
TEST(Processador, GainScalesClampsAndWarnsOnce) {
  struct Caso {
    float amplitude;
    float ganho;
    float pico_min, pico_max;
    int avisos;
  } casos[] = {
      {0.6f, 2.0f, 0.9f, 1.1f, 1},    // clipped to full scale
      {1.5f, 1.0f, 0.9f, 1.65f, 0},   // untouched (libopus itself stops at full scale)
      {0.6f, 0.5f, 0.25f, 0.35f, 0},  // quieter
      {0.6f, 0.0f, 0.0f, 0.01f, 0},   // silent
  };
  const std::string aviso =
      "Áudio: o ganho está alto demais para o volume do computador e o som está sendo cortado.";
  for (const Caso& k : casos) {
    Cadeia c;
    c.ganho->set(k.ganho);
    auto p = c.novo();
    testing::internal::CaptureStderr();
    std::vector<Packet> pacotes;
    for (int chamada = 0; chamada < 100; ++chamada) {
      p.empurrar(seno(480, 2, 48000, 1000, k.amplitude, 480 * chamada));
      for (auto& x : recebidos(c.canal.second)) pacotes.push_back(std::move(x));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    int vezes = 0;
    for (auto at = err.find(aviso); at != std::string::npos; at = err.find(aviso, at + 1)) ++vezes;
    EXPECT_EQ(vezes, k.avisos) << k.ganho << "\n" << err;
    const float pk = pico(decodificar(pacotes), 48000);
    EXPECT_GE(pk, k.pico_min) << k.amplitude << " × " << k.ganho;
    EXPECT_LE(pk, k.pico_max) << k.amplitude << " × " << k.ganho;
  }
}

TEST(Processador, AFullChannelCostsThePacketNotTheEncoding) {
  Cadeia c;
  auto p = c.novo();
  DROPPED.store(0);
  // 40 packets' worth into a channel of 32 that nobody empties.
  for (int chamada = 0; chamada < 40; ++chamada) p.empurrar(seno(960, 2, 48000, 440, 0.3f, 960 * chamada));
  EXPECT_EQ(c.canal.second.size(), 32u);
  const std::uint64_t cheios = DROPPED.exchange(0);
  EXPECT_EQ(cheios, 39u - 32u);  // the 40th block's last frame still waits
  // Room again: the encoder went on all along.
  recebidos(c.canal.second);
  p.empurrar(seno(960, 2, 48000, 440, 0.3f, 960 * 40));
  EXPECT_EQ(c.canal.second.size(), 1u);
  // A closed channel counts the same way.
  c.canal.second.reset();
  p.empurrar(seno(960, 2, 48000, 440, 0.3f, 960 * 41));
  EXPECT_EQ(DROPPED.exchange(0), 1u);
}

// A rate of 0 would never move the resampler forward, and one of a few hertz would turn each
// block into millions of frames; both are refused, real rates are not.
TEST(Processador, RefusesRatesTheResamplerCannotTake) {
  Cadeia c;
  struct Caso {
    std::uint32_t taxa;
    const char* erro;
  } recusadas[] = {{0, "taxa de amostragem inválida (0 Hz)"},
                   {1, "taxa de amostragem inválida (1 Hz)"},
                   {999, "taxa de amostragem inválida (999 Hz)"}};
  for (const Caso& k : recusadas) {
    auto p = Processador::novo(k.taxa, 2, c.canal.first, c.ganho);
    ASSERT_FALSE(p.ok()) << k.taxa;
    EXPECT_EQ(p.error(), k.erro);
  }
  for (std::uint32_t taxa : {1000u, 8000u, 192000u, 4294967295u}) {
    auto p = Processador::novo(taxa, 2, c.canal.first, c.ganho);
    ASSERT_TRUE(p.ok()) << taxa;
    p->empurrar(seno(480, 2, 48000, 440, 0.3f));
  }
}

TEST(TaxaInteira, RoundsAndSaturates) {
  struct Caso {
    double taxa;
    std::uint32_t inteira;
  } casos[] = {{44100.4, 44100}, {44100.5, 44101}, {48000, 48000},      {0.4, 0},
               {-5, 0},          {double(NaN), 0}, {1e12, 4294967295u}, {double(INF), 4294967295u}};
  for (const Caso& c : casos) EXPECT_EQ(imp::taxa_inteira(c.taxa), c.inteira) << c.taxa;
}

// ---------------------------------------------------------------------------------------------
// The output object, with blocks as a sound server would deliver them.

struct Saida {
  Cadeia cadeia;
  imp::SaidaDeSom saida{cadeia.canal.first, cadeia.ganho};

  // The journal lines the block produced, and the packets it put on the channel.
  std::pair<std::string, std::size_t> bloco(imp::Tipo tipo, const imp::Bloco& b) {
    testing::internal::CaptureStdout();
    saida.chegou(tipo, b);
    std::string out = testing::internal::GetCapturedStdout();
    return {out, recebidos(cadeia.canal.second).size()};
  }
};

imp::Bloco intercalado(double taxa, std::uint32_t canais, const std::vector<float>& v,
                       std::uint32_t flags = 0x9, std::uint32_t bits = 32) {
  imp::Bloco b;
  b.descricao = imp::Descricao{taxa, flags, canais, bits};
  b.buffers.emplace_back(v.data(), v.size());
  return b;
}

TEST(SaidaDeSom, ScreenOutputIsIgnoredSilently) {
  Saida s;
  const auto v = seno(4800, 2, 48000, 440, 0.3f);
  auto [diario, pacotes] = s.bloco(imp::Tipo::tela, intercalado(48000, 2, v));
  EXPECT_EQ(diario, "");
  EXPECT_EQ(pacotes, 0u);
}

TEST(SaidaDeSom, AnUnexpectedFormatIsJournalledOncePerStream) {
  Saida s;
  const auto v = seno(4800, 2, 48000, 440, 0.3f);
  auto [d1, p1] = s.bloco(imp::Tipo::audio, intercalado(48000, 2, v, 0xc, 16));
  EXPECT_NE(d1.find("Som do computador: formato inesperado (flags 0xc, 16 bits); som descartado"), std::string::npos)
      << d1;
  EXPECT_EQ(p1, 0u);
  auto [d2, p2] = s.bloco(imp::Tipo::audio, intercalado(48000, 2, v, 0x0, 24));
  EXPECT_EQ(d2, "");
  imp::Bloco ilegivel = intercalado(48000, 2, v);
  ilegivel.status = -12;
  auto [d3, p3] = s.bloco(imp::Tipo::audio, ilegivel);
  EXPECT_EQ(d3, "");
  // Float blocks still go through.
  auto [d4, p4] = s.bloco(imp::Tipo::audio, intercalado(48000, 2, v));
  EXPECT_NE(d4.find("Som do computador: primeiro bloco, 48000 Hz, 2 canal(is)"), std::string::npos) << d4;
  EXPECT_EQ(p4, 4u);
}

TEST(SaidaDeSom, TheFirstGoodBlockFixesRateAndChannels) {
  struct Caso {
    const char* nome;
    double taxa;
    std::uint32_t canais_descritos;
    std::uint32_t flags;
    std::size_t planos;  // 0: interleaved
    const char* linha;
  } casos[] = {
      {"44.1 kHz mono", 44100.0, 1, 0x9, 0, "Som do computador: primeiro bloco, 44100 Hz, 1 canal(is)"},
      {"0 channels per frame", 48000.0, 0, 0x9, 0, "Som do computador: primeiro bloco, 48000 Hz, 1 canal(is)"},
      {"planar stereo", 47999.6, 2, 0x29, 2, "Som do computador: primeiro bloco, 48000 Hz, 2 canal(is)"},
      {"planar, a plane without data", 48000.0, 2, 0x29, 3,
       "Som do computador: primeiro bloco, 48000 Hz, 2 canal(is)"},
  };
  for (const Caso& c : casos) {
    Saida s;
    const auto mono = seno(4410, 1, c.taxa, 1000, 0.5f);
    imp::Bloco b;
    b.descricao = imp::Descricao{c.taxa, c.flags, c.canais_descritos, 32};
    if (c.planos == 0) {
      b.buffers.emplace_back(mono.data(), mono.size());
    } else {
      b.buffers.emplace_back(mono.data(), mono.size());
      if (c.planos == 3) b.buffers.emplace_back();  // skipped
      b.buffers.emplace_back(mono.data(), mono.size() - 1);
    }
    auto [diario, pacotes] = s.bloco(imp::Tipo::audio, b);
    EXPECT_NE(diario.find(c.linha), std::string::npos) << c.nome << ": " << diario;
    EXPECT_GE(pacotes, 4u) << c.nome;
    // Later blocks are taken with the first block's rate and channels, without a new line.
    auto [depois, mais] = s.bloco(imp::Tipo::audio, b);
    EXPECT_EQ(depois, "") << c.nome;
    EXPECT_GE(mais, 4u) << c.nome;
  }
}

// A description with no usable rate: both lines at every block, nothing loops, nothing is sent.
TEST(SaidaDeSom, ABlockWithoutARateIsRefusedAtEveryBlock) {
  for (double taxa : {0.0, 0.2, double(NaN)}) {
    Saida s;
    const auto v = seno(480, 2, 48000, 440, 0.3f);
    for (int vez = 0; vez < 2; ++vez) {
      auto [diario, pacotes] = s.bloco(imp::Tipo::audio, intercalado(taxa, 2, v));
      EXPECT_NE(diario.find("Som do computador: primeiro bloco, 0 Hz, 2 canal(is)"), std::string::npos) << diario;
      EXPECT_NE(diario.find("Som do computador: taxa de amostragem inválida (0 Hz)"), std::string::npos) << diario;
      EXPECT_EQ(pacotes, 0u);
    }
  }
}

}  // namespace
}  // namespace tarvonic::audio
