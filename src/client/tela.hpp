#pragma once
// The screen side of one backend connection: the WebRTC sessions, the capture timer with its frame
// pump, the H.264 stream to the WebRTC peers and the JPEG stream to the backend, the quality
// adaptation, and the backend's welcome, stream, WebRTC and monitor messages. Everything runs on the
// connection's task; the two encoding jobs run on the blocking pool, and the connection awaits them;
// the frame pump is started and stopped off the connection's task, and the capture tick takes the
// outcome when it is there.
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/channel.hpp"
#include "rt/event.hpp"
#include "rt/pool.hpp"
#include "rt/result.hpp"
#include "rt/ticker.hpp"
#include "src/client/dispatch.hpp"
#include "src/client/fluxo.hpp"
#include "src/client/websocket.hpp"
#include "src/core/diario.hpp"
#include "src/core/identity.hpp"
#include "src/core/stream_config.hpp"
#include "src/media/adaptive.hpp"
#include "src/media/capture.hpp"
#include "src/media/h264.hpp"
#include "src/media/webrtc.hpp"
#include "src/protocol/datachannel.hpp"
#include "src/protocol/protocol.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {

class Som;

// Welcome, start_stream and stop_stream as far as they need no screen: the registration line and
// the secret; the JPEG stream's flag, settings and last hash, with the line that says so.
void boas_vindas(const protocol::msg::Welcome& m, const AgentIdentity& identidade);
void iniciar_jpeg(const protocol::msg::StartStream& m, bool& transmitindo_jpeg, StreamConfig& stream,
                  std::uint64_t& ultimo_hash);
void parar_jpeg(bool& transmitindo_jpeg, std::uint64_t& ultimo_hash);

// The connection's WebRTC session manager and the channels on which it reports to the loop.
struct Sessoes {
  Video video;
  rt::Receiver<Signal> sinais;
  rt::Receiver<datachannel::InputEnvelope> entradas;
  rt::Receiver<PerguntaRecebida> perguntas;
  rt::Receiver<PedidoDeQuadroChave> quadros_chave;
  rt::Receiver<float> perda_de_imagem;
};

// Opens it; a session not connected within `sessao_sem_conexao` of its offer is closed.
rt::Result<Sessoes> abrir_sessoes(const StreamConfig& stream, std::chrono::milliseconds sessao_sem_conexao);

struct TelaDaConexao {
  using Relogio = std::chrono::steady_clock;

  // The encoder lives here from the connection's first H.264 frame to its end; the encode job
  // holds the mutex for its whole run. The connection never takes it: it asks for a key frame
  // through `chave`, which the next encode job reads.
  struct Codificador {
    std::mutex mutex;
    std::optional<h264::Encoder> encoder;
    std::atomic<bool> chave{false};
  };

  // The connection's socket (JPEG frames and the sessions' signals go out on it) and identity, which
  // outlive the screen.
  websocket::Connection& ws;
  const AgentIdentity& identidade;
  boost::asio::any_io_executor ex;
  // The connection's system sound: an offer with audio starts it, the last peer's close stops it.
  Som* som;

  // What the sessions report, taken by the loop: signals, key-frame requests and loss reports come
  // back here; the phone's input (after `em_ordem`) and questions go elsewhere. The session manager
  // goes before its channels and after everything else here.
  rt::Receiver<Signal> sinais;
  rt::Receiver<datachannel::InputEnvelope> entradas;
  rt::Receiver<PerguntaRecebida> perguntas;
  rt::Receiver<PedidoDeQuadroChave> quadros_chave;
  rt::Receiver<float> perda_de_imagem;
  Video video;
  // The phone's input sequence, started over with each negotiated session.
  datachannel::InputOrder ordem;

  // The JPEG stream: on from start_stream to stop_stream, with this connection's working copy of the
  // stream settings and the hash of the last picture sent.
  StreamConfig stream;
  bool transmitindo_jpeg = false;
  std::uint64_t ultimo_hash = 0;

  // First of the screen's own state, so that it is the last of it to go: its destructor waits for a
  // job still queued.
  rt::BlockingPool pool{1};
  std::shared_ptr<Codificador> codificador = std::make_shared<Codificador>();

  std::chrono::milliseconds ritmo{500};
  // Late ticks make the next one come a full period later: the capture never catches up in a burst.
  // While the pump runs, the tick does not come at every period: the pump's frames and the phones'
  // connection changes wake it through `despertar`, and otherwise it comes when the still picture's
  // repeat is due.
  std::optional<rt::Ticker> captura;
  std::shared_ptr<rt::Notifier> despertar = std::make_shared<rt::Notifier>();
  Relogio::time_point ultimo_tique{};
  bool modo_video = false;
  std::unique_ptr<capture::FramePump> bomba;
  // What the pump runs, or what the change under way will make it run.
  std::optional<DesiredCapture> em_curso;
  // A start waits as long as the X server keeps it waiting (another client may hold the server for
  // seconds), so starts and stops run on a thread of their own, one change at a time: while one is
  // under way, the ticks that want another wait for it, and its end wakes the tick.
  struct TrocaDaBomba;
  std::shared_ptr<TrocaDaBomba> troca;
  // Why the capture last failed to start: it is tried again at every tick, but said only once per
  // start and reason.
  std::string falha_da_captura;
  std::optional<std::uint32_t> monitor;  // absent: the main monitor
  std::optional<Relogio::time_point> inicio_h264;
  std::optional<Relogio::time_point> amostra_anterior;
  std::optional<VideoParams> params_anteriores;
  // The last picture encoded: sent again, as a key frame, when a phone asks for one on a still
  // screen, and repeated while the screen stays still so that a phone's receiver keeps its clock
  // and never takes the quiet for a lost stream.
  std::optional<capture::CapturedFrame> ultimo_quadro;
  std::optional<Relogio::time_point> ultimo_envio;
  bool chave_pedida = false;
  // The phones' key-frame requests force at most one key frame per this: the first of a burst at
  // once, the others collapsed into one more when the interval is over.
  std::chrono::milliseconds intervalo_de_chaves{500};
  std::optional<Relogio::time_point> ultima_chave;  // the last key frame forced
  bool chave_adiada = false;
  // Peers connected at the last tick: one more means a phone that needs a key frame to start.
  std::size_t conectados = 0;
  VideoStats estatisticas;
  adaptive::Ladder escada;
  adaptive::LarguraPeloProcessador teto;
  struct {
    std::chrono::nanoseconds total{0};
    std::uint32_t quadros = 0;
    std::uint32_t ultima_largura = 0;
  } codificacao;
  struct {
    float maximo = 0;
    std::uint32_t relatos = 0;
  } perdas;
  rt::Ticker adaptativo;
  // The backend can send candidates and offers by the thousand: the lines of those refused or of
  // no session are said once per burst.
  LimiteDeLinhas candidatos_recusados{relatar};
  LimiteDeLinhas candidatos_sem_sessao{imprimir};
  LimiteDeLinhas ofertas_recusadas{relatar};

  TelaDaConexao(boost::asio::any_io_executor ex, websocket::Connection& ws, const AgentIdentity& identidade,
                Sessoes sessoes, StreamConfig stream, Som* som);
  // Waits for no capture: a change under way is left to finish on its own and drop what it made,
  // and the running pump is stopped on the changes' thread.
  ~TelaDaConexao();
  TelaDaConexao(const TelaDaConexao&) = delete;
  TelaDaConexao& operator=(const TelaDaConexao&) = delete;

  // Select-loop branches. An error ends the connection.
  void quadro_chave();  // a phone's request, with those that came meanwhile: collapsed as `intervalo_de_chaves` says
  void perda(float valor);
  void tique_adaptativo();
  rt::awaitable<rt::Result<void>> tique_de_captura();
  // `despertar` fired: a frame or a connection change; the tick comes now, or a frame period after
  // the last one.
  void acordar();

  // One signal of the sessions, written to the backend.
  rt::awaitable<rt::Result<void>> sinal(Signal s);
  // A phone's input that is not older than what already came.
  bool em_ordem(const datachannel::InputEnvelope& e) { return ordem.accept(e); }

  // The backend's messages for the screen.
  rt::awaitable<Resposta> tratar(protocol::msg::Welcome& m);
  rt::awaitable<Resposta> tratar(protocol::msg::StartStream& m);
  rt::awaitable<Resposta> tratar(protocol::msg::StopStream& m);
  rt::awaitable<Resposta> tratar(protocol::msg::ListMonitors& m);
  rt::awaitable<Resposta> tratar(protocol::msg::SetMonitor& m);
  rt::awaitable<Resposta> tratar(protocol::msg::WebrtcOffer& m);
  rt::awaitable<Resposta> tratar(protocol::msg::WebrtcIce& m);
  rt::awaitable<Resposta> tratar(protocol::msg::WebrtcClose& m);

  // The bar's Desconectar: every session closed, the sound and the JPEG stream off.
  rt::awaitable<void> desconectar();
  // Every session closed, whatever ends the connection.
  rt::awaitable<void> fechar_sessoes();

 private:
  void fluxo_mudou();  // after start_stream and stop_stream
  // True when the session was negotiated and its offer asks for sound.
  rt::awaitable<bool> oferta(std::string session_id, std::string sdp);
  VideoParams limites() const;
  void trocar_ritmo(std::chrono::milliseconds novo);
  void tique_ja();
  void forcar_chave();
  rt::awaitable<rt::Result<void>> tique();
  // Closes the sessions that failed or never connected; the sound stops with the last one.
  rt::awaitable<void> recolher_sessoes();
  void marcar_proximo_tique();
  void ajustar_bomba(std::optional<DesiredCapture> desejada);
  std::optional<double> custo_da_captura();
  // Keeps `quadro` as the last picture; the one it replaces, whose encoding has ended, goes back to
  // the pump.
  void guardar_quadro(capture::CapturedFrame quadro);
  // `repeticao`: the kept picture sent again, left out of the statistics and the cost.
  rt::awaitable<void> codificar(const capture::CapturedFrame& quadro, VideoParams limites, bool repeticao);
  rt::awaitable<rt::Result<void>> enviar_jpeg(capture::CapturedFrame quadro);
};

}  // namespace tarvonic::client
