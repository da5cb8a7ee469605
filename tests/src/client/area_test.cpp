// The clipboard through a backend connection: the phone's text reaches other programs, theirs
// reaches the phone once sync is on, and nothing echoes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agente.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;

// The agent's next message of `tipo` (heartbeats and others skipped), or "" within the limit.
std::string proxima(TestBackend& backend, std::string_view tipo, std::chrono::milliseconds limite) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    auto e = backend.next(std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now()));
    if (!e) break;
    if (e->kind != TestBackend::Event::Kind::text) continue;
    auto v = json::parse(e->data);
    if (!v) continue;
    const json::Value* t = v->find("type");
    if (t && t->is_string() && t->as_string() == tipo) return e->data;
  }
  return "";
}

std::string saida_de(const std::string& comando) {
  std::string r;
  if (FILE* p = ::popen(comando.c_str(), "r")) {
    char b[256];
    while (std::size_t n = std::fread(b, 1, sizeof b, p)) r.append(b, n);
    ::pclose(p);
  }
  return r;
}

TEST(Area, ThePhonesTextReachesOtherProgramsAndTheirsReachesThePhoneOnce) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  TestBackend backend;
  teste_cliente::Agente agente;
  agente.conectar(backend.url(), Tempos{}, false);
  ASSERT_TRUE(backend.next_text(5s));
  ASSERT_TRUE(backend.wait_connections(1, 5s));

  ASSERT_TRUE(backend.send_text(R"({"type":"clipboard_sync","enabled":true})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"clipboard_set","text":"do celular: olá"})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"clipboard_get","request_id":"c1"})"));
  const std::string resposta = proxima(backend, "clipboard", 5s);
  EXPECT_NE(resposta.find(R"("request_id":"c1","text":"do celular: olá")"), std::string::npos) << resposta;
  EXPECT_EQ(saida_de("xclip -o -selection clipboard"), "do celular: olá");
  // The phone's own text is not sent back to it.
  EXPECT_EQ(proxima(backend, "clipboard_changed", 2500ms), "");

  ASSERT_EQ(x.run("printf 'do computador' | xclip -i -selection clipboard"), 0);
  const std::string mudou = proxima(backend, "clipboard_changed", 5s);
  EXPECT_EQ(mudou, R"({"type":"clipboard_changed","text":"do computador"})");
  EXPECT_EQ(proxima(backend, "clipboard_changed", 2500ms), "") << "reported once";

  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(5s));
}

}  // namespace
}  // namespace tarvonic::client
