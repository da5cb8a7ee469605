#include "ice/agent/turn_tcp.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <boost/system/system_error.hpp>

namespace ice {

namespace {

enum class Frame { Incomplete, Complete, Lixo };

struct Medida {
  Frame estado = Frame::Incomplete;
  size_t f = 0;  // bytes handed to the caller
  size_t c = 0;  // bytes taken off the stream (ChannelData padding included)
};

// RFC 5766 §11.4/§11.5 and RFC 7983: the top two bits tell STUN (00) from ChannelData (01).
Medida medir(const std::vector<uint8_t>& p) {
  Medida m;
  if (p.size() < 4) return m;
  const size_t len = (size_t(p[2]) << 8) | p[3];
  switch (p[0] >> 6) {
    case 0:
      m.f = m.c = len + 20;
      break;
    case 1:
      m.f = len + 4;
      m.c = (len + 4 + 3) & ~size_t(3);
      break;
    default:
      m.estado = Frame::Lixo;
      return m;
  }
  m.estado = p.size() >= m.c ? Frame::Complete : Frame::Incomplete;
  return m;
}

net::Error cancelado() { return net::Error::io(net::IoKind::Canceled, "operation canceled"); }

}  // namespace

TurnTcpConn::TurnTcpConn(net::SocketAddr l, net::SocketAddr r, net::TcpReadHalf leitor, net::TcpWriteHalf escritor)
    : local(l), remoto(r), leitura(Leitura{{}, std::move(leitor)}), escrita(std::move(escritor)) {}

net::Result<std::shared_ptr<TurnTcpConn>> TurnTcpConn::sobre(net::TcpStream stream) {
  if (auto r = stream.set_nodelay(true); !r) return r.failure();
  auto l = stream.local_addr();
  if (!l) return l.failure();
  auto r = stream.peer_addr();
  if (!r) return r.failure();
  auto [leitor, escritor] = std::move(stream).split();
  auto c = std::make_shared<TurnTcpConn>(*l, *r, std::move(leitor), std::move(escritor));
  // Nobody else holds it yet.
  (*c->leitura.try_lock())->pendente.reserve(kLeitura);
  return c;
}

net::Task<net::Result<void>> TurnTcpConn::connect(net::SocketAddr) {
  co_return rt::fail(net::Error::general(kTurnTcpJaAberta));
}

net::Task<net::Result<size_t>> TurnTcpConn::recv(std::span<uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return r.failure();
  co_return r->n;
}

net::Task<net::Result<net::Received>> TurnTcpConn::recv_from(std::span<uint8_t> buf) {
  std::optional<rt::Locked<Leitura>::Guard> g;
  bool cancelled = false;
  try {
    auto got = co_await leitura.lock();
    g.emplace(std::move(got));
  } catch (const boost::system::system_error&) {
    cancelled = true;  // the caller stopped waiting before the lock was ours
  }
  if (cancelled) co_return rt::fail(cancelado());

  auto& st = **g;
  for (;;) {
    const Medida m = medir(st.pendente);
    if (m.estado == Frame::Lixo) co_return rt::fail(net::Error::general(kTurnTcpLixo));
    if (m.estado == Frame::Complete) {
      const size_t n = std::min(m.f, buf.size());
      if (n) std::memcpy(buf.data(), st.pendente.data(), n);
      st.pendente.erase(st.pendente.begin(), st.pendente.begin() + static_cast<std::ptrdiff_t>(m.c));
      co_return net::Received{n, remoto};
    }
    std::array<uint8_t, kLeitura> scratch{};
    auto r = co_await st.leitor.read(scratch);
    if (!r) co_return r.failure();
    if (*r == 0) co_return rt::fail(net::Error::io(net::IoKind::UnexpectedEof, kTurnTcpServidorFechou));
    st.pendente.insert(st.pendente.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

net::Task<net::Result<size_t>> TurnTcpConn::send(std::span<const uint8_t> data) {
  auto g = co_await escrita.lock();
  auto w = co_await net::write_all(*g, data);
  if (!w) co_return w.failure();
  if (!data.empty() && (data[0] >> 6) == 1) {
    // RFC 5766 §11.5: over a stream, ChannelData is padded to a multiple of four bytes.
    static constexpr std::array<uint8_t, 3> kZeros{};
    const size_t pad = (4 - data.size() % 4) % 4;
    auto p = co_await net::write_all(*g, std::span<const uint8_t>(kZeros.data(), pad));
    if (!p) co_return p.failure();
  }
  co_return data.size();
}

net::Task<net::Result<size_t>> TurnTcpConn::send_to(std::span<const uint8_t> data, net::SocketAddr) {
  co_return co_await send(data);
}

net::Task<net::Result<void>> TurnTcpConn::close() {
  auto g = co_await escrita.lock();
  (void)g->shutdown();
  co_return net::ok();
}

}  // namespace ice
