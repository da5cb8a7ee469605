// The connection's input thread, with an injector that records what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/client/entrada.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// Records each action as a line; each one takes `demora`, and the first waits for `solta`.
struct Gravado {
  std::mutex mutex;
  std::vector<std::string> linhas;
  std::thread::id fio;
  bool solto = false;
  std::condition_variable mudou;
  std::chrono::milliseconds demora{0};
  bool destruido = false;

  void anotar(std::string l) {
    std::unique_lock lock(mutex);
    mudou.wait(lock, [this] { return solto; });
    fio = std::this_thread::get_id();
    linhas.push_back(std::move(l));
  }
  void soltar() {
    {
      std::lock_guard lock(mutex);
      solto = true;
    }
    mudou.notify_all();
  }
  std::vector<std::string> copia() {
    std::lock_guard lock(mutex);
    return linhas;
  }
};

class Falso final : public InputInjector {
 public:
  explicit Falso(std::shared_ptr<Gravado> g) : g_(std::move(g)) {}
  ~Falso() override {
    std::lock_guard lock(g_->mutex);
    g_->destruido = true;
  }
  rt::Result<void> apply(const input::InputAction& a) override {
    std::string l;
    if (const auto* t = std::get_if<input::action::KeyText>(&a.value)) {
      l = "texto " + t->text;
    } else if (const auto* r = std::get_if<input::action::KeyReplace>(&a.value)) {
      l = "troca " + std::to_string(r->backspaces) + " " + r->text;
    } else {
      l = "acao " + std::to_string(a.value.index());
    }
    g_->anotar(std::move(l));
    std::this_thread::sleep_for(g_->demora);
    return rt::ok();
  }
  rt::Result<void> media(input::MediaAction) override {
    g_->anotar("midia");
    return rt::ok();
  }

 private:
  std::shared_ptr<Gravado> g_;
};

input::InputAction texto(std::string t) {
  input::InputAction a;
  a.value = input::action::KeyText{std::move(t)};
  return a;
}

TEST(FilaDeEntrada, ActionsGoInOrderOnItsOwnThreadAndAFullQueueRefusesWithoutWaiting) {
  auto g = std::make_shared<Gravado>();
  TemposDaEntrada t;
  t.capacidade = 3;
  t.pedaco = 4;
  auto fila = std::make_unique<FilaDeEntrada>([g] { return std::make_unique<Falso>(g); }, t);
  // The first action is held inside the injector: the queue fills behind it, and apply never waits.
  ASSERT_TRUE(fila->apply(texto("um")));
  std::this_thread::sleep_for(100ms);
  const auto antes = Relogio::now();
  input::InputAction troca;
  troca.value = input::action::KeyReplace{2, "abcdefghij"};  // 10 characters: three pieces
  ASSERT_TRUE(fila->apply(troca));
  ASSERT_TRUE(fila->media(input::MediaAction{}));
  ASSERT_TRUE(fila->apply(texto("dois")));
  auto cheia = fila->apply(texto("perdido"));
  EXPECT_LT(Relogio::now() - antes, 50ms);
  ASSERT_FALSE(cheia);
  EXPECT_EQ(cheia.error(), ERRO_FILA_DE_ENTRADA_CHEIA);
  EXPECT_EQ(fila->recusadas(), 1u);

  g->soltar();
  ASSERT_TRUE(fila->esperar_vazia(5s));
  EXPECT_EQ(g->copia(), (std::vector<std::string>{"texto um", "troca 2 abcd", "texto efgh", "texto ij", "midia",
                                                  "texto dois"}));
  EXPECT_NE(g->fio, std::this_thread::get_id());
  EXPECT_EQ(fila->cortadas(), 0u);
  fila.reset();
  EXPECT_TRUE(g->destruido);
}

TEST(FilaDeEntrada, ALongTextStopsAtItsTimeBoundAndTheNextActionStillRuns) {
  auto g = std::make_shared<Gravado>();
  g->soltar();
  g->demora = 20ms;
  TemposDaEntrada t;
  t.por_mensagem = 300ms;
  t.pedaco = 2;
  FilaDeEntrada fila([g] { return std::make_unique<Falso>(g); }, t);
  // 400 pieces of 20 ms would take 8 s; the bound cuts it after about 300 ms.
  std::string longo;
  for (int i = 0; i < 400; ++i) longo += "語語";
  const auto inicio = Relogio::now();
  ASSERT_TRUE(fila.apply(texto(longo)));
  ASSERT_TRUE(fila.apply(texto("ok")));
  ASSERT_TRUE(fila.esperar_vazia(5s));
  EXPECT_LT(Relogio::now() - inicio, 3s);
  const auto linhas = g->copia();
  ASSERT_GE(linhas.size(), 3u);
  EXPECT_LT(linhas.size(), 100u);
  EXPECT_EQ(linhas.front(), "texto 語語");
  EXPECT_EQ(linhas.back(), "texto ok");
  EXPECT_EQ(fila.cortadas(), 1u);
}

TEST(FilaDeEntrada, TheEndDropsWhatIsQueuedAndStopsALongTextAtItsNextPiece) {
  auto g = std::make_shared<Gravado>();
  g->soltar();
  g->demora = 20ms;
  TemposDaEntrada t;
  t.pedaco = 1;
  auto fila = std::make_unique<FilaDeEntrada>([g] { return std::make_unique<Falso>(g); }, t);
  ASSERT_TRUE(fila->apply(texto(std::string(500, 'a'))));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fila->apply(texto("depois")));
  std::this_thread::sleep_for(100ms);
  const auto inicio = Relogio::now();
  fila.reset();
  EXPECT_LT(Relogio::now() - inicio, 1s);
  const auto linhas = g->copia();
  EXPECT_LT(linhas.size(), 100u);
  for (const auto& l : linhas) EXPECT_EQ(l, "texto a");
  EXPECT_TRUE(g->destruido);
}

}  // namespace
}  // namespace tarvonic::client
