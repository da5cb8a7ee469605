// A measurement, not a test (disabled; run it with --gtest_also_run_disabled_tests): the built agent
// against the in-process test backend and a phone of our own lower layers, on a 1280x800 Xvfb. It
// prints the agent's CPU and the backend's reply times (list_monitors every 100 ms) on a still screen,
// under a flood of key-frame requests (3,000 a second) on the still screen, and on a moving screen.
// TARVONIC_MEDIDA_AGENTE names another agent executable to measure (an older build, say).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ambiente.hpp"
#include "client/agente.hpp"
#include "client/celular.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using tarvonic::client::teste_cliente::Celular;
using testkit::TestBackend;

// User plus system CPU of a process, in seconds.
double cpu_de(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto fecha = s.rfind(')');
  if (fecha == std::string::npos) return 0;
  std::istringstream campos(s.substr(fecha + 2));
  std::string c;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && campos >> c; ++i) {
    if (i == 14) ut = std::stoull(c);
    if (i == 15) st = std::stoull(c);
  }
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ms(Relogio::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Fase {
  std::string nome;
  double cpu = 0;
  std::vector<double> respostas;  // ms
  std::size_t enviadas = 0;
  std::size_t chaves = 0;
  std::size_t pedidos = 0;
  std::uintmax_t bytes_de_saida = 0;
};

void mostrar(const Fase& f) {
  std::vector<double> r = f.respostas;
  std::sort(r.begin(), r.end());
  auto q = [&](double p) {
    return r.empty() ? -1.0 : r[std::min(r.size() - 1, static_cast<std::size_t>(p * static_cast<double>(r.size())))];
  };
  std::printf("%-34s cpu %.2f núcleos · respostas %zu/%zu mediana %.1f ms p95 %.1f ms máx %.1f ms · "
              "%zu quadros-chave · %zu pedidos · %ju bytes de saída\n",
              f.nome.c_str(), f.cpu, r.size(), f.enviadas, q(0.5), q(0.95), r.empty() ? -1.0 : r.back(), f.chaves,
              f.pedidos, f.bytes_de_saida);
  std::fflush(stdout);
}

TEST(Medida, DISABLED_KeyFrameRequestFlood) {
  tarvonic::teste::PastaTemporaria pasta;
  testkit::Xvfb x({"-screen", "0", "1280x800x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope tela(x);
  ASSERT_EQ(x.run("xsetroot -solid grey"), 0);
  TestBackend backend;

  const char* outro = std::getenv("TARVONIC_MEDIDA_AGENTE");
  const std::string agente_exe =
      outro ? outro : (fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent").string();
  const fs::path saida = pasta.caminho() / "agente.out";
  std::vector<std::string> env_s = {"TARVONIC_BACKEND_URL=" + backend.url(),
                                    "TARVONIC_CONFIG_DIR=" + (pasta.caminho() / "cfg").string(),
                                    "HOME=" + pasta.caminho().string(), "TARVONIC_ICE_LOOPBACK=1"};
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&acoes, 2, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv{const_cast<char*>(agente_exe.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, agente_exe.c_str(), &acoes, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&acoes);
  struct Fim {
    pid_t pid;
    ~Fim() { testkit::stop_child(pid); }
  } fim{pid};
  ASSERT_TRUE(tarvonic::client::teste_cliente::proxima(backend, "hello", 10s));

  Celular celular;
  ASSERT_TRUE(celular.conectar(backend));
  ASSERT_TRUE(rtctest::run_until(celular.io, [&] { return !celular.quadros_chave.empty(); }, 10s));
  celular.io.run_for(2s);

  // One phase: `pedidos_por_ms` key-frame requests a millisecond, list_monitors every 100 ms.
  int proxima_pergunta = 0;
  std::vector<Relogio::time_point> enviadas;
  auto medir = [&](const std::string& nome, std::chrono::seconds duracao, std::size_t pedidos_por_ms) {
    Fase f{nome};
    const std::size_t primeira = enviadas.size();
    auto ler_respostas = [&] {
      while (auto e = backend.next(0ms)) {
        if (e->kind != TestBackend::Event::Kind::text) continue;
        auto v = tarvonic::json::parse(e->data);
        if (!v || !v->find("type") || v->find("type")->as_string() != "monitor_list") continue;
        const std::size_t i = std::stoul(v->find("request_id")->as_string().substr(1));
        if (i >= primeira) f.respostas.push_back(ms(Relogio::now() - enviadas.at(i)));
      }
    };
    const std::size_t chaves_antes = celular.quadros_chave.size();
    const std::uintmax_t saida_antes = fs::file_size(saida);
    const double cpu_antes = cpu_de(pid);
    const auto inicio = Relogio::now();
    for (auto agora = inicio; agora - inicio < duracao; agora = Relogio::now()) {
      const auto devidos =
          static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(agora - inicio).count()) *
          pedidos_por_ms;
      for (; f.pedidos < devidos; ++f.pedidos) celular.pedir_quadro_chave();
      if (agora - inicio >= static_cast<int>(enviadas.size() - primeira) * 100ms) {
        enviadas.push_back(Relogio::now());
        const std::string id = "r" + std::to_string(proxima_pergunta++);
        (void)backend.send_text(R"({"type":"list_monitors","request_id":")" + id + "\"}");
      }
      celular.io.run_for(1ms);
      ler_respostas();
    }
    f.cpu = (cpu_de(pid) - cpu_antes) / std::chrono::duration<double>(Relogio::now() - inicio).count();
    f.enviadas = enviadas.size() - primeira;
    // The replies still owed come late, as they would: wait for them outside the CPU figure.
    rtctest::run_until(celular.io, [&] {
      ler_respostas();
      return f.respostas.size() == f.enviadas;
    }, 60s);
    f.chaves = celular.quadros_chave.size() - chaves_antes;
    f.bytes_de_saida = fs::file_size(saida) - saida_antes;
    mostrar(f);
    celular.io.run_for(2s);
  };

  medir("tela parada", 5s, 0);
  medir("tela parada, 3.000 PLI/s", 10s, 3);
  {
    const std::string animar = "DISPLAY=" + x.display() + " python3 " + TARVONIC_SOURCE_DIR +
                               "/tools/phone/x_animate.py 0 0 1280 800 30 >/dev/null";
    std::FILE* anima = ::popen(animar.c_str(), "w");
    ASSERT_TRUE(anima);
    celular.io.run_for(1s);
    medir("tela em movimento (30 fps)", 5s, 0);
    medir("tela em movimento, 3.000 PLI/s", 10s, 3);
    ::pclose(anima);
  }
}

}  // namespace
