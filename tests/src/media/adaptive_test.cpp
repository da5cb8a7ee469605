#include "src/media/adaptive.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tarvonic::adaptive {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

constexpr std::chrono::nanoseconds JANELA = 2s;
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// Feeds `n` windows of `loss` and expects nothing from any of them.
void silent(Ladder& l, int n, float loss) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(l.observe(JANELA, loss), nullopt) << "window " << i << ", loss " << loss;
  }
}

// One step down from the current rung, followed by the two held windows.
void step_down(Ladder& l) {
  const std::size_t antes = l.rung();
  ASSERT_EQ(l.observe(JANELA, 0.5f), RUNGS[antes + 1]);
  silent(l, 2, 0.5f);
}

TEST(Ladder, StepsDownOnHighLossAndHoldsForThreeSecondsWhateverTheLoss) {
  for (const float durante : {0.5f, 0.0f, 0.05f, NAN_F}) {
    SCOPED_TRACE(durante);
    Ladder l;
    ASSERT_EQ(l.observe(JANELA, 0.15f), (Rung{1280, 20, 1'000'000}));
    EXPECT_EQ(l.rung(), 1u);
    EXPECT_EQ(l.step_downs(), 1u);
    EXPECT_EQ(l.observe(JANELA, durante), nullopt);  // 1 s of hold left
    EXPECT_EQ(l.observe(JANELA, durante), nullopt);  // 0 left
    EXPECT_EQ(l.rung(), 1u);
    EXPECT_EQ(l.observe(JANELA, 0.15f), (Rung{960, 20, 700'000}));
    EXPECT_EQ(l.step_downs(), 2u);
  }
}

TEST(Ladder, StaysAtTheLowestRung) {
  Ladder l;
  for (int i = 0; i < 4; ++i) step_down(l);
  ASSERT_EQ(l.rung(), 4u);
  ASSERT_EQ(l.params(), (Rung{640, 12, 250'000}));
  silent(l, 3, 0.5f);  // no hold started: every window is a high window at the bottom
  EXPECT_EQ(l.rung(), 4u);
  EXPECT_EQ(l.step_downs(), 4u);
}

TEST(Ladder, OneStepDownComesBackAfterTenGoodSecondsAndForgetsTheStepDowns) {
  Ladder l;
  step_down(l);
  silent(l, 4, 0.0f);
  EXPECT_EQ(l.observe(JANELA, 0.0f), RUNGS[0]);  // the fifth low window: 10 s of good time
  EXPECT_EQ(l.params().width, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(l.step_downs(), 0u);

  // Back at rung 0 the next step down waits 10 s again, not 20 s.
  silent(l, 2, 0.0f);
  step_down(l);
  EXPECT_EQ(l.step_downs(), 1u);
  silent(l, 4, 0.0f);
  EXPECT_EQ(l.observe(JANELA, 0.0f), RUNGS[0]);
}

TEST(Ladder, EveryStepUpWaitsLongerAfterSeveralStepDowns) {
  Ladder l;
  for (int i = 0; i < 3; ++i) step_down(l);
  ASSERT_EQ(l.rung(), 3u);
  for (std::size_t alvo : {2u, 1u, 0u}) {
    SCOPED_TRACE(alvo);
    EXPECT_EQ(l.step_downs(), 3u);
    silent(l, 19, 0.01f);  // 38 s
    ASSERT_EQ(l.observe(JANELA, 0.01f), RUNGS[alvo]);  // 40 s
    silent(l, 2, 0.01f);  // the hold
  }
  EXPECT_EQ(l.step_downs(), 0u);
}

TEST(Ladder, WaitDoublesFromTheSecondStepDownUpToEightySeconds) {
  // With no step down the exponent is max(0 − 1, 0) = 0; an unsigned 0 − 1 would give 80 s.
  Ladder l;
  EXPECT_EQ(l.wait(), 10s);
  const std::vector<std::chrono::seconds> esperado{10s, 20s, 40s, 80s};
  for (std::size_t i = 0; i < esperado.size(); ++i) {
    step_down(l);
    EXPECT_EQ(l.wait(), esperado[i]) << l.step_downs() << " step-downs";
  }
  // Five step-downs without reaching rung 0: up one (80 s), down again.
  silent(l, 39, 0.0f);
  ASSERT_EQ(l.observe(JANELA, 0.0f), RUNGS[3]);
  silent(l, 2, 0.0f);
  step_down(l);
  EXPECT_EQ(l.step_downs(), 5u);
  EXPECT_EQ(l.wait(), 80s);
}

TEST(Ladder, LossThresholds) {
  // From rung 1 with 8 s of good time, one window of `loss`, then one more low window (which
  // would reach 10 s of good time if the run was not broken).
  struct Caso {
    float loss;
    std::size_t rung_depois;
    std::size_t rung_depois_de_mais_uma_baixa;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Caso> casos{
      {0.1f, 2, 2},           // high: down, then held
      {inf, 2, 2},            // high
      {0.02f, 0, 0},          // low: the fifth good window steps up, then held
      {-0.5f, 0, 0},          // low
      {0.0200001f, 1, 1},     // medium: the run is broken
      {0.099999f, 1, 1},      // medium
      {NAN_F, 1, 1},          // not a number: as medium
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.loss);
    Ladder l;
    step_down(l);
    silent(l, 4, 0.0f);
    (void)l.observe(JANELA, c.loss);
    EXPECT_EQ(l.rung(), c.rung_depois);
    (void)l.observe(JANELA, 0.0f);
    EXPECT_EQ(l.rung(), c.rung_depois_de_mais_uma_baixa);
  }
}

TEST(Ladder, CountsWholeSecondsAndOddWindows) {
  Ladder l;
  ASSERT_EQ(l.observe(2500ms, 0.3f), RUNGS[1]);
  EXPECT_EQ(l.observe(2500ms, 0.3f), nullopt);  // 0.5 s left
  EXPECT_EQ(l.observe(100ms, 0.3f), nullopt);   // 0.4 s left, no step down
  EXPECT_EQ(l.observe(2500ms, 0.0f), nullopt);  // 0 left
  // 9.95 s of good time is 9 whole seconds; the next window reaches 11.94 s.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(l.observe(1990ms, 0.0f), nullopt);
  EXPECT_EQ(l.observe(1990ms, 0.0f), RUNGS[0]);
  // A window that went backwards counts as none.
  silent(l, 2, 0.0f);
  step_down(l);
  EXPECT_EQ(l.observe(-100s, 0.0f), nullopt);
  silent(l, 4, 0.0f);
  EXPECT_EQ(l.observe(JANELA, 0.0f), RUNGS[0]);
}

// ---------------------------------------------------------------------------------------------

struct Janela {
  std::optional<double> cost;
  std::optional<std::uint32_t> esperado;
};

void feed(LarguraPeloProcessador& p, std::uint32_t last_width, std::uint32_t max_width,
          const std::vector<Janela>& janelas) {
  for (std::size_t i = 0; i < janelas.size(); ++i) {
    ASSERT_EQ(p.observar(janelas[i].cost, last_width, max_width, JANELA), janelas[i].esperado)
        << "window " << i << ", cost " << janelas[i].cost.value_or(-1);
  }
}

// Level 1 (1120) with the hold over.
LarguraPeloProcessador nivel_1() {
  LarguraPeloProcessador p;
  EXPECT_EQ(p.observar(40.0, 1280, 1280, JANELA), 1120u);
  EXPECT_EQ(p.observar(40.0, 1280, 1280, JANELA), nullopt);
  EXPECT_EQ(p.observar(40.0, 1280, 1280, JANELA), nullopt);
  EXPECT_EQ(p.nivel(), 1u);
  return p;
}

TEST(LarguraPeloProcessador, NarrowsWhenEncodingIsSlowAndHoldsForFourSeconds) {
  LarguraPeloProcessador p;
  feed(p, 1280, 1280,
       {{35.0, nullopt},  // not above 35 ms
        {40.0, 1120u},
        {100.0, nullopt},
        {100.0, nullopt},
        {35.1, 960u},
        {nullopt, nullopt},  // no cost still counts the hold down
        {nullopt, nullopt},
        {40.0, 800u},
        {40.0, nullopt},
        {40.0, nullopt},
        {40.0, 640u},
        {40.0, nullopt},
        {40.0, nullopt},
        {1000.0, nullopt}});  // no narrower level
  EXPECT_EQ(p.nivel(), 4u);
  EXPECT_EQ(p.largura(), 640u);
}

TEST(LarguraPeloProcessador, WidensAfterTenSecondsOfCalmProjectedOntoTheWiderLevel) {
  // Configured 1280, last frame 1120 wide: projected = cost × (1280 / 1120)².
  struct Caso {
    double cost;
    std::optional<int> janela_que_alarga;  // 1-based
  };
  const std::vector<Caso> casos{{20.0, nullopt}, {18.0, 5}, {0.0, 5}, {19.14, 5}, {19.15, nullopt}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cost);
    LarguraPeloProcessador p = nivel_1();
    for (int i = 1; i <= 8; ++i) {
      const auto r = p.observar(c.cost, 1120, 1280, JANELA);
      if (c.janela_que_alarga == i) {
        EXPECT_EQ(r, std::numeric_limits<std::uint32_t>::max());
        break;
      }
      EXPECT_EQ(r, nullopt) << "window " << i;
    }
    EXPECT_EQ(p.nivel(), c.janela_que_alarga ? 0u : 1u);
  }
}

TEST(LarguraPeloProcessador, CalmMustBeUnbrokenButAMissingCostDoesNotBreakIt) {
  LarguraPeloProcessador p = nivel_1();
  feed(p, 1120, 1280,
       {{18.0, nullopt}, {18.0, nullopt}, {18.0, nullopt}, {18.0, nullopt},  // 8 s
        {20.0, nullopt},                                                      // broken
        {18.0, nullopt}, {18.0, nullopt}, {18.0, nullopt},                    // 6 s
        {nullopt, nullopt}, {nullopt, nullopt}, {nullopt, nullopt},            // neither adds nor breaks
        {18.0, nullopt},                                                      // 8 s
        {18.0, SEM_LIMITE},
        {1.0, nullopt}, {1.0, nullopt},  // the hold
        {1.0, nullopt}});                // level 0 has nothing wider
  EXPECT_EQ(p.nivel(), 0u);
}

TEST(LarguraPeloProcessador, WidensOneLevelAtATimeWithinTheConfiguredWidthAfterAFreshCalm) {
  LarguraPeloProcessador p = nivel_1();
  // 8 s of calm, then a narrowing, which starts the calm afresh.
  feed(p, 1120, 1280, {{18.0, nullopt}, {18.0, nullopt}, {18.0, nullopt}, {18.0, nullopt}});
  feed(p, 1120, 1280, {{40.0, 960u}, {40.0, nullopt}, {40.0, nullopt}});
  // At 960 the next wider level is 1120, but the configured width of 1000 bounds it:
  // 20 × (1000 / 960)² ≈ 21.7 ms is calm, where 20 × (1120 / 960)² ≈ 27.2 ms would not be.
  feed(p, 960, 1000, {{20.0, nullopt}, {20.0, nullopt}, {20.0, nullopt}, {20.0, nullopt}, {20.0, 1120u}});
  EXPECT_EQ(p.nivel(), 1u);
}

TEST(LarguraPeloProcessador, AnUnknownLastWidthNeitherCountsNorBreaksTheCalm) {
  LarguraPeloProcessador p = nivel_1();
  feed(p, 1120, 1280, std::vector<Janela>(4, {1.0, nullopt}));  // 8 s of calm
  feed(p, 0, 1280, std::vector<Janela>(3, {1.0, nullopt}));
  feed(p, 1120, 1280, {{1.0, SEM_LIMITE}});
}

TEST(LarguraPeloProcessador, CountsWholeSecondsOfCalm) {
  LarguraPeloProcessador p = nivel_1();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(p.observar(10.0, 1120, 1280, 1990ms), nullopt);  // 9.95 s
  EXPECT_EQ(p.observar(10.0, 1120, 1280, 1990ms), SEM_LIMITE);
}

}  // namespace
}  // namespace tarvonic::adaptive
