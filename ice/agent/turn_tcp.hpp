#pragma once
// `TurnTcpConn`: one connected TCP stream to a TURN server presented as a message-at-a-time
// `net::Conn`, so that the TURN client can allocate and refresh over TCP (RFC 6062 is not needed:
// only the client-to-server leg is TCP; the relayed transport stays UDP).
//
// Each receive delivers one whole STUN message (20-byte header + length) or one whole ChannelData
// message (4-byte header + length; on a stream it is padded to a multiple of 4, RFC 5766 §11.5,
// and the padding is dropped here). Each send writes one message, plus the zero padding for
// ChannelData. A first byte that is neither STUN (00xxxxxx) nor ChannelData (01xxxxxx) leaves the
// stream out of step for good: that receive and every later one fail with the same error.
//
// Reads and writes have locks of their own, so a read waiting for the server never holds up a
// send. Cancelling a receive (per-operation cancellation) loses nothing: bytes are kept only once a
// socket read has completed. `close` shuts down the sending direction only; reads go on until the
// server closes its side. Error texts are Portuguese: they and the TCP path's log lines are the one
// Portuguese exception to the ICE agent's English error catalogue.
#include <cstdint>
#include <memory>
#include <vector>

#include "net/conn.hpp"
#include "net/tcp.hpp"
#include "rt/mutex.hpp"

namespace ice {

inline constexpr const char* kTurnTcpJaAberta = "TURN por TCP: a conexão já está aberta";
inline constexpr const char* kTurnTcpLixo = "TURN por TCP: chegou algo que não é STUN nem ChannelData";
inline constexpr const char* kTurnTcpServidorFechou = "o servidor TURN fechou a conexão";

class TurnTcpConn final : public net::Conn {
 public:
  // Bytes asked of the socket per read, and the starting capacity of the pending bytes.
  static constexpr size_t kLeitura = 4096;

  // Takes the connected stream: no-delay on, addresses read once, stream split in two halves.
  // When no-delay or an address fails, that error is returned and the stream is closed.
  static net::Result<std::shared_ptr<TurnTcpConn>> sobre(net::TcpStream stream);

  net::Task<net::Result<void>> connect(net::SocketAddr peer) override;
  net::Task<net::Result<size_t>> recv(std::span<uint8_t> buf) override;
  // The next whole frame; a frame longer than `buf` is cut to buf.size() bytes and the rest of it
  // discarded. The source is always the server.
  net::Task<net::Result<net::Received>> recv_from(std::span<uint8_t> buf) override;
  net::Task<net::Result<size_t>> send(std::span<const uint8_t> data) override;
  // `to` is ignored: the stream only reaches the server.
  net::Task<net::Result<size_t>> send_to(std::span<const uint8_t> data, net::SocketAddr to) override;
  net::Result<net::SocketAddr> local_addr() const override { return local; }
  std::optional<net::SocketAddr> remote_addr() const override { return remoto; }
  net::Task<net::Result<void>> close() override;

  struct Leitura {
    std::vector<uint8_t> pendente;
    net::TcpReadHalf leitor;
  };

  TurnTcpConn(net::SocketAddr local, net::SocketAddr remoto, net::TcpReadHalf leitor, net::TcpWriteHalf escritor);

  const net::SocketAddr local;
  const net::SocketAddr remoto;
  rt::Locked<Leitura> leitura;
  rt::Locked<net::TcpWriteHalf> escrita;
};

}  // namespace ice
