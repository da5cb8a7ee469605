// A whole update through the real agent: an installed copy finds a new build on its backend's
// host, downloads and checks it, hands over to its helper and exits; the helper swaps the folder
// and starts the new copy, which connects to the backend and proves itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/system/atualizacao.hpp"
#include "tests/src/system/servidor_https.hpp"
#include "tools/test_backend/test_backend.hpp"

extern char** environ;

namespace tarvonic::atualizacao {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tarvonic::teste::esperar;
using tarvonic::teste::ler;

pid_t lancar(const std::vector<std::string>& args, const std::vector<std::string>& ambiente,
             const fs::path& saida) {
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&acoes, 1, 2);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Each name once: a shell keeps the last of two copies, the agent's getenv the first.
  std::vector<std::string> env_s = ambiente;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string nome = v.substr(0, v.find('=') + 1);
    bool dado = false;
    for (const auto& a : ambiente) dado = dado || a.rfind(nome, 0) == 0;
    if (!dado) env_s.push_back(v);
  }
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &acoes, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&acoes);
  return pid;
}

TEST(AtualizacaoInteira, AnInstalledAgentInstallsTheSignedBuildAndTheNewCopyProvesItself) {
  teste::PastaTemporaria pasta;
  const fs::path agente = fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent";
  const fs::path raiz = pasta / "raiz";
  const fs::path instalado = raiz / "Tarvonic" / "tarvonic-agent";
  const fs::path cfg = pasta / "cfg";
  const fs::path pasta_do_agente = cfg / "tarvonic";
  const fs::path pid_do_novo = pasta / "novo.pid";

  // The installed copy is the built agent itself (a hard link when the folders share a file system).
  fs::create_directories(instalado.parent_path());
  std::error_code ec;
  fs::create_hard_link(agente, instalado, ec);
  if (ec) fs::copy_file(agente, instalado);

  // The published build: a "Tarvonic" folder whose tarvonic-agent notes its pid and runs the built
  // agent, so the new copy is the real agent with the arguments the helper gives it.
  const fs::path montagem = pasta / "montagem";
  fs::create_directories(montagem / "Tarvonic");
  const fs::path novo = montagem / "Tarvonic" / "tarvonic-agent";
  std::ofstream(novo) << "#!/bin/sh\necho $$ > '" << pid_do_novo.string() << "'\nexec '" << agente.string()
                      << "' \"$@\"\n";
  fs::permissions(novo, fs::perms(0755));
  const fs::path zip = pasta / "Tarvonic-linux.zip";
  ASSERT_EQ(std::system(("cd '" + montagem.string() + "' && /usr/bin/zip -q -r -X '" + zip.string() +
                         "' Tarvonic").c_str()),
            0);
  const ensaio::ParDeChaves par;
  const std::string bytes = ler(zip);

  testkit::TestBackend::Options o;
  o.tls = true;
  o.files = {{"/baixar/Tarvonic-linux.zip", bytes},
             {"/baixar/Tarvonic-linux.zip.sha256", *resumo_de_arquivo(zip) + "\n"},
             {"/baixar/Tarvonic-linux.zip.sig", par.assinar(bytes)},
             {"/baixar/Tarvonic-linux-agente.sha256", *resumo_de_arquivo(novo) + "\n"}};
  testkit::TestBackend backend(o);

  const fs::path saida = pasta / "agente.out";
  const pid_t velho = lancar({instalado.string(), "run"},
                             {"TARVONIC_BACKEND_URL=" + backend.url(), "TARVONIC_CONFIG_DIR=" + cfg.string(),
                              "HOME=" + pasta.caminho().string(), "SSL_CERT_FILE=" + backend.ca_file(),
                              "TARVONIC_UPDATE_PUBLIC_KEY=" + par.base64,
                              "TARVONIC_ICE_SERVERS=stun:127.0.0.1:9",
                              "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (pasta / "sem").string()},
                             saida);
  ASSERT_GT(velho, 0);
  const auto diario = [&] { return ler(pasta_do_agente / "agent.log"); };
  const auto tudo = [&] { return "--- saída\n" + ler(saida) + "--- diário\n" + diario(); };
  struct Fim {
    pid_t velho;
    fs::path pid_do_novo;
    ~Fim() {
      if (velho > 0 && ::waitpid(velho, nullptr, WNOHANG) == 0) {
        ::kill(velho, SIGKILL);
        ::waitpid(velho, nullptr, 0);
      }
      std::ifstream f(pid_do_novo);
      pid_t p = 0;
      if (f >> p && p > 0) ::kill(p, SIGKILL);
    }
  } fim{velho, pid_do_novo};

  ASSERT_TRUE(backend.wait_connections(1, 30s)) << tudo();
  // The first check comes 120 s after the start; nobody controls the computer, so it installs.
  int status = -1;
  ASSERT_TRUE(esperar([&] { return ::waitpid(velho, &status, WNOHANG) == velho; }, 200s, 200ms)) << tudo();
  fim.velho = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tudo();
  const auto no_ar = [&] { return diario().find("atualizador: versão nova no ar") != std::string::npos; };
  ASSERT_TRUE(esperar(no_ar, 90s, 200ms)) << tudo();

  const std::string d = diario();
  for (const char* linha : {"há versão nova do Tarvonic no site",
                            "instalando a versão nova: ninguém está controlando",
                            "passando ao ajudante", "saindo para o ajudante trocar o executável",
                            "versão nova conectada e firme; avisando o ajudante"}) {
    EXPECT_NE(d.find(linha), std::string::npos) << linha << "\n" << tudo();
  }
  EXPECT_GE(backend.connections(), 2);
  EXPECT_EQ(ler(instalado), ler(novo));
  EXPECT_FALSE(fs::exists(raiz / "Tarvonic.old"));
  EXPECT_EQ(ler(pasta_do_agente / "atualizacao-tentada"), *resumo_de_arquivo(novo));
  EXPECT_FALSE(fs::exists(pasta_do_agente / "atualizacao" / "tarvonic-agent.new.exe"));
}

}  // namespace
}  // namespace tarvonic::atualizacao
