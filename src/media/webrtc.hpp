#pragma once
// The WebRTC session manager of one backend connection: one peer per session id, each answering
// the phone's offer with one H.264 video track (and an Opus track when the offer has audio),
// wired to the connection through five channels: signals to send to the backend, input
// envelopes and questions from the phone's data channels, key-frame requests and image-loss
// values from the peer's RTCP reader.
//
// The connection calls every operation from its one task, one call at a time. The peers' handlers
// run on the WebRTC stack's strands and only send into the unbounded channels.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "rtc/rtcp.hpp"
#include "src/protocol/datachannel.hpp"
#include "src/protocol/protocol.hpp"

namespace rtc {
class PeerConnection;
class SampleTrack;
class DataChannel;
}  // namespace rtc

namespace tarvonic {

// What the session manager hands to the backend connection to send.
struct Signal {
  struct Answer {
    std::string session_id;
    std::string sdp;
  };
  // An end-of-gathering candidate has an empty text and neither mid nor index.
  struct Candidate {
    std::string session_id;
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
  };
  std::variant<Answer, Candidate> valor;
};

// A question taken from the "perguntas" data channel. `responder` sends an answer's text back on
// the question's channel, from any thread: the send is only posted to the channel's executor, and
// a channel closed meanwhile refuses it (the phone that asked is gone).
struct PerguntaRecebida {
  datachannel::Pergunta pergunta;
  std::function<void(std::string texto)> responder;
};

struct PedidoDeQuadroChave {};

namespace webrtc {

// Does ahead of time, on any thread, what a phone's first offer would otherwise wait for: the
// first certificate and DTLS context, several milliseconds of OpenSSL's set-up, and the set-up of
// libsrtp (with its crypto back end) and usrsctp, which would hold the first session's peer
// connection once its handshake ends.
void aquecer();

// The candidate type of a candidate line: the piece after "typ"; "?" without one.
std::string tipo_do_candidato(std::string_view linha);
// "2 host + 1 srflx" (types in byte order), "nenhum" when empty.
std::string resumo_de_candidatos(const std::map<std::string, std::uint32_t>& contagem);
// The image loss a receiver report gives for our streams: the largest fraction lost / 256 among
// the blocks for our SSRCs (among all blocks when we know none); nothing when no block counts.
std::optional<float> perda_da_imagem(std::span<const rtc::rtcp::ReportBlock> blocos,
                                     std::span<const std::uint32_t> nossos);
// The journal line's suffix for a new ICE server list: " (com TURN, credencial vale por mais {}h)"
// from the first TURN-style user name "<expiry>:<name>", else " (só STUN)". `agora` in whole
// seconds since the Unix epoch.
std::string sufixo_dos_servidores(const std::vector<protocol::IceServer>& servidores, std::int64_t agora);

// Takes a "perguntas" channel over: greets the phone with "pronto" once, whether the channel is
// open already or opens later; hands each question on with the channel; answers an unreadable one
// with an error on the channel. On the channel's executor, `executor`.
void abrir_perguntas(const std::shared_ptr<rtc::DataChannel>& canal, boost::asio::any_io_executor executor,
                     rt::Sender<PerguntaRecebida> perguntas);

// The RTCP reader of one peer's video sender: `ler` gives the next compound packet's packets
// (failing once the sender has stopped). Each batch asks for at most one key frame and yields at
// most one loss value. Ends on a read error or when either channel is closed.
using LeitorDeRtcp = std::function<rt::awaitable<rt::Result<std::vector<rtc::rtcp::Packet>>>()>;
rt::awaitable<void> ler_rtcp(std::string sessao, LeitorDeRtcp ler, std::vector<std::uint32_t> nossos,
                             rt::Sender<PedidoDeQuadroChave> quadros_chave, rt::Sender<float> perda_de_imagem);

// The audio tracks of every peer, shared with the connection's audio sender task.
class SaidaDeSom {
 public:
  void por(const std::string& sessao, std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<rtc::SampleTrack> faixa);
  void tirar(const std::string& sessao);
  // (session id, track) of every entry whose peer is connected, in insertion order.
  std::vector<std::pair<std::string, std::shared_ptr<rtc::SampleTrack>>> conectadas() const;
  bool alguem_ouvindo() const;
  // One Opus packet to every connected track; failures are printed and skipped.
  void escrever(const std::vector<std::uint8_t>& pacote, std::chrono::nanoseconds duracao) const;

 private:
  struct Faixa {
    std::string sessao;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::SampleTrack> faixa;
  };
  mutable std::mutex m_;
  std::vector<Faixa> faixas_;
};

}  // namespace webrtc

// Settings of the session manager that only tests and test tools change.
struct OpcoesDoVideo {
  // Gather candidates on loopback addresses too (a test namespace holds nothing else).
  bool incluir_loopback = false;
  // The most sessions at once: each holds sockets, timers and about 100 KB, and a computer is
  // watched by a few phones at a time.
  std::size_t max_sessoes = 16;
  // A session not connected by then is closed, as one whose connection failed is.
  std::chrono::milliseconds prazo_de_conexao{30'000};
};

class Video {
 public:
  using Opcoes = OpcoesDoVideo;

  static rt::Result<Video> novo(rt::Sender<Signal> sinais, rt::Sender<datachannel::InputEnvelope> entradas,
                                rt::Sender<PerguntaRecebida> perguntas, rt::Sender<PedidoDeQuadroChave> quadros_chave,
                                rt::Sender<float> perda_de_imagem, std::vector<std::string> ice_servers,
                                Opcoes opcoes = {});
  Video(Video&&) noexcept;
  Video& operator=(Video&&) noexcept;
  ~Video();

  // Replaces the ICE servers for later offers and journals them; an empty list changes nothing.
  void set_ice_servers(const std::vector<protocol::IceServer>& servidores);
  // Answers the offer; the answer goes out as a Signal before any of the session's candidates. An
  // offer for a new session while `max_sessoes` are open is refused.
  rt::awaitable<rt::Result<void>> offer(std::string session_id, std::string sdp);
  // True when a peer with that id existed.
  rt::awaitable<bool> close(std::string session_id);
  // Closes the sessions whose connection failed or was closed, and those not connected within
  // `prazo_de_conexao` of their offer: their sockets and their claim on the capture go with them.
  // Each closed session's id with why, in map order.
  rt::awaitable<std::vector<std::pair<std::string, std::string>>> recolher();
  // Closes every peer, one after the other.
  rt::awaitable<void> close_all();
  // Called, on the peer's executor, whenever a later session's connection state changes: what
  // `connected` counts may then have changed.
  void ao_mudar_conexao(std::function<void()> f);
  // True when some peer's connection state is connected.
  bool wants_video() const;
  // How many peers are connected.
  std::size_t connected() const;
  // One encoded H.264 frame (Annex B) to every connected peer.
  rt::awaitable<void> write(std::vector<std::uint8_t> frame, std::chrono::nanoseconds duration);

  enum class Candidato { adicionado, sessao_desconhecida, recusado };
  // A remote candidate for one session; `erro` gets the stack's text when refused.
  rt::awaitable<Candidato> candidate(std::string session_id, std::string candidate, std::optional<std::string> sdp_mid,
                                     std::optional<std::uint16_t> sdp_mline_index, std::string* erro = nullptr);

  std::size_t peers() const;
  const std::shared_ptr<webrtc::SaidaDeSom>& som() const;
  // The session's peer connection, null without one (for tests).
  std::shared_ptr<rtc::PeerConnection> peer_connection(const std::string& session_id) const;

  struct Estado;

 private:
  Video() = default;
  std::unique_ptr<Estado> e_;
};

}  // namespace tarvonic
