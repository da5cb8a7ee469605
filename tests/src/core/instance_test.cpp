#include "src/core/instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "processo.hpp"
#include "src/util/arquivo.hpp"

extern char** environ;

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

// A process unrelated to the agent.
struct Espera {
  Espera() {
    char sleep[] = "sleep", tempo[] = "60";
    char* argv[] = {sleep, tempo, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Espera() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool vivo() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  pid_t pid = -1;
};

// Another process that claims the lock of the configuration folder and waits there; one that
// `ignora_sigterm` stays until SIGKILL.
pid_t dono_da_trava(bool ignora_sigterm) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignora_sigterm) ::signal(SIGTERM, SIG_IGN);
    auto trava = instance::imp::reivindicar();
    if (!trava) ::_exit(3);
    for (;;) ::pause();
  }
  return pid;
}

// The wait status once it ended within the bound.
std::optional<int> fim_de(pid_t pid) {
  int st = 0;
  if (!teste::esperar([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10s)) return std::nullopt;
  return st;
}

TEST(Instance, EndingTheRunningAgentSignalsOnlyTheProcessThatHoldsTheLock) {
  teste::PastaDeConfiguracao pasta;
  const fs::path trava = pasta.dir() / "agente.lock";
  instance::TemposDaInstancia tempos;
  tempos.espera_do_fim = 300ms;
  tempos.olhar_fim = 10ms;

  // No agent ever ran here: nothing to end, and no folder made for it.
  auto nada = instance::imp::encerrar_o_agente(tempos);
  ASSERT_TRUE(nada) << nada.error();
  EXPECT_FALSE(*nada);
  EXPECT_FALSE(fs::exists(pasta.dir()));

  for (const bool ignora : {false, true}) {
    SCOPED_TRACE(ignora ? "stays until SIGKILL" : "ends on SIGTERM");
    const pid_t dono = dono_da_trava(ignora);
    ASSERT_GT(dono, 0);
    ASSERT_TRUE(teste::esperar([&] { return teste::ler(trava) == std::to_string(dono) + "\n"; }))
        << "the lock file names its holder";
    auto fim = instance::imp::encerrar_o_agente(tempos);
    ASSERT_TRUE(fim) << fim.error();
    EXPECT_EQ(*fim, dono);
    const auto st = fim_de(dono);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == (ignora ? SIGKILL : SIGTERM)) << *st;
  }

  // A stale pid in a free lock is no agent: the process that now has that pid is left alone.
  Espera outro;
  std::ofstream(trava) << outro.pid << "\n";
  auto livre = instance::imp::encerrar_o_agente(tempos);
  ASSERT_TRUE(livre) << livre.error();
  EXPECT_FALSE(*livre);
  EXPECT_TRUE(outro.vivo());

  // A held lock that names a process without the file open: nobody is signalled.
  const pid_t dono = dono_da_trava(false);
  ASSERT_TRUE(teste::esperar([&] { return teste::ler(trava) == std::to_string(dono) + "\n"; }));
  std::ofstream(trava) << outro.pid << "\n";
  auto ninguem = instance::imp::encerrar_o_agente(tempos);
  ASSERT_FALSE(ninguem);
  EXPECT_EQ(ninguem.error(), "não sei qual processo segura " + trava.string());
  EXPECT_TRUE(outro.vivo());
  EXPECT_EQ(::waitpid(dono, nullptr, WNOHANG), 0) << "the holder was signalled";
  ::kill(dono, SIGKILL);
  ASSERT_TRUE(fim_de(dono));

  // This process's own lock (the window's uninstall runs inside the agent): left to the caller.
  auto propria = instance::imp::reivindicar();
  ASSERT_TRUE(propria);
  auto eu = instance::imp::encerrar_o_agente(tempos);
  ASSERT_TRUE(eu) << eu.error();
  EXPECT_FALSE(*eu);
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
