// Folder listings, downloads and uploads on one backend connection.
#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "src/client/arquivos.hpp"
#include "src/util/base64.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {
namespace {

using protocol::ClientMessage;

const std::string ACIMA_DO_LIMITE =
    "arquivo maior que o limite de " + std::to_string(files::LIMITE / 1'048'576) + " MB";

ClientMessage feito(std::string id, bool ok, std::optional<std::string> detalhe,
                    std::optional<std::uint64_t> tamanho = std::nullopt) {
  return ClientMessage::FileDone{std::move(id), ok, std::move(detalhe), tamanho};
}

// Downloads of every connection: a few threads, and a bound on what waits for them. A job holds
// only the channel's sender and its flags, so it may outlive the connection (it ends at its next
// send) but never touches a runtime.
rt::BlockingPool& pool_de_descargas() {
  static rt::BlockingPool* pool =
      new rt::BlockingPool(4, MAX_DESCARGAS, "downloads demais ao mesmo tempo (no máximo " +
                                                 std::to_string(MAX_DESCARGAS) + "); tente de novo depois");
  return *pool;
}

}  // namespace

void send_file(std::string transfer_id, std::string path, rt::Sender<ClientMessage> saida,
               std::shared_ptr<Transferencia> transferencia) {
  const auto terminar = [&](bool ok, std::optional<std::string> detalhe,
                            std::optional<std::uint64_t> tamanho) {
    transferencia->terminada = true;
    (void)saida.send_blocking(feito(transfer_id, ok, std::move(detalhe), tamanho));
  };
  auto aberto = files::open_read(path);
  if (!aberto) return terminar(false, aberto.error(), std::nullopt);
  files::Leitura& arquivo = *aberto;
  // The size checked here is the size sent: a file that grows meanwhile is cut at it.
  const std::uint64_t tamanho = arquivo.size();
  if (tamanho > files::LIMITE) return terminar(false, ACIMA_DO_LIMITE, std::nullopt);
  std::vector<std::uint8_t> buffer(PEDACO);
  if (transferencia->cancelada) return;
  std::uint64_t enviados = 0;
  for (std::uint64_t seq = 0;; ++seq) {
    const std::uint64_t resta = tamanho - enviados;
    if (resta == 0) return terminar(true, std::nullopt, tamanho);
    auto lido = arquivo.read(
        std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(resta, PEDACO))));
    if (!lido) return terminar(false, "falha ao ler: " + lido.error(), std::nullopt);
    // Fewer bytes than the size announced would reach the phone as a whole file.
    if (*lido == 0) return terminar(false, "falha ao ler: o arquivo diminuiu durante o envio", std::nullopt);
    ClientMessage pedaco =
        ClientMessage::FileChunk{transfer_id, seq, protocol::Bytes(buffer.begin(), buffer.begin() + *lido)};
    if (!saida.send_blocking(std::move(pedaco))) return;
    enviados += *lido;
    if (transferencia->cancelada) return;
  }
}

rt::Result<std::vector<std::uint8_t>> decode_chunk(std::string_view data) {
  auto r = base64::decode(data);
  if (!r) return rt::fail("pedaço ilegível: " + r.error());
  return r;
}

Arquivos::Arquivos(rt::Sender<ClientMessage> saida) : saida_(std::move(saida)) {}

rt::awaitable<Resposta> Arquivos::tratar(protocol::msg::ListFiles& m) {
  const std::string& caminho = m.path;  // borrowed by the job: the pool waits for it
  const std::uint64_t offset = m.offset;
  auto r = co_await pool_.run([&caminho, offset]() -> rt::Result<protocol::Listing> {
    try {
      return files::list_page(caminho, offset);
    } catch (const std::exception& e) {
      return rt::fail("tarefa falhou: " + std::string(e.what()));
    } catch (...) {
      return rt::fail("tarefa falhou: " + std::string(rt::kUnknownException));
    }
  });
  std::string erro;
  if (!r) {
    erro = r.error();
  } else if (!*r) {
    erro = r->error();
  } else {
    co_return ClientMessage::FileList{std::move(m.request_id), std::move(*r).value(), std::nullopt};
  }
  relatar("Falha ao listar pasta: " + erro);
  co_return ClientMessage::FileList{std::move(m.request_id), std::nullopt, std::move(erro)};
}

rt::awaitable<Resposta> Arquivos::tratar(protocol::msg::ReadFile& m) {
  // A reused id takes the table's place; the earlier download runs on, out of reach of a cancel.
  auto transferencia = std::make_shared<Transferencia>();
  descargas_[m.transfer_id] = transferencia;
  const bool aceita = pool_de_descargas().try_post(
      [id = m.transfer_id, caminho = std::move(m.path), saida = saida_, transferencia]() mutable {
        send_file(std::move(id), std::move(caminho), std::move(saida), std::move(transferencia));
      });
  if (aceita) co_return std::nullopt;
  descargas_.erase(m.transfer_id);
  relatar("Recusei enviar um arquivo: " + pool_de_descargas().refusal());
  co_return feito(std::move(m.transfer_id), false, pool_de_descargas().refusal());
}

rt::awaitable<Resposta> Arquivos::tratar(protocol::msg::WriteFileBegin& m) {
  std::string erro;
  if (m.size > files::LIMITE) {
    erro = ACIMA_DO_LIMITE;
  } else if (envios_.size() >= MAX_ENVIOS && !envios_.contains(m.transfer_id)) {
    erro = "envios demais abertos ao mesmo tempo (no máximo " + std::to_string(MAX_ENVIOS) + ")";
  } else {
    auto envio = files::Incoming::create(m.name, m.size);
    if (envio) {
      // An upload already under this id is dropped: its ".parte" file stays.
      envios_.insert_or_assign(std::move(m.transfer_id), Envio{std::move(envio).value(), 0});
      co_return std::nullopt;
    }
    erro = envio.error();
  }
  relatar("Recusei receber " + m.name + ": " + erro);
  co_return feito(std::move(m.transfer_id), false, std::move(erro));
}

rt::awaitable<Resposta> Arquivos::tratar(protocol::msg::WriteFileChunk& m) {
  auto it = envios_.find(m.transfer_id);
  if (it == envios_.end()) co_return std::nullopt;
  Envio& e = it->second;
  std::string erro;
  if (m.seq != e.proximo) {
    erro = "pedaço fora de ordem (esperava " + std::to_string(e.proximo) + ", veio " + std::to_string(m.seq) +
           ")";
  } else if (auto bytes = decode_chunk(m.data); !bytes) {
    erro = bytes.error();
  } else if (auto escrito = e.arquivo.write(*bytes); !escrito) {
    erro = escrito.error();
  } else {
    ++e.proximo;
    co_return std::nullopt;
  }
  relatar("Falha ao receber arquivo: " + erro);
  files::Incoming arquivo = std::move(e.arquivo);
  envios_.erase(it);
  std::move(arquivo).cancel();
  co_return feito(m.transfer_id, false, std::move(erro));
}

rt::awaitable<Resposta> Arquivos::tratar(protocol::msg::WriteFileEnd& m) {
  auto it = envios_.find(m.transfer_id);
  if (it == envios_.end()) co_return std::nullopt;
  files::Incoming arquivo = std::move(it->second.arquivo);
  envios_.erase(it);
  auto r = std::move(arquivo).finish();
  if (!r) {
    relatar("Falha ao salvar arquivo: " + r.error());
    co_return feito(m.transfer_id, false, r.error());
  }
  imprimir("Arquivo recebido em " + *r);
  co_return feito(m.transfer_id, true, std::move(r).value());
}

rt::awaitable<Resposta> Arquivos::tratar(protocol::msg::CancelTransfer& m) {
  if (auto d = descargas_.find(m.transfer_id); d != descargas_.end()) {
    d->second->cancelada = true;
    descargas_.erase(d);
  }
  if (auto u = envios_.find(m.transfer_id); u != envios_.end()) {
    files::Incoming arquivo = std::move(u->second.arquivo);
    envios_.erase(u);
    std::move(arquivo).cancel();
  }
  co_return std::nullopt;
}

void Arquivos::saindo(const ClientMessage& m) {
  const auto* fim = std::get_if<ClientMessage::FileDone>(&m.kind);
  if (fim == nullptr) return;
  // Only the entry of the download that ended: a newer download under the same id keeps its own.
  if (auto d = descargas_.find(fim->transfer_id); d != descargas_.end() && d->second->terminada)
    descargas_.erase(d);
}

}  // namespace tarvonic::client
