// The clipboard requests of one backend connection and its clipboard watch.
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "src/client/area.hpp"
#include "src/core/diario.hpp"
#include "src/ui/aviso.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/base64.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {

using protocol::ClientMessage;

ClientMessage Area::clipboard_get(std::string request_id) {
  ClientMessage::Clipboard r;
  r.request_id = std::move(request_id);
  // Without descriptors the reads come back empty: the reply says it could not be made instead.
  if ((r.error = falta_de_descritores())) {
    relatar("Falha ao ler a área de transferência: " + *r.error);
    return r;
  }
  r.text = clipboard_.read().value_or("");
  auto [arquivos, ignorados] = clipboard_.files();
  r.files = std::move(arquivos);
  r.ignored = ignorados;
  if (auto img = clipboard_.image()) {
    r.image = protocol::ClipboardImage{protocol::Bytes(img->bytes.begin(), img->bytes.end()), img->mime,
                                       img->width, img->height};
  }
  if ((r.error = falta_de_descritores())) {
    relatar("Falha ao ler a área de transferência: " + *r.error);
    return ClientMessage::Clipboard{std::move(r.request_id), "", {}, 0, std::nullopt, std::move(r.error)};
  }
  return r;
}

void Area::clipboard_set(std::string text) {
  if (auto r = clipboard_.write(std::move(text)); !r) {
    relatar(r.error());
    aviso::avisar(r.error());
  }
}

rt::awaitable<ClientMessage> Area::clipboard_set_image(protocol::msg::ClipboardSetImage m) {
  const std::string& base64 = m.image;  // borrowed by the job: the pool waits for it
  auto feito = co_await pool_.run([&base64]() -> rt::Result<std::vector<std::uint8_t>> {
    try {
      auto bytes = base64::decode(base64);
      if (!bytes) return rt::fail("a imagem chegou corrompida");
      return clipboard::imagem_para_bmp(*bytes);
    } catch (const std::exception& e) {
      return rt::fail("tarefa falhou: " + std::string(e.what()));
    } catch (...) {
      return rt::fail("tarefa falhou: " + std::string(rt::kUnknownException));
    }
  });
  std::optional<std::string> erro;
  if (!feito) {
    erro = "tarefa falhou: " + feito.error();
  } else if (!*feito) {
    erro = feito->error();
  } else if (auto r = clipboard_.write_image(**feito); !r) {
    erro = r.error();
  }
  if (erro) diario("Área de transferência: " + *erro);
  co_return ClientMessage::ClipboardImageSet{std::move(m.request_id), std::move(erro)};
}

void Area::clipboard_sync(bool enabled, bool& sincronizar) {
  sincronizar = enabled;
  imprimir(std::string("Área de transferência: sincronia automática ") + (enabled ? "ligada" : "desligada"));
  if (enabled) (void)clipboard_.changed();
}

std::optional<ClientMessage> Area::vigiar() {
  auto texto = clipboard_.changed();
  if (!texto) return std::nullopt;
  return ClientMessage::ClipboardChanged{std::move(*texto)};
}

}  // namespace tarvonic::client
