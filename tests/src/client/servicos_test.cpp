// The desktop services through a backend connection: every request kind is answered exactly once
// with its request_id, with the running program, the frontmost one and the keep-awake state the
// computer really has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agente.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/x_app.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;

using Mensagem = teste_cliente::Recebida;

// Every text the agent sends within `limite`, heartbeats left out.
std::vector<Mensagem> mensagens(TestBackend& backend, std::chrono::milliseconds limite) {
  std::vector<Mensagem> r;
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    auto e = backend.next(std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now()));
    if (!e) break;
    if (e->kind != TestBackend::Event::Kind::text) continue;
    auto v = json::parse(e->data);
    if (!v || !v->find("type") || v->find("type")->as_string() == "heartbeat") continue;
    r.push_back({e->data, std::move(*v)});
  }
  return r;
}

std::string texto(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

TEST(Servicos, EveryRequestIsAnsweredOnceWithItsIdFromTheRealDesktop) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  teste_cliente::Agente agente;
  // No system programs in the lists, and a keep-awake hold that only records that it ran.
  teste::Variavel dados{"XDG_DATA_HOME", (agente.pasta.pasta / "dados").string()};
  teste::Variavel dirs{"XDG_DATA_DIRS", (agente.pasta.pasta / "nenhum").string()};
  const auto bin = agente.pasta.pasta / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin / "systemd-inhibit");
    f << "#!/bin/sh\necho \"$@\" >> '" << (agente.pasta.pasta / "inibido").string() << "'\nexec sleep 600\n";
  }
  ::chmod((bin / "systemd-inhibit").c_str(), 0755);
  teste::Variavel caminho{"PATH", bin.string() + ":" + std::getenv("PATH")};

  testkit::XApp bloco(TARVONIC_X_APP_EXE, {"--name", "Bloco", "--class", "bloco.Bloco", "--icon", "16x200"});
  ASSERT_TRUE(bloco.pronto());
  const std::string pid = std::to_string(bloco.pid());

  TestBackend backend;
  agente.conectar(backend.url(), TemposDaConexao{}, false);
  ASSERT_TRUE(backend.next_text(5s));
  ASSERT_TRUE(backend.wait_connections(1, 5s));

  for (const std::string& m : {
           R"({"type":"focus_app","id":")" + pid + R"("})",
           std::string(R"({"type":"system_info","request_id":"s1"})"),
           std::string(R"({"type":"foreground_info","request_id":"f1"})"),
           std::string(R"({"type":"list_apps","request_id":"a1","kind":"running"})"),
           std::string(R"({"type":"list_apps","request_id":"a2","kind":"installed"})"),
           std::string(R"({"type":"keep_awake_info","request_id":"k1"})"),
           std::string(R"({"type":"keep_awake","enabled":true})"),
           std::string(R"({"type":"keep_awake_info","request_id":"k2"})"),
           std::string(R"({"type":"unpaired"})"),
           std::string(R"({"type":"controle","viewers":[{"nome":"Ana","aparelho":"Pixel"}]})"),
       }) {
    ASSERT_TRUE(backend.send_text(m));
  }
  const auto recebidas = mensagens(backend, 6s);
  std::map<std::string, std::vector<const Mensagem*>> por_id;
  for (const auto& m : recebidas) {
    if (auto* id = m.find("request_id")) por_id[texto(id)].push_back(&m);
  }
  const std::map<std::string, std::string> esperado{{"s1", "system_stats"}, {"f1", "foreground_app"},
                                                    {"a1", "app_list"},     {"a2", "app_list"},
                                                    {"k1", "keep_awake_state"}, {"k2", "keep_awake_state"}};
  ASSERT_EQ(por_id.size(), esperado.size());
  for (const auto& [id, tipo] : esperado) {
    ASSERT_EQ(por_id[id].size(), 1u) << id;
    EXPECT_EQ(texto(por_id[id][0]->find("type")), tipo) << id;
  }

  const json::Value& stats = *por_id["s1"][0]->find("stats");
  EXPECT_GT(stats.find("memory_total")->as_number().as_u64().value_or(0), 0u) << por_id["s1"][0]->texto;
  EXPECT_GT(stats.find("uptime_seconds")->as_number().as_u64().value_or(0), 0u) << por_id["s1"][0]->texto;

  // The program the phone brought forward is the frontmost one.
  const json::Value* app = por_id["f1"][0]->find("app");
  ASSERT_TRUE(app && app->is_object()) << por_id["f1"][0]->texto;
  EXPECT_EQ(texto(app->find("name")), "Bloco");
  EXPECT_EQ(texto(app->find("exe")), "tarvonic-x-app");

  const json::Value& rodando = *por_id["a1"][0]->find("apps");
  ASSERT_EQ(rodando.as_array().size(), 1u) << por_id["a1"][0]->texto;
  EXPECT_EQ(texto(rodando.as_array()[0].find("id")), pid);
  EXPECT_EQ(texto(rodando.as_array()[0].find("name")), "Bloco");
  EXPECT_TRUE(por_id["a2"][0]->find("apps")->as_array().empty());

  // Off, then on: the hold follows at once (no power supply here counts as not on battery).
  EXPECT_EQ(por_id["k1"][0]->texto,
            R"({"type":"keep_awake_state","request_id":"k1","enabled":false,"holding":false,"source":"unknown"})");
  EXPECT_EQ(por_id["k2"][0]->texto,
            R"({"type":"keep_awake_state","request_id":"k2","enabled":true,"holding":true,"source":"unknown"})");

  const gui::Estado e = agente.estado();
  EXPECT_TRUE(e.desvinculado);
  ASSERT_EQ(e.controladores.size(), 1u);
  EXPECT_EQ(e.controladores[0].nome, "Ana");
  EXPECT_TRUE(e.manter_pronto);
  EXPECT_TRUE(e.segurando);
  std::ifstream conf(agente.pasta.dir() / "agent.conf");
  const std::string salvo((std::istreambuf_iterator<char>(conf)), {});
  EXPECT_NE(salvo.find("TARVONIC_KEEP_AWAKE=1"), std::string::npos) << salvo;
  std::ifstream inibido(agente.pasta.pasta / "inibido");
  const std::string argumentos((std::istreambuf_iterator<char>(inibido)), {});
  EXPECT_NE(argumentos.find("--what=sleep "), std::string::npos) << argumentos;

  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(5s));
}

}  // namespace
}  // namespace tarvonic::client
