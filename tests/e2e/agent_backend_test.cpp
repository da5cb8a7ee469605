// The built agent against the standalone test backend: it connects, greets, and comes back after
// the backend restarts.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process started with its output in files, stopped by its pid at the end.
struct Processo {
  pid_t pid = -1;
  // `entrada`: the descriptor its standard input reads (default /dev/null).
  Processo(const std::string& programa, std::vector<std::string> args, const fs::path& saida, const fs::path& erros,
           const std::vector<std::string>& ambiente, int entrada = -1) {
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    if (entrada >= 0) {
      posix_spawn_file_actions_adddup2(&acoes, entrada, 0);
    } else {
      posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    }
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

// The built agent, beside this test program.
std::string caminho_do_agente() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent").string();
}

// The standalone test backend on a free loopback port; what it receives goes to `recebido`, and each
// line read from `entrada` (when given) goes to the agent.
struct BackendAvulso {
  std::string porta = std::to_string(porta_livre());
  fs::path recebido, erros;
  Processo processo;
  explicit BackendAvulso(const fs::path& pasta, int entrada = -1)
      : recebido(pasta / "backend.out"),
        erros(pasta / "backend.err"),
        processo(TARVONIC_TEST_BACKEND_EXE, {"--port", porta}, recebido, erros, {}, entrada) {}
  // Started and listening.
  bool pronto() const { return processo.pid > 0 && esperar(erros, "ws://", 1, 5s); }
  std::string url() const { return "ws://127.0.0.1:" + porta + "/ws/agent"; }
};

TEST(WholeAgent, ConnectsGreetsAndReconnectsAfterTheBackendRestarts) {
  tarvonic::teste::PastaTemporaria pasta;
  const std::string porta = std::to_string(porta_livre());
  const fs::path recebido = pasta.caminho() / "backend.out";
  const std::string backend_exe = TARVONIC_TEST_BACKEND_EXE;
  const std::string agente_exe = (fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent").string();

  auto backend = std::make_unique<Processo>(backend_exe, std::vector<std::string>{"--port", porta}, recebido,
                                            pasta.caminho() / "backend.err", std::vector<std::string>{});
  ASSERT_GT(backend->pid, 0);
  ASSERT_TRUE(esperar(pasta.caminho() / "backend.err", "ws://", 1, 5s)) << ler(pasta.caminho() / "backend.err");

  Processo agente(agente_exe, {}, pasta.caminho() / "agente.out", pasta.caminho() / "agente.err",
                  {"TARVONIC_BACKEND_URL=ws://127.0.0.1:" + porta + "/ws/agent",
                   "TARVONIC_CONFIG_DIR=" + (pasta.caminho() / "cfg").string(), "HOME=" + pasta.caminho().string(),
                   "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"});
  ASSERT_GT(agente.pid, 0);
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 1, 10s)) << ler(pasta.caminho() / "agente.out")
                                                                 << ler(pasta.caminho() / "agente.err");
  const std::string ola = ler(recebido);
  EXPECT_NE(ola.find(R"("os":"linux")"), std::string::npos) << ola;
  EXPECT_NE(ola.find(R"("secret":"")"), std::string::npos) << ola;

  backend->parar();
  backend = std::make_unique<Processo>(backend_exe, std::vector<std::string>{"--port", porta}, recebido,
                                       pasta.caminho() / "backend.err", std::vector<std::string>{});
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 2, 15s)) << ler(pasta.caminho() / "agente.out")
                                                                 << ler(pasta.caminho() / "agente.err");
  const std::string saida = ler(pasta.caminho() / "agente.out");
  EXPECT_NE(saida.find("conectado ao backend em ws://127.0.0.1:" + porta + "/ws/agent"), std::string::npos);
  EXPECT_NE(saida.find("reconectando em 1s"), std::string::npos) << saida;
  // A stopped backend process closes its socket: the end of the stream is a normal end, not an error.
}

// Threads of every process of that user (what a cap on its processes counts).
std::size_t tarefas_do_usuario(uid_t uid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    struct stat st {};
    const std::string nome = p.path().filename().string();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::stat(p.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator(p.path() / "task", ec)) ++n;
  }
  return n;
}

// The agent runs as an unprivileged user whose thread count is capped a few threads above what it
// uses once connected: a flood of automations must neither need more threads nor end the
// connection, and the next connection must still come up.
TEST(WholeAgent, UnderAThreadCapAFloodOfAutomationsIsRefusedAndTheAgentStillAnswersAndReconnects) {
  constexpr uid_t ninguem = 65534;
  tarvonic::teste::PastaTemporaria pasta;
  const std::string porta = std::to_string(porta_livre());
  const fs::path recebido = pasta.caminho() / "backend.out";
  const std::string backend_exe = TARVONIC_TEST_BACKEND_EXE;
  const std::string agente_exe = caminho_do_agente();
  ASSERT_EQ(::chown(pasta.caminho().c_str(), ninguem, ninguem), 0);

  int tubo[2];
  ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
  auto backend = std::make_unique<Processo>(backend_exe, std::vector<std::string>{"--port", porta}, recebido,
                                            pasta.caminho() / "backend.err", std::vector<std::string>{}, tubo[0]);
  ::close(tubo[0]);
  ASSERT_GT(backend->pid, 0);
  ASSERT_TRUE(esperar(pasta.caminho() / "backend.err", "ws://", 1, 5s)) << ler(pasta.caminho() / "backend.err");

  const std::vector<std::string> ambiente{"TARVONIC_BACKEND_URL=ws://127.0.0.1:" + porta + "/ws/agent",
                                          "TARVONIC_CONFIG_DIR=" + (pasta.caminho() / "cfg").string(),
                                          "HOME=" + pasta.caminho().string(), "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"};
  const auto como_ninguem = [&](std::string teto) {
    std::vector<std::string> args{"--reuid=" + std::to_string(ninguem), "--regid=" + std::to_string(ninguem),
                                  "--clear-groups", agente_exe};
    if (!teto.empty()) args.insert(args.begin(), {"--nproc=" + teto + ":" + teto, "/usr/bin/setpriv"});
    return std::make_unique<Processo>(teto.empty() ? "/usr/bin/setpriv" : "/usr/bin/prlimit", args,
                                      pasta.caminho() / "agente.out", pasta.caminho() / "agente.err", ambiente);
  };
  // A first run measures the threads it uses once connected (a limit can only be set before the start).
  std::size_t conectado = 0;
  {
    auto medida = como_ninguem("");
    ASSERT_GT(medida->pid, 0);
    ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 1, 15s)) << ler(pasta.caminho() / "agente.err");
    std::this_thread::sleep_for(1s);
    conectado = tarefas_do_usuario(ninguem);
  }
  ASSERT_TRUE(esperar(pasta.caminho() / "backend.err", "ended", 1, 5s)) << ler(pasta.caminho() / "backend.err");
  const std::size_t folga = 6;  // the automation pool's four, and two to spare
  auto agente = como_ninguem(std::to_string(conectado + folga));
  ASSERT_GT(agente->pid, 0);
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 2, 15s)) << ler(pasta.caminho() / "agente.out")
                                                                 << ler(pasta.caminho() / "agente.err");
  std::this_thread::sleep_for(500ms);

  const auto enviar = [&](const std::string& linha) {
    const std::string l = linha + "\n";
    return ::write(tubo[1], l.data(), l.size()) == static_cast<ssize_t>(l.size());
  };
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(enviar(R"({"type":"run_automation","request_id":"a)" + std::to_string(i) +
                       R"(","steps":[{"kind":"close","name":"x","wait_ms":1000},{"kind":"close","name":"y"}]})"));
  }
  ASSERT_TRUE(enviar(R"({"type":"system_info","request_id":"s1"})"));
  EXPECT_TRUE(esperar(recebido, R"({"type":"system_stats","request_id":"s1")", 1, 15s))
      << ler(pasta.caminho() / "agente.out") << ler(pasta.caminho() / "agente.err");
  EXPECT_TRUE(esperar(recebido, R"({"type":"automation_result")", 400, 30s)) << ler(pasta.caminho() / "agente.err");
  EXPECT_GT(contar(ler(recebido), R"(,"error":"automações demais na fila (no máximo 32); pedido recusado"})"), 300u);
  EXPECT_GE(contar(ler(recebido), R"({"index":1,"ok":false)"), 32u);

  // A new backend: the agent connects again under the same cap.
  backend->parar();
  ::close(tubo[1]);
  backend = std::make_unique<Processo>(backend_exe, std::vector<std::string>{"--port", porta}, recebido,
                                       pasta.caminho() / "backend.err", std::vector<std::string>{});
  EXPECT_TRUE(esperar(recebido, R"({"type":"hello")", 3, 20s)) << ler(pasta.caminho() / "agente.out")
                                                                 << ler(pasta.caminho() / "agente.err");
  EXPECT_EQ(ler(pasta.caminho() / "agente.err").find("laço de conexão terminou"), std::string::npos);
  agente->parar();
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
  tarvonic::teste::PastaTemporaria pasta;
  BackendAvulso backend(pasta.caminho());
  ASSERT_TRUE(backend.pronto()) << ler(backend.erros);
  const fs::path& recebido = backend.recebido;
  const std::string agente_exe = caminho_do_agente();
  const fs::path atualizacao = pasta.caminho() / "cfg" / "tarvonic" / "atualizacao";
  const std::vector<std::string> ambiente{"TARVONIC_BACKEND_URL=" + backend.url(),
                                          "TARVONIC_CONFIG_DIR=" + (pasta.caminho() / "cfg").string(),
                                          "HOME=" + pasta.caminho().string(), "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"};

  deixar_sobras(atualizacao);
  {
    Processo agente(agente_exe, {}, pasta.caminho() / "simples.out", pasta.caminho() / "simples.err", ambiente);
    ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 1, 10s)) << ler(pasta.caminho() / "simples.out");
  }
  EXPECT_FALSE(fs::exists(atualizacao / "tarvonic-agent.new.exe"));
  EXPECT_FALSE(fs::exists(atualizacao / "tarvonic-atualizador.exe"));
  EXPECT_FALSE(fs::exists(atualizacao / "novo"));
  EXPECT_TRUE(fs::exists(atualizacao / "destino"));
  EXPECT_FALSE(fs::exists(atualizacao / "atualizacao.ok"));

  // After an update the leftovers wait for the proof: the helper may still be using them.
  deixar_sobras(atualizacao);
  Processo agente(agente_exe, {"--atualizado"}, pasta.caminho() / "novo.out", pasta.caminho() / "novo.err", ambiente);
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 2, 10s)) << ler(pasta.caminho() / "novo.out");
  ASSERT_TRUE(esperar(pasta.caminho() / "novo.out", "versão nova conectada e firme; avisando o ajudante", 1, 40s))
      << ler(pasta.caminho() / "novo.out");
  EXPECT_EQ(ler(atualizacao / "atualizacao.ok"), "ok");
  EXPECT_TRUE(fs::exists(atualizacao / "tarvonic-agent.new.exe"));
  EXPECT_TRUE(fs::exists(atualizacao / "novo"));
}

// The wait status once the process ended within `limite`; it is then reaped and forgotten.
std::optional<int> fim_de(Processo& p, std::chrono::milliseconds limite) {
  const auto ate = std::chrono::steady_clock::now() + limite;
  int st = 0;
  while (::waitpid(p.pid, &st, WNOHANG) != p.pid) {
    if (std::chrono::steady_clock::now() >= ate) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  p.pid = -1;
  return st;
}

// "uninstall" from the command line, with the environment the running agent has: the agent ends
// cleanly (it would otherwise stay connected and controllable), its start at login goes, and the
// configuration stays, pairing included.
TEST(WholeAgent, UninstallFromTheCommandLineEndsTheRunningAgentAndKeepsItsPairing) {
  tarvonic::teste::PastaTemporaria pasta;
  BackendAvulso backend(pasta.caminho());
  ASSERT_TRUE(backend.pronto()) << ler(backend.erros);
  const fs::path& recebido = backend.recebido;
  const std::string agente_exe = caminho_do_agente();
  const fs::path casa = pasta.caminho() / "casa";
  const fs::path cfg = pasta.caminho() / "cfg" / "tarvonic";
  const std::vector<std::string> ambiente{"TARVONIC_BACKEND_URL=" + backend.url(),
                                          "TARVONIC_CONFIG_DIR=" + (pasta.caminho() / "cfg").string(),
                                          "HOME=" + casa.string(),
                                          "XDG_CONFIG_HOME=" + (casa / ".config").string(),
                                          "XDG_DATA_HOME=" + (casa / ".local/share").string(),
                                          "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"};
  const fs::path autostart = casa / ".config/autostart/com.tarvonic.agente.desktop";
  const fs::path menu = casa / ".local/share/applications/com.tarvonic.agente.desktop";

  // A plain start, as at login: it registers itself first.
  Processo agente(agente_exe, {}, pasta.caminho() / "agente.out", pasta.caminho() / "agente.err", ambiente);
  ASSERT_GT(agente.pid, 0);
  ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 1, 10s)) << ler(pasta.caminho() / "agente.out");
  ASSERT_TRUE(fs::exists(autostart)) << ler(pasta.caminho() / "agente.out");
  const pid_t pid_do_agente = agente.pid;

  Processo desinstalar(agente_exe, {"uninstall"}, pasta.caminho() / "uninstall.out",
                       pasta.caminho() / "uninstall.err", ambiente);
  ASSERT_GT(desinstalar.pid, 0);
  const pid_t pid_do_comando = desinstalar.pid;
  const auto fim_do_comando = fim_de(desinstalar, 20s);
  ASSERT_TRUE(fim_do_comando) << "uninstall did not end";
  EXPECT_TRUE(WIFEXITED(*fim_do_comando) && WEXITSTATUS(*fim_do_comando) == 0)
      << *fim_do_comando << ler(pasta.caminho() / "uninstall.err");
  const std::string saida = ler(pasta.caminho() / "uninstall.out");
  EXPECT_NE(saida.find("o Tarvonic que estava rodando (pid " + std::to_string(pid_do_agente) + ") foi encerrado"),
            std::string::npos)
      << saida;
  EXPECT_NE(saida.find("Desinstalado: o Tarvonic não inicia mais com o computador.\n"
                       "Este computador continua pareado; as configurações ficam em " +
                       cfg.string() + ".\n"),
            std::string::npos)
      << saida;

  // The running agent is gone by the time the command returns, and it went as "Sair" goes.
  const auto fim_do_agente = fim_de(agente, 1s);
  ASSERT_TRUE(fim_do_agente) << "the running agent stayed up\n" << ler(pasta.caminho() / "agente.out");
  EXPECT_TRUE(WIFEXITED(*fim_do_agente) && WEXITSTATUS(*fim_do_agente) == 0) << *fim_do_agente;
  EXPECT_NE(ler(cfg / "agent.log").find("encerrando a pedido do processo " + std::to_string(pid_do_comando) +
                                        " (SIGTERM)"),
            std::string::npos)
      << ler(cfg / "agent.log");

  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(menu));
  // Pairing and settings stay: only the window's uninstall unpairs and deletes them.
  EXPECT_FALSE(ler(cfg / "device_id").empty());
  EXPECT_TRUE(fs::exists(cfg / "agent.log"));
  EXPECT_EQ(contar(ler(recebido), R"("type":"unpair")"), 0u);
}

// A backend text nested deeper than the reader goes, named by its first key.
std::string aninhado(const std::string& chave) {
  std::string t;
  for (int i = 0; i < 1001; ++i) t += "{\"" + chave + "\":";
  return t + "1" + std::string(1001, '}');
}

// Two refused texts within a second: the second's line, held back by the burst bound, shows once the
// interval has passed with no line after it; one held back when SIGTERM comes shows before the agent ends.
TEST(WholeAgent, ARefusalHeldBackIsWrittenAfterItsIntervalAndAtSigterm) {
  tarvonic::teste::PastaTemporaria pasta;
  int tubo[2];
  ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
  BackendAvulso backend(pasta.caminho(), tubo[0]);
  ::close(tubo[0]);
  ASSERT_TRUE(backend.pronto()) << ler(backend.erros);
  const fs::path erros = pasta.caminho() / "agente.err";
  Processo agente(caminho_do_agente(), {}, pasta.caminho() / "agente.out", erros,
                  {"TARVONIC_BACKEND_URL=" + backend.url(), "TARVONIC_CONFIG_DIR=" + (pasta.caminho() / "cfg").string(),
                   "HOME=" + pasta.caminho().string(), "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"});
  ASSERT_GT(agente.pid, 0);
  ASSERT_TRUE(esperar(backend.recebido, R"({"type":"hello")", 1, 10s)) << ler(pasta.caminho() / "agente.out");
  const auto enviar = [&](const std::string& linha) {
    const std::string l = linha + "\n";
    return ::write(tubo[1], l.data(), l.size()) == static_cast<ssize_t>(l.size());
  };
  const std::string razao = "recursion limit exceeded";

  ASSERT_TRUE(enviar(aninhado("primeiro")));
  ASSERT_TRUE(enviar(aninhado("segundo")));
  EXPECT_TRUE(esperar(erros, razao, 2, 2500ms)) << ler(erros);
  EXPECT_EQ(contar(ler(erros), R"(servidor: {"segundo":{"segundo":)"), 1u) << ler(erros);

  // A burst of its own, the agent stopped within its interval: the backend's error line, of another
  // kind and sent last, shows that the held-back text was read.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(enviar(aninhado("terceiro")));
  ASSERT_TRUE(enviar(aninhado("quarto")));
  ASSERT_TRUE(enviar(R"({"type":"error","message":"marca"})"));
  ASSERT_TRUE(esperar(erros, "Erro do backend: marca", 1, 5s)) << ler(erros);
  ::kill(agente.pid, SIGTERM);
  const auto fim = fim_de(agente, 10s);
  ::close(tubo[1]);
  ASSERT_TRUE(fim) << "the agent did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*fim) && WEXITSTATUS(*fim) == 0) << *fim;
  EXPECT_EQ(contar(ler(erros), razao), 4u) << ler(erros);
  EXPECT_EQ(contar(ler(erros), R"(servidor: {"quarto":{"quarto":)"), 1u) << ler(erros);
}

// A configuration folder another user owns or can write in would hand that user the backend address
// (its agent.conf) and this user's journal (a link in agent.log's place): the agent refuses to start
// on it. In a folder of its own, a link in the journal's place is not followed.
TEST(WholeAgent, RefusesAConfigurationFolderThatIsNotTheUsers) {
  tarvonic::teste::PastaTemporaria pasta;
  BackendAvulso backend(pasta.caminho());
  ASSERT_TRUE(backend.pronto()) << ler(backend.erros);
  const fs::path& recebido = backend.recebido;
  const std::string agente_exe = caminho_do_agente();

  struct Caso {
    const char* nome;
    uid_t dono;
    mode_t modo;
    bool recusada;
  };
  const Caso casos[] = {
      {"de outro usuário", 12345, 0700, true},
      {"aberta a todos", 0, 0777, true},
      {"do usuário", 0, 0700, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const fs::path base = pasta.caminho() / c.nome;
    fs::create_directories(base / "tarvonic");
    std::ofstream(base / "tarvonic" / "agent.conf") << "TARVONIC_BACKEND_URL=" + backend.url() + "\n";
    const fs::path vitima = pasta.caminho() / (std::string(c.nome) + ".vitima");
    std::ofstream(vitima) << "intacto\n";
    fs::create_symlink(vitima, base / "tarvonic" / "agent.log");
    ASSERT_EQ(::chown(base.c_str(), c.dono, 0), 0);
    ASSERT_EQ(::chmod(base.c_str(), c.modo), 0);
    const fs::path saida = pasta.caminho() / (std::string(c.nome) + ".out");
    const fs::path erros = pasta.caminho() / (std::string(c.nome) + ".err");
    Processo agente(agente_exe, {}, saida, erros,
                    {"TARVONIC_BACKEND_URL=", "TARVONIC_CONFIG_DIR=" + base.string(), "HOME=" + pasta.caminho().string(),
                     "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9"});
    ASSERT_GT(agente.pid, 0);
    if (c.recusada) {
      int estado = 0;
      pid_t fim = 0;
      for (int i = 0; i < 200 && (fim = ::waitpid(agente.pid, &estado, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(50ms);
      ASSERT_EQ(fim, agente.pid) << "still running: " << ler(saida) << ler(erros);
      agente.pid = -1;
      ASSERT_TRUE(WIFEXITED(estado)) << ler(saida) << ler(erros);
      EXPECT_EQ(WEXITSTATUS(estado), 1);
      EXPECT_NE(ler(erros).find("pasta de configuração recusada: " + base.string()), std::string::npos) << ler(erros);
      EXPECT_EQ(contar(ler(recebido), R"({"type":"hello")"), 0u) << "connected where another user's file said";
    } else {
      ASSERT_TRUE(esperar(recebido, R"({"type":"hello")", 1, 10s)) << ler(saida) << ler(erros);
      EXPECT_NE(ler(saida).find("conectado ao backend"), std::string::npos);
    }
    EXPECT_EQ(ler(vitima), "intacto\n");
  }
}

}  // namespace
