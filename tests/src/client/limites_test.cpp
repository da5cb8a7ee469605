// A backend that asks for too much at once: a text that takes minutes to type, more uploads than
// descriptors, replies asked for while no descriptor is left. The connection stays up, keeps its
// heartbeat, and every reply says what it could not do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agente.hpp"
#include "src/client/arquivos.hpp"
#include "src/client/passos.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;
using teste_cliente::abertos;
using teste_cliente::campo;
using teste_cliente::proxima;
using Relogio = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The process's soft descriptor limit, lowered for one scope.
struct LimiteDeDescritores {
  rlimit antes{};
  explicit LimiteDeDescritores(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &antes);
    rlimit r = antes;
    r.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ~LimiteDeDescritores() { ::setrlimit(RLIMIT_NOFILE, &antes); }
};

// Takes every descriptor left until the scope ends.
struct Esgotados {
  std::vector<int> fds;
  Esgotados() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  }
  ~Esgotados() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(Limites, ALongTextOfMissingCharactersNeverStopsTheHeartbeat) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  teste_cliente::Agente agente;
  TestBackend backend;
  TemposDaConexao t;
  t.batimento = 250ms;
  t.silencio = 3s;
  t.entrada.por_mensagem = 2s;
  testing::internal::CaptureStdout();
  agente.conectar(backend.url(), t, false);
  ASSERT_TRUE(backend.next_text(5s));  // the hello
  ASSERT_TRUE(backend.wait_connections(1, 5s));

  // Distinct characters no keyboard map has: each one borrows a spare key in turn. Typed on the
  // loop, this text would hold it for far longer than the silence limit.
  std::string texto;
  for (char32_t c = 0x4E00; c < 0x4E00 + 6000; ++c) {
    texto += static_cast<char>(0xE0 | (c >> 12));
    texto += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    texto += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_TRUE(backend.send_text(R"({"type":"input","action":{"kind":"key_text","text":")" + texto + R"("}})"));
  std::atomic<bool> parar{false};
  std::thread pings([&] {
    while (!parar) {
      backend.send_ping();
      std::this_thread::sleep_for(200ms);
    }
  });
  std::vector<Relogio::time_point> batidas;
  const auto inicio = Relogio::now();
  (void)proxima(backend, "nenhuma", 3s, &batidas);
  // The loop answers at once meanwhile.
  ASSERT_TRUE(backend.send_text(R"({"type":"system_info","request_id":"s1"})"));
  auto resposta = proxima(backend, "system_stats", 3s, &batidas);
  parar = true;
  pings.join();
  const std::string saida = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(resposta);
  EXPECT_EQ(campo(resposta->valor, "request_id"), "s1");
  ASSERT_GE(batidas.size(), 6u);
  auto anterior = inicio;
  for (auto b : batidas) {
    EXPECT_LT(b - anterior, 1500ms);
    anterior = b;
  }
  EXPECT_FALSE(agente.terminou(0ms));
  EXPECT_TRUE(agente.estado().conectado);
  // The text was still being typed when its bound cut it.
  EXPECT_NE(saida.find("entrada: texto cortado após"), std::string::npos) << saida;
  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(10s));
}

TEST(Limites, UploadsAreBoundedAndRepliesMadeWithoutDescriptorsSaySo) {
  teste_cliente::Agente agente;
  TestBackend backend;
  agente.conectar(backend.url(), TemposDaConexao{}, false);
  ASSERT_TRUE(backend.next_text(5s));
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  LimiteDeDescritores limite(abertos() + 64);

  // Far more uploads than descriptors: the ones past the bound are refused, each with its own text.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(backend.send_text(R"({"type":"write_file_begin","transfer_id":"u)" + std::to_string(i) +
                                  R"(","name":"a.txt","size":1})"));
  }
  for (std::size_t i = MAX_ENVIOS; i < 200; ++i) {
    auto feito = proxima(backend, "file_done", 10s);
    ASSERT_TRUE(feito) << i;
    EXPECT_EQ(campo(feito->valor, "transfer_id"), "u" + std::to_string(i));
    EXPECT_EQ(campo(feito->valor, "detail"), "envios demais abertos ao mesmo tempo (no máximo 16)");
  }

  struct Pedido {
    const char* texto;
    const char* resposta;
  };
  const Pedido pedidos[] = {
      {R"({"type":"system_info","request_id":"p1"})", "system_stats"},
      {R"({"type":"list_apps","request_id":"p2","kind":"installed"})", "app_list"},
      {R"({"type":"clipboard_get","request_id":"p3"})", "clipboard"},
      {R"({"type":"list_monitors","request_id":"p4"})", "monitor_list"},
  };
  const auto pedir = [&](std::string_view erro_esperado) {
    for (const auto& p : pedidos) {
      ASSERT_TRUE(backend.send_text(p.texto));
      auto r = proxima(backend, p.resposta, 10s);
      ASSERT_TRUE(r) << p.resposta;
      if (erro_esperado.empty()) {
        EXPECT_EQ(r->find("error"), nullptr) << p.resposta;
      } else {
        EXPECT_EQ(campo(r->valor, "error"), erro_esperado) << p.resposta;
      }
    }
  };
  // The bounded uploads left room for the replies.
  pedir("");
  {
    Esgotados esgotados;
    ASSERT_FALSE(esgotados.fds.empty());
    pedir("descritores de arquivo esgotados no computador");
  }
  pedir("");
  EXPECT_FALSE(agente.terminou(0ms));
  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(10s));
}

}  // namespace
}  // namespace tarvonic::client
