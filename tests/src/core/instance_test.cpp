#include "src/core/instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "processo.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Instance, SecondClaimLeavesTheMarker) {
  teste::PastaDeConfiguracao pasta;
  auto primeira = instance::imp::reivindicar();
  ASSERT_TRUE(primeira.has_value());
  EXPECT_TRUE(fs::exists(pasta.dir() / "agente.lock"));
  EXPECT_FALSE(fs::exists(pasta.dir() / "mostrar-janela"));

  auto segunda = instance::imp::reivindicar();
  EXPECT_FALSE(segunda.has_value());
  EXPECT_TRUE(fs::exists(pasta.dir() / "mostrar-janela"));

  primeira.reset();  // the holder ends: the lock goes with its descriptor
  auto terceira = instance::imp::reivindicar();
  EXPECT_TRUE(terceira.has_value());
}

TEST(Instance, UnopenableLockFileRunsUnprotected) {
  teste::PastaTemporaria pasta;
  std::ofstream(pasta / "arquivo") << "x";
  teste::Variavel v("TARVONIC_CONFIG_DIR", (pasta / "arquivo").string());
  ::testing::internal::CaptureStderr();
  auto t = instance::imp::reivindicar();
  auto outro = instance::imp::reivindicar();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Não consegui checar se já havia um agente rodando (Not a directory); seguindo\n"
            "Não consegui checar se já havia um agente rodando (Not a directory); seguindo\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(t->fd(), 0);
  EXPECT_TRUE(outro.has_value()) << "no lock, so a second agent may start too";
}

TEST(Instance, WatcherTakesEachMarkerOnce) {
  teste::PastaDeConfiguracao pasta;
  fs::create_directories(pasta.dir());
  const fs::path marca = pasta.dir() / "mostrar-janela";
  std::ofstream(marca).close();  // left from before: dropped without a call

  std::atomic<int> pedidos{0};
  const instance::TemposDaInstancia tempos{100ms};
  std::jthread vigia([&](std::stop_token parar) {
    instance::imp::escutar_pedidos_de_janela([&] { ++pedidos; }, tempos, parar);
  });
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(pedidos.load(), 0);
  EXPECT_FALSE(fs::exists(marca));

  // Several launches between two rounds give one request.
  for (int i = 0; i < 3; ++i) std::ofstream(marca).close();
  for (int i = 0; i < 50 && pedidos.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(pedidos.load(), 1);
  EXPECT_FALSE(fs::exists(marca));

  std::ofstream(marca).close();
  for (int i = 0; i < 50 && pedidos.load() == 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pedidos.load(), 2);
  vigia.request_stop();
}

bool esperar_texto(const fs::path& arquivo, std::string_view texto, int vezes = 1) {
  for (int i = 0; i < 300; ++i) {
    auto conteudo = ler_arquivo(arquivo).value_or("");
    int achados = 0;
    for (std::size_t p = conteudo.find(texto); p != std::string::npos; p = conteudo.find(texto, p + 1)) ++achados;
    if (achados >= vezes) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Instance, SecondProcessFindsTheRunningAgent) {
  teste::PastaDeConfiguracao pasta;
  teste::Variavel url("TARVONIC_BACKEND_URL", "ws://127.0.0.1:9/ws/agent");
  teste::Variavel ice("TARVONIC_ICE_SERVERS", ",");
  const pid_t primeiro = teste::iniciar_agente(pasta.pasta.caminho(), "primeiro");
  ASSERT_GT(primeiro, 0);
  ASSERT_TRUE(esperar_texto(pasta.dir() / "agent.log", "agente de pé; conectando a ws://127.0.0.1:9/ws/agent"));

  const pid_t segundo = teste::iniciar_agente(pasta.pasta.caminho(), "segundo");
  int status = -1;
  ASSERT_EQ(waitpid(segundo, &status, 0), segundo);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string saida = ler_arquivo(pasta.pasta / "segundo.out").value_or("");
  EXPECT_NE(saida.find("] agente 0.1.0 iniciando\nO Tarvonic já está rodando neste computador.\n"), std::string::npos)
      << saida;
  // The request reaches the running agent: the marker waits there until its watcher takes it. A
  // marker written before that watcher has started is dropped as stale, so a very early second
  // launch may need to ask again.
  bool pedido = false;
  for (int vez = 0; vez < 3 && !pedido; ++vez) {
    if (vez > 0) {
      const pid_t outro = teste::iniciar_agente(pasta.pasta.caminho(), "outro");
      ASSERT_EQ(waitpid(outro, &status, 0), outro);
    }
    pedido = fs::exists(pasta.dir() / "mostrar-janela") ||
             esperar_texto(pasta.dir() / "agent.log", "janela: pedida pelo atalho");
  }
  EXPECT_TRUE(pedido);

  // After the first one ends, however abruptly, the next launch takes the lock at once.
  ::kill(primeiro, SIGKILL);
  ASSERT_EQ(waitpid(primeiro, &status, 0), primeiro);
  const pid_t terceiro = teste::iniciar_agente(pasta.pasta.caminho(), "terceiro");
  EXPECT_TRUE(esperar_texto(pasta.dir() / "agent.log", "agente de pé", 2));
  ::kill(terceiro, SIGKILL);
  waitpid(terceiro, &status, 0);
  const std::string primeira_saida = ler_arquivo(pasta.pasta / "primeiro.out").value_or("");
  EXPECT_NE(primeira_saida.find("STUN: nenhum (só rede local)\n"), std::string::npos) << primeira_saida;
}

}  // namespace
}  // namespace tarvonic
