// The main-thread queue: order, bounded waits, and a loop that keeps going past a failing task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "laco_de_teste.hpp"
#include "src/ui/fila_principal.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using teste_ui::LacoDeTeste;

TEST(FilaPrincipal, TasksFromManyThreadsRunInPostOrderOnTheMainThread) {
  LacoDeTeste laco;
  std::mutex m;
  std::vector<int> visto[4];
  std::atomic<int> fora_da_principal{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k) {
    ts.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        principal::postar([&, k, i] {
          if (!principal::na_thread_principal()) ++fora_da_principal;
          std::lock_guard l(m);
          visto[k].push_back(i);
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  // A synchronous post queued after all of them runs after all of them.
  ASSERT_TRUE(principal::executar([] {}, 5s));
  EXPECT_EQ(fora_da_principal.load(), 0);
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(visto[k].size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(visto[k][i], i);
  }
  EXPECT_FALSE(principal::na_thread_principal());
}

TEST(FilaPrincipal, SynchronousPostGivesUpAtItsBoundAndTheTaskRunsLater) {
  std::thread([] { principal::laco::assumir({}); }).join();  // the main thread is some other, gone one
  std::atomic<bool> rodou{false};
  const auto t0 = Relogio::now();
  // No loop is running: the caller must not wait for ever.
  EXPECT_FALSE(principal::executar([&rodou] { rodou = true; }, 100ms));
  const auto esperou = Relogio::now() - t0;
  EXPECT_GE(esperou, 100ms);
  EXPECT_LT(esperou, 1s);
  EXPECT_FALSE(rodou.load());
  {
    LacoDeTeste laco;
    EXPECT_TRUE(principal::executar([] {}, 5s));
  }
  EXPECT_TRUE(rodou.load());
}

TEST(FilaPrincipal, OnTheMainThreadASynchronousPostRunsInPlace) {
  principal::laco::assumir({});
  bool rodou = false;
  const auto t0 = Relogio::now();
  EXPECT_TRUE(principal::executar([&rodou] { rodou = true; }, 5s));
  EXPECT_TRUE(rodou);
  EXPECT_LT(Relogio::now() - t0, 1s);
  EXPECT_EQ(principal::laco::drenar(), 0);
}

TEST(FilaPrincipal, ATaskPostedWhileDrainingWaitsForTheNextTurnAndAThrowDoesNotStopTheRest) {
  principal::laco::assumir({});
  std::vector<int> ordem;
  principal::postar([&ordem] {
    ordem.push_back(1);
    principal::postar([&ordem] { ordem.push_back(3); });
  });
  principal::postar([] { throw std::runtime_error("de propósito"); });
  principal::postar([&ordem] { ordem.push_back(2); });
  EXPECT_EQ(principal::laco::drenar(), 3);
  EXPECT_EQ(ordem, (std::vector<int>{1, 2}));
  EXPECT_TRUE(principal::laco::pendente());
  EXPECT_EQ(principal::laco::drenar(), 1);
  EXPECT_EQ(ordem, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(principal::laco::pendente());
}

}  // namespace
}  // namespace tarvonic
