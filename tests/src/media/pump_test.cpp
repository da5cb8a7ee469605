// The frame pump and the continuous capture on a real X server (Xvfb).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/media/capture.hpp"
#include "tools/testkit/xvfb.hpp"
#include "monitores_x.hpp"  // last: Xlib's macros

namespace {

using namespace tarvonic::capture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes from the pump until a frame arrives that `aceita`, or 5 s pass.
template <class F>
std::optional<CapturedFrame> esperar(FramePump& p, F aceita) {
  const auto ate = Clock::now() + 5s;
  while (Clock::now() < ate) {
    if (auto f = p.take(); f && aceita(*f)) return f;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool da_cor(const CapturedFrame& f, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // The corners: the pointer is never there in these tests.
  const std::size_t w = f.width, h = f.height;
  for (std::size_t i : {std::size_t{0}, w - 1, (h - 1) * w, h * w - 1})
    if (f.rgb[3 * i] != r || f.rgb[3 * i + 1] != g || f.rgb[3 * i + 2] != b) return false;
  return true;
}

TEST(BombaX, MonitoresQuadrosLarguraEParada) {
  testkit::Xvfb x({"-screen", "0", "2560x1600x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope display(x);
  tarvonic::teste::Servidor mon;
  const auto faixa = mon.monitor("FAIXA", 0, 0, 2560, 800, false, true);
  const auto esquerdo = mon.monitor("ESQUERDO", 0, 800, 1280, 800, true, false);
  const auto direito = mon.monitor("DIREITO", 1280, 800, 1280, 800, false, false);

  auto lista = monitors();
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0].id, esquerdo);
  EXPECT_EQ(lista[0].name, "ESQUERDO");
  EXPECT_TRUE(lista[0].primary);
  EXPECT_EQ(lista[0].width, 1280u);
  EXPECT_EQ(lista[0].height, 800u);
  EXPECT_EQ(lista[1].id, std::min(faixa, direito));
  EXPECT_EQ(lista[2].id, std::max(faixa, direito));

  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  std::atomic<int> avisos{0};  // frames the pump said it stored
  auto pump = FramePump::start(faixa, 1280, 30, [&avisos] { ++avisos; });
  ASSERT_TRUE(pump) << pump.error();
  auto f = esperar(**pump, [](const CapturedFrame& f) { return da_cor(f, 255, 0, 0); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280u);  // 2560 wide, capped at 1280
  EXPECT_EQ(f->height, 400u);

  // A still screen: no frame stored, the cost counters do not move.
  std::this_thread::sleep_for(300ms);
  (void)(*pump)->take();
  const auto total = (*pump)->cost().total.load(), quadros = (*pump)->cost().frames.load();
  EXPECT_GE(quadros, 1u);
  const int ditos = avisos.load();
  EXPECT_EQ(ditos, static_cast<int>(quadros)) << "every frame stored is said";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE((*pump)->take());
  EXPECT_EQ((*pump)->cost().frames.load(), quadros);
  EXPECT_EQ((*pump)->cost().total.load(), total);
  EXPECT_EQ(avisos.load(), ditos) << "nothing is said while the screen is still";

  // A new width limit applies to the next frame scaled.
  (*pump)->ajustar_largura(640);
  ASSERT_EQ(x.run("xsetroot -solid blue"), 0);
  f = esperar(**pump, [](const CapturedFrame& f) { return da_cor(f, 0, 0, 255); });
  ASSERT_TRUE(f);
  EXPECT_GT(avisos.load(), ditos);
  EXPECT_EQ(f->width, 640u);
  EXPECT_EQ(f->height, 200u);
}

TEST(BombaX, MonitorQueSumiuCapturaOPrincipal) {
  testkit::Xvfb x({"-screen", "0", "2560x1600x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope display(x);
  tarvonic::teste::Servidor mon;
  mon.monitor("A", 0, 0, 2560, 800, false, true);
  mon.monitor("B", 0, 800, 1280, 800, true, false);

  testing::internal::CaptureStderr();
  auto pump = FramePump::start(4'000'000'000u, 0, 30);
  const std::string erros = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pump) << pump.error();
  EXPECT_NE(erros.find("Monitor 4000000000 não está mais ligado; usando o principal\n"), std::string::npos) << erros;
  auto f = esperar(**pump, [](const CapturedFrame&) { return true; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280u);
  EXPECT_EQ(f->height, 800u);
}

TEST(BombaX, SemMitShmUsaOGravadorSimples) {
  testkit::Xvfb x({"-screen", "0", "640x480x24", "-extension", "MIT-SHM"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope display(x);
  ASSERT_EQ(x.run("xsetroot -solid green"), 0);

  testing::internal::CaptureStdout();
  auto c = ContinuousCapture::start(std::nullopt, 33ms);
  const std::string diario = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->preferred());
  EXPECT_NE(diario.find("Tela do computador: MIT-SHM indisponível ("), std::string::npos) << diario;
  EXPECT_NE(diario.find("); usando a captura com XGetImage"), std::string::npos) << diario;
  auto f = c->next_frame(0);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->width, 640u);
  EXPECT_EQ((*f)->height, 480u);
  EXPECT_TRUE(da_cor(**f, 0, 255, 0));
}

// An unscaled frame's pixels are the recorder's buffer: given back, the next frame is written into
// them instead of a new one. The recorder keeps one buffer, the one of the largest capacity.
TEST(BombaX, BufferDevolvidoRecebeOProximoQuadro) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope display(x);
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  auto pump = FramePump::start(std::nullopt, 0, 30);
  ASSERT_TRUE(pump) << pump.error();
  constexpr std::size_t tamanho = 640 * 480 * 3;

  auto a = esperar(**pump, [](const CapturedFrame& f) { return da_cor(f, 255, 0, 0); });
  ASSERT_TRUE(a);
  ASSERT_EQ(a->rgb.size(), tamanho);
  const std::uint8_t* dados = a->rgb.data();
  (*pump)->devolver(std::move(a->rgb));
  // Were the buffer freed, a fresh one would be more likely to take its place than the next frame.
  const Bytes ocupa(tamanho, 1);
  ASSERT_EQ(x.run("xsetroot -solid blue"), 0);
  auto b = esperar(**pump, [](const CapturedFrame& f) { return da_cor(f, 0, 0, 255); });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rgb.data(), dados);

  // Two more given back: only the larger is kept, so the frame after the one written into it gets
  // a buffer of its own size.
  Bytes menor, maior;
  menor.reserve(tamanho + 4096);
  maior.reserve(tamanho + 8192);
  const std::uint8_t* dados_do_maior = maior.data();
  (*pump)->devolver(std::move(menor));
  (*pump)->devolver(std::move(maior));
  ASSERT_EQ(x.run("xsetroot -solid green"), 0);
  auto c = esperar(**pump, [](const CapturedFrame& f) { return da_cor(f, 0, 255, 0); });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rgb.data(), dados_do_maior);
  EXPECT_EQ(c->rgb.capacity(), tamanho + 8192);
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  auto d = esperar(**pump, [](const CapturedFrame& f) { return da_cor(f, 255, 0, 0); });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rgb.capacity(), tamanho) << "a new buffer, not the smaller one given back";
}

// At 1 frame per second the capture waits up to 20 s for a frame; dropping the pump must not.
TEST(BombaX, ParaLogoMesmoAUmQuadroPorSegundo) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope display(x);

  auto pump = FramePump::start(std::nullopt, 0, 0);
  ASSERT_TRUE(pump) << pump.error();
  ASSERT_TRUE(esperar(**pump, [](const CapturedFrame&) { return true; }));
  std::this_thread::sleep_for(100ms);  // now inside the wait for the next frame
  const auto t0 = Clock::now();
  pump->reset();
  EXPECT_LT(Clock::now() - t0, 1s);
}

}  // namespace
