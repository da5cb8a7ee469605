// The clipboard through a backend connection: the phone's text reaches other programs, theirs
// reaches the phone once sync is on, and nothing echoes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agente.hpp"
#include "ambiente.hpp"
#include "rt/spawn.hpp"
#include "src/client/area.hpp"
#include "src/util/base64.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using protocol::ClientMessage;
using testkit::TestBackend;

using teste_cliente::proxima;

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
  agente.conectar(backend.url(), TemposDaConexao{}, false);
  ASSERT_TRUE(backend.next_text(5s));
  ASSERT_TRUE(backend.wait_connections(1, 5s));

  ASSERT_TRUE(backend.send_text(R"({"type":"clipboard_sync","enabled":true})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"clipboard_set","text":"do celular: olá"})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"clipboard_get","request_id":"c1"})"));
  const auto resposta = proxima(backend, "clipboard", 5s);
  ASSERT_TRUE(resposta);
  EXPECT_NE(resposta->texto.find(R"("request_id":"c1","text":"do celular: olá")"), std::string::npos)
      << resposta->texto;
  EXPECT_EQ(saida_de("xclip -o -selection clipboard"), "do celular: olá");
  // The phone's own text is not sent back to it.
  EXPECT_FALSE(proxima(backend, "clipboard_changed", 2500ms));

  ASSERT_EQ(x.run("printf 'do computador' | xclip -i -selection clipboard"), 0);
  const auto mudou = proxima(backend, "clipboard_changed", 5s);
  ASSERT_TRUE(mudou);
  EXPECT_EQ(mudou->texto, R"({"type":"clipboard_changed","text":"do computador"})");
  EXPECT_FALSE(proxima(backend, "clipboard_changed", 2500ms)) << "reported once";

  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(5s));
}

// How long an operation on a loop's thread held that thread at most, and how long it took: a timer
// on the same thread wakes every 2 ms and notes the gaps between its wake-ups.
struct Parada {
  std::chrono::steady_clock::duration maior{};
  std::chrono::steady_clock::duration total{};
};

rt::awaitable<void> notar_paradas(const bool& fim, Parada& p) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  auto antes = std::chrono::steady_clock::now();
  while (!fim) {
    t.expires_after(2ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    const auto agora = std::chrono::steady_clock::now();
    p.maior = std::max(p.maior, agora - antes);
    antes = agora;
  }
}

rt::awaitable<void> cronometrar(std::function<rt::awaitable<void>()> operacao, bool& fim, Parada& p) {
  const auto inicio = std::chrono::steady_clock::now();
  co_await operacao();
  p.total = std::chrono::steady_clock::now() - inicio;
  fim = true;
}

Parada medir(std::function<rt::awaitable<void>()> operacao) {
  boost::asio::io_context laco;
  Parada p;
  bool fim = false;
  rt::spawn(laco.get_executor(), notar_paradas(fim, p));
  rt::spawn(laco.get_executor(), cronometrar(std::move(operacao), fim, p));
  laco.run();
  return p;
}

std::vector<std::uint8_t> png_liso(std::uint32_t w, std::uint32_t h) {
  clipboard::Pixels p{w, h, 3, {}};
  p.dados.assign(static_cast<std::size_t>(w) * h * 3, 0x60);
  return clipboard::codificar(p, clipboard::Formato::png).value();
}

// Decoding, scaling and encoding images take seconds for large pictures; the loop's thread is held
// by none of it, either way. Pictures past the budget are refused from their header.
TEST(Area, ImagesAreDecodedOffTheLoopsThread) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  Area area(Clipboard::novo());
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  // From the phone: the answer once the PNG is on the clipboard.
  protocol::msg::ClipboardSetImage recebida{"i1", base64::encode(png_liso(4000, 3000))};
  ClientMessage resposta = ClientMessage::Heartbeat{};
  const Parada posta = medir([&]() -> rt::awaitable<void> {
    resposta = co_await area.clipboard_set_image(std::move(recebida));
  });
  const auto* feito = std::get_if<ClientMessage::ClipboardImageSet>(&resposta.kind);
  ASSERT_NE(feito, nullptr);
  EXPECT_EQ(feito->error, std::nullopt);
  EXPECT_LT(posta.maior, 500ms) << "held " << ms(posta.maior) << " ms of " << ms(posta.total);
  EXPECT_LT(posta.maior * 4, posta.total) << "held " << ms(posta.maior) << " ms of " << ms(posta.total);

  // To the phone: a picture another program copied.
  teste::PastaTemporaria p;
  const auto copiada = png_liso(2000, 1500);
  std::ofstream(p / "c.png", std::ios::binary).write(reinterpret_cast<const char*>(copiada.data()),
                                                     static_cast<std::streamsize>(copiada.size()));
  ASSERT_EQ(x.run("xclip -i -selection clipboard -t image/png " + (p / "c.png").string()), 0);
  ASSERT_TRUE(teste::esperar(
      [&] {
        return saida_de("DISPLAY=" + x.display() + " xclip -o -selection clipboard -t TARGETS").find("image/png") !=
               std::string::npos;
      },
      5s));
  const Parada pedida = medir([&]() -> rt::awaitable<void> { resposta = co_await area.clipboard_get("c1"); });
  const auto* lida = std::get_if<ClientMessage::Clipboard>(&resposta.kind);
  ASSERT_NE(lida, nullptr);
  ASSERT_TRUE(lida->image.has_value());
  EXPECT_LT(pedida.maior, 500ms) << "held " << ms(pedida.maior) << " ms of " << ms(pedida.total);
  EXPECT_LT(pedida.maior * 4, pedida.total) << "held " << ms(pedida.maior) << " ms of " << ms(pedida.total);
  std::printf("o laço ficou preso %lld ms de %lld ms (recebida), %lld ms de %lld ms (copiada)\n",
              static_cast<long long>(ms(posta.maior)), static_cast<long long>(ms(posta.total)),
              static_cast<long long>(ms(pedida.maior)), static_cast<long long>(ms(pedida.total)));
}

}  // namespace
}  // namespace tarvonic::client
