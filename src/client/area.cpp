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

rt::awaitable<ClientMessage> Area::clipboard_get(std::string request_id) {
  ClientMessage::Clipboard r;
  r.request_id = std::move(request_id);
  // Without descriptors the reads come back empty: the reply says it could not be made instead.
  if ((r.error = falta_de_descritores())) {
    relatar("Falha ao ler a área de transferência: " + *r.error);
    co_return r;
  }
  r.text = clipboard_.read().value_or("");
  auto [arquivos, ignorados] = clipboard_.files();
  r.files = std::move(arquivos);
  r.ignored = ignorados;
  // Decoding and encoding the picture may take seconds: on the pool.
  const Clipboard& area = clipboard_;
  auto img = co_await pool_.run([&area] { return area.image(); });
  if (img && *img) {
    r.image = protocol::ClipboardImage{protocol::Bytes((*img)->bytes.begin(), (*img)->bytes.end()), (*img)->mime,
                                       (*img)->width, (*img)->height};
  }
  if ((r.error = falta_de_descritores())) {
    relatar("Falha ao ler a área de transferência: " + *r.error);
    co_return ClientMessage::Clipboard{std::move(r.request_id), "", {}, 0, std::nullopt, std::move(r.error)};
  }
  co_return r;
}


rt::awaitable<ClientMessage> Area::clipboard_set_image(protocol::msg::ClipboardSetImage m) {
  const std::string& base64 = m.image;  // borrowed by the job: the pool waits for it
  // Every decode and encode on the pool; the loop only hands the finished PNG over.
  auto feito = co_await pool_.run([&base64]() -> rt::Result<std::vector<std::uint8_t>> {
    try {
      auto bytes = base64::decode(base64);
      if (!bytes) return rt::fail("a imagem chegou corrompida");
      auto bmp = clipboard::imagem_para_bmp(*bytes);
      if (!bmp) return bmp.failure();
      return clipboard::png_da_bmp(*bmp);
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
  } else if (auto r = clipboard_.write_png(std::move(*feito).value()); !r) {
    erro = r.error();
  }
  if (erro) diario("Área de transferência: " + *erro);
  co_return ClientMessage::ClipboardImageSet{std::move(m.request_id), std::move(erro)};
}

rt::awaitable<Resposta> Area::tratar(protocol::msg::ClipboardGet& m) {
  co_return co_await clipboard_get(std::move(m.request_id));
}

rt::awaitable<Resposta> Area::tratar(protocol::msg::ClipboardSet& m) {
  if (auto r = clipboard_.write(std::move(m.text)); !r) {
    relatar(r.error());
    aviso::avisar(r.error());
  }
  co_return std::nullopt;
}

rt::awaitable<Resposta> Area::tratar(protocol::msg::ClipboardSetImage& m) {
  co_return co_await clipboard_set_image(std::move(m));
}

rt::awaitable<Resposta> Area::tratar(protocol::msg::ClipboardSync& m) {
  sincronizar_ = m.enabled;
  imprimir(std::string("Área de transferência: sincronia automática ") + (m.enabled ? "ligada" : "desligada"));
  if (m.enabled) (void)clipboard_.changed();
  co_return std::nullopt;
}

std::optional<ClientMessage> Area::vigiar() {
  auto texto = clipboard_.changed();
  if (!texto) return std::nullopt;
  return ClientMessage::ClipboardChanged{std::move(*texto)};
}

}  // namespace tarvonic::client
