#pragma once
// Folder listings and file transfers on one backend connection.
//
// The select loop owns an `Arquivos` and calls it one message at a time; nothing here is locked.
// Listings run on the blocking pool while the loop waits. Uploads are written inline, in chunk
// order, into the inbox (module `files`), at most MAX_ENVIOS at once. Downloads (`send_file`) run
// on the process's download pool, at most MAX_DESCARGAS waiting or running, and speak only
// through the connection's bounded outgoing channel, so the loop's pace sets their pace; the loop
// reports each message it takes from that channel (`saindo`), which is how a finished download
// leaves the cancel table. Past either bound the transfer is refused with its `file_done`.
//
// A connection that ends drops its `Arquivos`: uploads under way keep their ".parte" files, and
// each download ends at its next send, which fails once the channel's receiver is gone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rt/channel.hpp"
#include "rt/pool.hpp"
#include "rt/result.hpp"
#include "src/client/dispatch.hpp"
#include "src/desktop/files.hpp"
#include "src/protocol/protocol.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::client {

// Bytes per download chunk.
inline constexpr std::size_t PEDACO = 65'536;
// Uploads open at once on one connection, and downloads waiting or running in the process.
inline constexpr std::size_t MAX_ENVIOS = 16;
inline constexpr std::size_t MAX_DESCARGAS = 16;

// What one download shares with the loop.
struct Transferencia {
  std::atomic<bool> cancelada{false};  // set by the loop: stop after the chunk being sent
  std::atomic<bool> terminada{false};  // set by the download before its `file_done` goes out
};

// The whole download: `file_chunk`s of at most PEDACO bytes, then one `file_done`, each with a
// blocking send. Never sends more than the size it checked, which is the size it reports. Ends
// silently when cancelled or when the channel is gone. Blocks: call it on a pool thread.
void send_file(std::string transfer_id, std::string path, rt::Sender<protocol::ClientMessage> saida,
               std::shared_ptr<Transferencia> transferencia);

// Strict Base64 of one upload chunk; "pedaço ilegível: {}" on failure.
rt::Result<std::vector<std::uint8_t>> decode_chunk(std::string_view data);

class Arquivos {
 public:
  explicit Arquivos(rt::Sender<protocol::ClientMessage> saida);

  // The `file_list` answer (a failure is also printed).
  rt::awaitable<Resposta> tratar(protocol::msg::ListFiles& m);
  // Starts the download; an answer only when it could not start.
  rt::awaitable<Resposta> tratar(protocol::msg::ReadFile& m);
  // Upload messages: the `file_done` to send, when there is one.
  rt::awaitable<Resposta> tratar(protocol::msg::WriteFileBegin& m);
  rt::awaitable<Resposta> tratar(protocol::msg::WriteFileChunk& m);
  rt::awaitable<Resposta> tratar(protocol::msg::WriteFileEnd& m);
  rt::awaitable<Resposta> tratar(protocol::msg::CancelTransfer& m);
  // The loop is about to send this message, taken from the outgoing channel.
  void saindo(const protocol::ClientMessage& m);

  std::size_t uploads() const { return envios_.size(); }
  std::size_t downloads() const { return descargas_.size(); }

 private:
  struct Envio {
    files::Incoming arquivo;
    std::uint64_t proximo = 0;
  };

  rt::Sender<protocol::ClientMessage> saida_;
  std::unordered_map<std::string, Envio> envios_;
  std::unordered_map<std::string, std::shared_ptr<Transferencia>> descargas_;
  rt::BlockingPool pool_{2};
};

}  // namespace tarvonic::client
