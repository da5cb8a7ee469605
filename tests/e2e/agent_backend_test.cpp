// The built agent against the standalone test backend: it connects, greets, and comes back after
// the backend restarts.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Pasta {
  fs::path caminho;
  Pasta() {
    std::string modelo = (fs::temp_directory_path() / "tarvonic-e2e-XXXXXX").string();
    if (::mkdtemp(modelo.data()) == nullptr) std::abort();
    caminho = modelo;
  }
  ~Pasta() {
    std::error_code ec;
    fs::remove_all(caminho, ec);
  }
};

// A process started with its output in files, stopped by its pid at the end.
struct Processo {
  pid_t pid = -1;
  Processo(const std::string& programa, std::vector<std::string> args, const fs::path& saida, const fs::path& erros,
           const std::vector<std::string>& ambiente) {
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&acoes, 2, erros.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv{const_cast<char*>(programa.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = ambiente;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&acoes);
  }
  void parar() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  ~Processo() { parar(); }
};

using tarvonic::teste::ler;

std::size_t contar(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto i = texto.find(parte); i != std::string::npos; i = texto.find(parte, i + 1)) ++n;
  return n;
}

bool esperar(const fs::path& p, const std::string& parte, std::size_t vezes, std::chrono::milliseconds limite) {
  const auto ate = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < ate) {
    if (contar(ler(p), parte) >= vezes) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::uint16_t porta_livre() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST(WholeAgent, ConnectsGreetsAndReconnectsAfterTheBackendRestarts) {
  Pasta pasta;
  const std::string porta = std::to_string(porta_livre());
  const fs::path recebido = pasta.caminho / "backend.out";
  const std::string backend_exe = TARVONIC_TEST_BACKEND_EXE;
  const std::string agente_exe = (fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent").string();

  auto backend = std::make_unique<Processo>(backend_exe, std::vector<std::string>{"--port", porta}, recebido,
                                            pasta.caminho / "backend.err", std::vector<std::string>{});
  ASSERT_GT(backend->pid, 0);
  ASSERT_TRUE(esperar(pasta.caminho / "backend.err", "ws://", 1, 5s)) << ler(pasta.caminho / "backend.err");

  Processo agente(agente_exe, {}, pasta.caminho / "agente.out", pasta.caminho / "agente.err",
                  {"TARVONIC_BACKEND_URL=ws://127.0.0.1:" + porta + "/ws/agent",
                   "TARVONIC_CONFIG_DIR=" + (pasta.caminho / "cfg").string(), "HOME=" + pasta.caminho.string(),
                   "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"});
  ASSERT_GT(agente.pid, 0);
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 1, 10s)) << ler(pasta.caminho / "agente.out")
                                                                 << ler(pasta.caminho / "agente.err");
  const std::string ola = ler(recebido);
  EXPECT_NE(ola.find(R"("os":"linux")"), std::string::npos) << ola;
  EXPECT_NE(ola.find(R"("secret":"")"), std::string::npos) << ola;

  backend->parar();
  backend = std::make_unique<Processo>(backend_exe, std::vector<std::string>{"--port", porta}, recebido,
                                       pasta.caminho / "backend.err", std::vector<std::string>{});
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 2, 15s)) << ler(pasta.caminho / "agente.out")
                                                                 << ler(pasta.caminho / "agente.err");
  const std::string saida = ler(pasta.caminho / "agente.out");
  EXPECT_NE(saida.find("conectado ao backend em ws://127.0.0.1:" + porta + "/ws/agent"), std::string::npos);
  EXPECT_NE(saida.find("reconectando em 1s"), std::string::npos) << saida;
  // A stopped backend process closes its socket: the end of the stream is a normal end, not an error.
}

}  // namespace

namespace {

// The update's leftovers as an earlier update might leave them.
void deixar_sobras(const fs::path& pasta) {
  fs::create_directories(pasta / "novo" / "Tarvonic");
  for (const char* nome : {"tarvonic-agent.new.exe", "tarvonic-atualizador.exe", "novo/Tarvonic/tarvonic-agent"}) {
    std::ofstream(pasta / nome) << "sobra";
  }
  std::ofstream(pasta / "destino") << "/opt/Tarvonic";
}

TEST(WholeAgent, APlainStartClearsUpdateLeftoversAndAnUpdatedCopyProvesItselfOnceConnected) {
  Pasta pasta;
  const std::string porta = std::to_string(porta_livre());
  const fs::path recebido = pasta.caminho / "backend.out";
  const std::string agente_exe = (fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent").string();
  Processo backend(TARVONIC_TEST_BACKEND_EXE, {"--port", porta}, recebido, pasta.caminho / "backend.err", {});
  ASSERT_GT(backend.pid, 0);
  ASSERT_TRUE(esperar(pasta.caminho / "backend.err", "ws://", 1, 5s)) << ler(pasta.caminho / "backend.err");
  const fs::path atualizacao = pasta.caminho / "cfg" / "tarvonic" / "atualizacao";
  const std::vector<std::string> ambiente{"TARVONIC_BACKEND_URL=ws://127.0.0.1:" + porta + "/ws/agent",
                                          "TARVONIC_CONFIG_DIR=" + (pasta.caminho / "cfg").string(),
                                          "HOME=" + pasta.caminho.string(), "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"};

  deixar_sobras(atualizacao);
  {
    Processo agente(agente_exe, {}, pasta.caminho / "simples.out", pasta.caminho / "simples.err", ambiente);
    ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 1, 10s)) << ler(pasta.caminho / "simples.out");
  }
  EXPECT_FALSE(fs::exists(atualizacao / "tarvonic-agent.new.exe"));
  EXPECT_FALSE(fs::exists(atualizacao / "tarvonic-atualizador.exe"));
  EXPECT_FALSE(fs::exists(atualizacao / "novo"));
  EXPECT_TRUE(fs::exists(atualizacao / "destino"));
  EXPECT_FALSE(fs::exists(atualizacao / "atualizacao.ok"));

  // After an update the leftovers wait for the proof: the helper may still be using them.
  deixar_sobras(atualizacao);
  Processo agente(agente_exe, {"--atualizado"}, pasta.caminho / "novo.out", pasta.caminho / "novo.err", ambiente);
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 2, 10s)) << ler(pasta.caminho / "novo.out");
  ASSERT_TRUE(esperar(pasta.caminho / "novo.out", "versão nova conectada e firme; avisando o ajudante", 1, 40s))
      << ler(pasta.caminho / "novo.out");
  EXPECT_EQ(ler(atualizacao / "atualizacao.ok"), "ok");
  EXPECT_TRUE(fs::exists(atualizacao / "tarvonic-agent.new.exe"));
  EXPECT_TRUE(fs::exists(atualizacao / "novo"));
}

}  // namespace
