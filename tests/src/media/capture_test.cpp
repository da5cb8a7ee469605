// The capture's pure parts: conversions, the scaler, the choice and order of displays, the pump's
// timing.
#include "src/media/capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace tarvonic::capture;
using tarvonic::capture::Bytes;

RawFrame uniforme(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  RawFrame f{Bytes(std::size_t{w} * h * 4), w, h};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    for (int c = 0; c < 4; ++c) f.pixels[4 * i + c] = px[c];
  return f;
}

TEST(Conversoes, RgbaParaRgbIgnoraGrupoIncompleto) {
  const Bytes rgba{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(rgba_to_rgb(rgba), (Bytes{1, 2, 3, 5, 6, 7}));
}

TEST(Conversoes, BgraParaRgbaComLinhasAcolchoadas) {
  // 2×2 BGRA with 12 bytes per row (4 of padding, filled with 0xEE); the last row is cut short.
  const Bytes bgra{10, 20, 30, 0, 11, 21, 31, 7, 0xEE, 0xEE, 0xEE, 0xEE,
                   40, 50, 60, 0, 41, 51, 61, 0, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(bgra_para_rgba(bgra, 2, 2, 12), (Bytes{30, 20, 10, 255, 31, 21, 11, 255, 60, 50, 40, 255, 61, 51, 41, 255}));

  const Bytes curto(12 + 4, 9);  // the second row is not all there: it stays 0
  EXPECT_EQ(bgra_para_rgba(curto, 2, 2, 12), (Bytes{9, 9, 9, 255, 9, 9, 9, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bgra_para_rgba(bgra, 2, 2, 7), Bytes(16, 0));  // fewer bytes per row than the width needs

  // Into a buffer an earlier frame left behind: nothing of the old picture survives, whatever its size.
  for (const std::size_t antes : {std::size_t{0}, std::size_t{16}, std::size_t{40}}) {
    Bytes usado(antes, 0xAB);
    bgra_para_rgba(curto, 2, 2, 12, usado);
    EXPECT_EQ(usado, (Bytes{9, 9, 9, 255, 9, 9, 9, 255, 0, 0, 0, 0, 0, 0, 0, 0})) << antes;
    bgra_para_rgba(bgra, 2, 2, 7, usado);
    EXPECT_EQ(usado, Bytes(16, 0)) << antes;

    // The same rows to RGB.
    usado.assign(antes, 0xAB);
    bgra_para_rgb(bgra, 2, 2, 12, usado);
    EXPECT_EQ(usado, (Bytes{30, 20, 10, 31, 21, 11, 60, 50, 40, 61, 51, 41})) << antes;
    bgra_para_rgb(curto, 2, 2, 12, usado);
    EXPECT_EQ(usado, (Bytes{9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0})) << antes;
    bgra_para_rgb(bgra, 2, 2, 7, usado);
    EXPECT_EQ(usado, Bytes(12, 0)) << antes;
  }
}

TEST(Scaler, TamanhosDeSaida) {
  struct Caso {
    std::uint32_t w, h, max, ew, eh;
  };
  const Caso casos[] = {
      {2880, 1800, 1280, 1280, 800},  // reduced to the width limit
      {1366, 768, 1280, 1280, 718},   // 719 made even
      {1281, 721, 0, 1280, 720},      // odd sides made even: resampled by one pixel
      {1, 1, 0, 2, 2},                // sides below 2 become 2
      {1280, 800, 0, 1280, 800},      // no limit: only converted
      {1280, 800, 1920, 1280, 800},   // limit above the width: only converted
      {4000, 2, 1000, 1000, 2},       // height 0 after the reduction becomes 2
  };
  Scaler s;
  for (const auto& c : casos) {
    EXPECT_EQ(scaled_size(c.w, c.h, c.max), std::pair(c.ew, c.eh)) << c.w << "x" << c.h;
    // RGBA as a portal's frames come, RGB as the X server's.
    RawFrame rgba = uniforme(c.w, c.h, {10, 200, 30, 255});
    RawFrame rgb{rgba_to_rgb(rgba.pixels), c.w, c.h, 3};
    for (const RawFrame* f : {&rgba, &rgb}) {
      auto r = s.scale(*f, c.max);
      ASSERT_TRUE(r) << c.w << "x" << c.h << ": " << r.error();
      EXPECT_EQ(r->width, c.ew) << c.w << "x" << c.h;
      EXPECT_EQ(r->height, c.eh) << c.w << "x" << c.h;
      ASSERT_EQ(r->rgb.size(), std::size_t{c.ew} * c.eh * 3);
      // A uniform picture stays uniform whatever the resampling.
      for (std::size_t i = 0; i < r->rgb.size(); i += 3) {
        ASSERT_EQ(r->rgb[i], 10);
        ASSERT_EQ(r->rgb[i + 1], 200);
        ASSERT_EQ(r->rgb[i + 2], 30);
      }
    }
  }
  // An RGB frame of the wrong length is refused like an RGBA one.
  EXPECT_FALSE(s.scale(RawFrame{Bytes(16), 2, 2, 3}, 0));
}

TEST(Scaler, ComprimentoErradoNaoEReduzido) {
  Scaler s;
  RawFrame f{Bytes(15), 2, 2};
  auto r = s.scale(f, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quadro com 15 bytes, esperado 16 para 2x2");
}

TEST(Scaler, CaixaComCorMultiplicadaPeloAlfa) {
  // 4×2 reduced to 2×2: each output pixel is the mean of two neighbours. A transparent red pixel
  // beside an opaque blue one must not tint the result red.
  RawFrame f{Bytes{255, 0, 0, 0,     0, 0, 255, 255, 100, 100, 100, 255, 200, 50, 0, 255,
                   255, 0, 0, 0,     0, 0, 255, 255, 100, 100, 100, 255, 200, 50, 0, 255},
             4, 2};
  Scaler s;
  auto r = s.scale(f, 2);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->width, 2u);
  ASSERT_EQ(r->height, 2u);
  EXPECT_EQ(r->rgb, (Bytes{0, 0, 255, 150, 75, 50, 0, 0, 255, 150, 75, 50}));

  // 3840×2 of stripes reduced by 3 in width: the mean of three pixels, not a sample of one.
  RawFrame listras{Bytes(3840 * 2 * 4), 3840, 2};
  for (std::size_t i = 0; i < 3840 * 2; ++i) {
    const std::uint8_t v = (i % 3 == 0) ? 255 : 0;
    listras.pixels[4 * i] = listras.pixels[4 * i + 1] = listras.pixels[4 * i + 2] = v;
    listras.pixels[4 * i + 3] = 255;
  }
  r = s.scale(listras, 1280);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->width, 1280u);
  for (std::size_t i = 0; i < r->rgb.size(); ++i) ASSERT_EQ(r->rgb[i], 85) << i;
}

DescricaoDoMonitor tela(std::uint32_t id, bool principal, std::string nome = {}) {
  DescricaoDoMonitor t;
  t.id = id;
  t.principal = principal;
  t.nome = std::move(nome);
  t.largura = 100 + id;
  t.altura = 50 + id;
  return t;
}

TEST(Monitores, PrincipalPrimeiroDepoisPorId) {
  auto m = monitors_of({tela(7, false, "DP-1"), tela(3, false, "HDMI-1"), tela(5, true)});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].id, 5u);
  EXPECT_EQ(m[0].name, "Monitor 5");  // no name known
  EXPECT_TRUE(m[0].primary);
  EXPECT_EQ(m[1].id, 3u);
  EXPECT_EQ(m[1].name, "HDMI-1");
  EXPECT_EQ(m[1].width, 103u);
  EXPECT_EQ(m[1].height, 53u);
  EXPECT_EQ(m[2].id, 7u);
}

TEST(Monitores, Escolha) {
  const std::vector<DescricaoDoMonitor> telas{tela(7, false), tela(3, true), tela(5, false)};
  std::string aviso;
  EXPECT_EQ(pick_from(telas, 5u, &aviso)->id, 5u);
  EXPECT_EQ(aviso, "");
  EXPECT_EQ(pick_from(telas, std::nullopt, &aviso)->id, 3u);
  EXPECT_EQ(aviso, "");
  EXPECT_EQ(pick_from(telas, 9u, &aviso)->id, 3u);
  EXPECT_EQ(aviso, "Monitor 9 não está mais ligado; usando o principal");
  EXPECT_EQ(pick_from({tela(7, false), tela(5, false)}, std::nullopt)->id, 7u);  // none primary: the first
  auto vazio = pick_from({}, 1u);
  ASSERT_FALSE(vazio);
  EXPECT_EQ(vazio.error(), "nenhum monitor encontrado");
}

TEST(Bomba, RitmoPorTaxaDeQuadros) {
  using namespace std::chrono;
  struct Caso {
    std::uint32_t fps, usado;
    microseconds intervalo;
    nanoseconds ritmo;
    microseconds espera;
  };
  const Caso casos[] = {
      {0, 1, 1s, 750ms, 20s},
      {1, 1, 1s, 750ms, 20s},
      {30, 30, 33'333us, 24'999'750ns, 666'660us},
      {60, 60, 16'666us, 12'499'500ns, 500ms},
      {100, 60, 16'666us, 12'499'500ns, 500ms},
  };
  for (const auto& c : casos) {
    const auto t = pump_timing(c.fps);
    EXPECT_EQ(t.fps, c.usado) << c.fps;
    EXPECT_EQ(t.interval, c.intervalo) << c.fps;
    EXPECT_EQ(t.pace, c.ritmo) << c.fps;
    EXPECT_EQ(t.frame_wait, c.espera) << c.fps;
  }
}

}  // namespace

namespace {

// An exact halving (a HiDPI screen under a width limit of half its width) is the mean of each
// 2×2 block: rows first, then columns, each mean rounded half up.
TEST(Scaler, MetadeExataEAMediaDeCadaBloco) {
  const std::uint32_t w = 2560, h = 1600;
  RawFrame f{Bytes(std::size_t{w} * h * 4), w, h};
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < f.pixels.size(); ++i) {
    x = x * 1103515245 + 12345;
    f.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(x >> 16);
  }
  Scaler s;
  auto r = s.scale(f, w / 2);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->width, w / 2);
  ASSERT_EQ(r->height, h / 2);
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      for (int k = 0; k < 3; ++k) {
        auto p = [&](std::uint32_t yy, std::uint32_t xx) { return int{f.pixels[(std::size_t{yy} * w + xx) * 4 + k]}; };
        const int esquerda = (p(2 * y, 2 * c) + p(2 * y + 1, 2 * c) + 1) / 2;
        const int direita = (p(2 * y, 2 * c + 1) + p(2 * y + 1, 2 * c + 1) + 1) / 2;
        ASSERT_EQ(r->rgb[(std::size_t{y} * (w / 2) + c) * 3 + k], (esquerda + direita + 1) / 2) << c << "," << y;
      }
    }
  }
}

}  // namespace
