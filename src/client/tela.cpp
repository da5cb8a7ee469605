// The screen stream and the WebRTC sessions of one backend connection.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "src/client/som.hpp"
#include "src/client/tela.hpp"
#include "src/core/diario.hpp"
#include "src/protocol/protocol_client.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds JANELA_ADAPTATIVA{2};
// A still screen's picture goes out again this often: a receiver that hears nothing for a few
// seconds takes the stream for lost and asks for key frames, and one that hears rarely holds or
// drops the frames that do come.
constexpr std::chrono::milliseconds REPETICAO_PARADA{1000};

// What the encode job hands back: the picture, or the text of what failed.
struct Codificado {
  std::optional<h264::EncodedFrame> quadro;
  std::string erro;
};

// The pump's starts and stops, for the whole process: one thread, one job after another, so that a
// stop has ended before the next start begins and a start held up by the X server holds up only
// this thread. Never destroyed: an ending connection leaves its last job here and does not wait.
rt::BlockingPool& trocas_da_bomba() {
  static auto* trocas = new rt::BlockingPool(1, "tarvonic-bomba");
  return *trocas;
}

// Stops a pump on the changes' thread.
void parar_la(std::unique_ptr<capture::FramePump> bomba) {
  if (!bomba) return;
  trocas_da_bomba().post([b = std::make_shared<std::unique_ptr<capture::FramePump>>(std::move(bomba))] {
    b->reset();
  });
}

}  // namespace

struct TelaDaConexao::TrocaDaBomba {
  std::optional<DesiredCapture> desejada;
  std::unique_ptr<capture::FramePump> velha;  // the job's alone once posted
  std::mutex mutex;
  // Under the mutex: the job has ended and left its outcome, or the connection has gone and the
  // job drops whatever it makes.
  std::optional<rt::Result<std::unique_ptr<capture::FramePump>>> feito;
  bool abandonada = false;
};

void boas_vindas(const protocol::msg::Welcome& m, const AgentIdentity& identidade) {
  imprimir("Registrado no backend (servidor v" + m.server_version + ")");
  identidade.guardar_segredo(m.secret);
}

void iniciar_jpeg(const protocol::msg::StartStream& m, bool& transmitindo_jpeg, StreamConfig& stream,
                  std::uint64_t& ultimo_hash) {
  transmitindo_jpeg = true;
  ultimo_hash = 0;
  stream.fps = m.max_fps;
  if (m.quality) stream.quality = *m.quality;
  if (m.max_width) stream.max_width = *m.max_width;
  imprimir("Transmissão de tela iniciada (~" + std::to_string(stream.fps) + " fps, largura máx. " +
           std::to_string(stream.max_width) + "px, qualidade " + std::to_string(stream.quality) + ")");
}

void parar_jpeg(bool& transmitindo_jpeg, std::uint64_t& ultimo_hash) {
  transmitindo_jpeg = false;
  ultimo_hash = 0;
  imprimir("Transmissão de tela encerrada");
}

rt::Result<Sessoes> abrir_sessoes(const StreamConfig& stream, std::chrono::milliseconds sessao_sem_conexao) {
  auto [tx_sinais, rx_sinais] = rt::unbounded_channel<Signal>();
  auto [tx_entradas, rx_entradas] = rt::unbounded_channel<datachannel::InputEnvelope>();
  auto [tx_perguntas, rx_perguntas] = rt::unbounded_channel<PerguntaRecebida>();
  auto [tx_quadros_chave, rx_quadros_chave] = rt::unbounded_channel<PedidoDeQuadroChave>();
  auto [tx_perda, rx_perda] = rt::unbounded_channel<float>();
  // Loopback candidates only for tests: a private network namespace holds nothing else.
  Video::Opcoes opcoes;
  const char* loopback = std::getenv("TARVONIC_ICE_LOOPBACK");
  opcoes.incluir_loopback = loopback != nullptr && std::string_view(loopback) == "1";
  opcoes.prazo_de_conexao = sessao_sem_conexao;
  auto video = Video::novo(std::move(tx_sinais), std::move(tx_entradas), std::move(tx_perguntas),
                           std::move(tx_quadros_chave), std::move(tx_perda), stream.ice_servers, opcoes);
  if (!video) return rt::fail("não consegui iniciar o vídeo por WebRTC: " + video.error());
  return Sessoes{std::move(video).value(), std::move(rx_sinais),        std::move(rx_entradas),
                 std::move(rx_perguntas),  std::move(rx_quadros_chave), std::move(rx_perda)};
}

TelaDaConexao::TelaDaConexao(boost::asio::any_io_executor ex_, websocket::Connection& ws_,
                             const AgentIdentity& identidade_, Sessoes sessoes, StreamConfig stream_, Som* som_)
    : ws(ws_),
      identidade(identidade_),
      ex(ex_),
      som(som_),
      sinais(std::move(sessoes.sinais)),
      entradas(std::move(sessoes.entradas)),
      perguntas(std::move(sessoes.perguntas)),
      quadros_chave(std::move(sessoes.quadros_chave)),
      perda_de_imagem(std::move(sessoes.perda_de_imagem)),
      video(std::move(sessoes.video)),
      stream(std::move(stream_)),
      captura(std::in_place, ex_, ritmo, rt::MissedTick::delay),
      adaptativo(ex_, JANELA_ADAPTATIVA, rt::MissedTick::skip) {
  video.ao_mudar_conexao([d = despertar] { d->notify(); });
}

TelaDaConexao::~TelaDaConexao() {
  if (troca) {
    std::lock_guard trava(troca->mutex);
    troca->abandonada = true;
    if (troca->feito && *troca->feito) parar_la(std::move(**troca->feito));
  }
  parar_la(std::move(bomba));
}

VideoParams TelaDaConexao::limites() const { return com_teto(escada.params(), teto.largura()); }

void TelaDaConexao::trocar_ritmo(std::chrono::milliseconds novo) {
  ritmo = novo;
  captura.emplace(ex, ritmo, rt::MissedTick::delay);
}

void TelaDaConexao::tique_ja() {
  if (captura) captura->due_at(std::min(captura->next(), Relogio::now()));
}

void TelaDaConexao::acordar() {
  // At most one tick per frame period, as with the rhythm's own ticks.
  if (captura) captura->due_at(std::min(captura->next(), std::max(Relogio::now(), ultimo_tique + ritmo)));
}

// With the pump running, a still screen needs no tick until its repeat is due: a new frame or a
// phone's connection change wakes the tick sooner. Without one, the rhythm's ticks go on: they
// start the capture, or try again after a failed start.
void TelaDaConexao::marcar_proximo_tique() {
  if (!bomba || !captura) return;
  const Relogio::time_point agora = Relogio::now();
  Relogio::time_point proximo = agora + REPETICAO_PARADA;
  if (modo_video && ultimo_quadro) {
    if (chave_pedida) proximo = agora;
    else if (ultimo_envio) proximo = std::min(proximo, *ultimo_envio + REPETICAO_PARADA);
  }
  if (chave_adiada && ultima_chave) proximo = std::min(proximo, *ultima_chave + intervalo_de_chaves);
  captura->due_at(proximo);
}

void TelaDaConexao::quadro_chave() {
  // The requests that came meanwhile are one.
  while (quadros_chave.try_recv()) {
  }
  const Relogio::time_point agora = Relogio::now();
  if (ultima_chave && agora - *ultima_chave < intervalo_de_chaves) {
    // Within the interval: one more key frame when it is over, at a tick of its own if need be.
    if (!chave_adiada && captura) captura->due_at(std::min(captura->next(), *ultima_chave + intervalo_de_chaves));
    chave_adiada = true;
    return;
  }
  forcar_chave();
}

void TelaDaConexao::forcar_chave() {
  // Read by the next encode job, under the encoder's own lock: an encode may be running on the pool.
  codificador->chave.store(true);
  ultima_chave = Relogio::now();
  chave_adiada = false;
  // On a still screen no new picture will carry it: the next capture tick, now, sends the last one
  // again.
  chave_pedida = true;
  tique_ja();
}

void TelaDaConexao::perda(float valor) {
  if (!std::isfinite(valor)) return;
  perdas.maximo = std::max(perdas.maximo, valor);
  ++perdas.relatos;
}

void TelaDaConexao::tique_adaptativo() {
  const bool video_quer = video.wants_video();
  if (video_quer && perdas.relatos > 0) {
    const std::size_t antes = escada.rung();
    if (auto degrau = escada.observe(JANELA_ADAPTATIVA, perdas.maximo)) {
      linha(stdout, linha_de_degrau(antes, escada.rung(), stream.video_params(*degrau), perdas.maximo));
      tique_ja();
    }
  }
  perdas = {};
  if (video_quer) {
    std::optional<double> media;
    if (codificacao.quadros > 0) {
      media = std::chrono::duration<double, std::milli>(codificacao.total).count() / codificacao.quadros;
    }
    if (auto largura =
            teto.observar(media, codificacao.ultima_largura, stream.video_width(), JANELA_ADAPTATIVA)) {
      linha(stdout, linha_de_largura(*largura, stream.video_width(), media, codificacao.ultima_largura));
      tique_ja();
    }
  }
  codificacao.total = {};
  codificacao.quadros = 0;
}

void TelaDaConexao::fluxo_mudou() {
  const auto desejada = desired_capture(transmitindo_jpeg, video.wants_video(), stream, limites(), monitor);
  // The new rhythm is what the backend asked for; only the capture tick's own changes are printed.
  if (const auto novo = rhythm(desejada); novo != ritmo) trocar_ritmo(novo);
  tique_ja();
}

// Starting a capture waits for the X server and its first grab, stopping one for its threads: tens
// of milliseconds on a fresh screen, but for as long as another client holds the server. Neither
// waits on the connection's strand: the change runs on the changes' thread and a later tick takes
// its outcome.
void TelaDaConexao::ajustar_bomba(std::optional<DesiredCapture> desejada) {
  if (troca) {
    std::unique_lock trava(troca->mutex);
    if (!troca->feito) return;  // still under way: this tick joins it
    auto feito = std::move(*troca->feito);
    trava.unlock();
    troca.reset();
    if (feito) {
      falha_da_captura.clear();  // a stop or a start: the next failure is said anew
      bomba = std::move(feito).value();
    } else {
      if (feito.error() != falha_da_captura) linha(stderr, "Não consegui iniciar a captura: " + feito.error());
      falha_da_captura = feito.error();
      em_curso.reset();  // the next tick tries again
    }
  }
  if (bomba && desejada && em_curso && desejada->monitor == em_curso->monitor &&
      desejada->fps == em_curso->fps) {
    if (desejada->width != em_curso->width) bomba->ajustar_largura(desejada->width);
    em_curso = desejada;
    return;
  }
  if (desejada == em_curso) return;
  em_curso = desejada;
  troca = std::make_shared<TrocaDaBomba>();
  troca->desejada = desejada;
  troca->velha = std::move(bomba);
  trocas_da_bomba().post([t = troca, acorda = despertar] {
    using Feito = rt::Result<std::unique_ptr<capture::FramePump>>;
    t->velha.reset();
    const auto abandonada = [&t] {
      std::lock_guard trava(t->mutex);
      return t->abandonada;
    };
    Feito feito = std::unique_ptr<capture::FramePump>{};
    if (const auto& d = t->desejada; d && !abandonada()) {
      // An outcome must come whatever happens, or the connection would wait for it for ever.
      try {
        feito = capture::FramePump::start(d->monitor, d->width, d->fps, [acorda] { acorda->notify(); });
      } catch (const std::exception& e) {
        feito = rt::fail(std::string("tarefa falhou: ") + e.what());
      } catch (...) {
        feito = rt::fail(std::string("tarefa falhou: ") + rt::kUnknownException);
      }
    }
    {
      std::lock_guard trava(t->mutex);
      if (!t->abandonada) t->feito = std::move(feito);
    }
    // Unless it went to the connection, which has gone, the pump stops here, on this thread.
    feito = Feito(std::unique_ptr<capture::FramePump>{});
    acorda->notify();
  });
}

std::optional<double> TelaDaConexao::custo_da_captura() {
  if (!bomba) return std::nullopt;
  auto& custo = bomba->cost();
  const std::uint64_t total = custo.total.exchange(0);
  const std::uint64_t quadros = custo.frames.exchange(0);
  if (quadros == 0) return std::nullopt;
  return static_cast<double>(total) / static_cast<double>(quadros) / 1000.0;
}

rt::awaitable<rt::Result<void>> TelaDaConexao::tique_de_captura() {
  ultimo_tique = Relogio::now();
  auto r = co_await tique();
  marcar_proximo_tique();
  co_return r;
}

rt::awaitable<void> TelaDaConexao::recolher_sessoes() {
  const auto encerradas = co_await video.recolher();
  for (const auto& [sessao, motivo] : encerradas) diario("Sessão de vídeo encerrada (" + sessao + "): " + motivo);
  if (!encerradas.empty() && video.peers() == 0 && som) som->desligar("Áudio: desligado (ninguém ouvindo)");
}

// A connection change wakes the tick, and it comes at least once a second: a session that failed
// or never connected goes at the next one.
rt::awaitable<rt::Result<void>> TelaDaConexao::tique() {
  co_await recolher_sessoes();
  if (chave_adiada && ultima_chave && Relogio::now() - *ultima_chave >= intervalo_de_chaves) forcar_chave();
  const std::size_t agora_conectados = video.connected();
  // A phone that has just connected starts from a key frame, without having to ask for one.
  if (agora_conectados > conectados) forcar_chave();
  conectados = agora_conectados;
  const bool video_quer = agora_conectados > 0;
  // While a phone's session is being set up the capture already runs, so that its first picture
  // is waiting when the connection comes up; nothing is encoded or sent before that. The JPEG
  // stream keeps its own capture until the video takes over.
  const bool preparando = !video_quer && !transmitindo_jpeg && video.peers() > 0;
  const VideoParams lim = limites();
  const auto desejada = desired_capture(transmitindo_jpeg, video_quer || preparando, stream, lim, monitor);

  if (const auto novo = rhythm(desejada); novo != ritmo) {
    trocar_ritmo(novo);
    if (!desejada) {
      linha(stdout, "Ritmo da tela: ocioso");
    } else {
      linha(stdout, "Ritmo da tela: " + std::to_string(desejada->fps) + " fps (" +
                        (video_quer || preparando ? "vídeo" : "JPEG") + ")");
    }
  }

  if (video_quer != modo_video) {
    modo_video = video_quer;
    estatisticas = VideoStats();
    ultimo_envio.reset();
    if (video_quer) {
      inicio_h264.reset();
      amostra_anterior.reset();
      escada = adaptive::Ladder{};
      teto.reiniciar_tempo();
      perdas = {};
      if (stream.video_width() < stream.max_width) {
        linha(stdout, "Vídeo limitado a " + std::to_string(stream.video_width()) +
                          "px de largura (o preset pede " + std::to_string(stream.max_width) +
                          "px). Codificar custa por pixel; ajuste com TARVONIC_VIDEO_MAX_WIDTH.");
      }
    }
  }

  if (!video_quer && !preparando) ultimo_quadro.reset();
  ajustar_bomba(desejada);
  if (!bomba) co_return rt::ok();
  auto quadro = bomba->take();
  if (quadro && preparando) {
    guardar_quadro(std::move(*quadro));
    co_return rt::ok();
  }
  if (!quadro) {
    estatisticas.tique_sem_quadro();
    if (video_quer && ultimo_quadro &&
        (chave_pedida || !ultimo_envio || Relogio::now() - *ultimo_envio >= REPETICAO_PARADA)) {
      co_await codificar(*ultimo_quadro, lim, true);
    }
    co_return rt::ok();
  }
  if (video_quer) {
    guardar_quadro(std::move(*quadro));
    co_await codificar(*ultimo_quadro, lim, false);
    co_return rt::ok();
  }
  co_return co_await enviar_jpeg(std::move(*quadro));
}

void TelaDaConexao::guardar_quadro(capture::CapturedFrame quadro) {
  if (ultimo_quadro && bomba) bomba->devolver(std::move(ultimo_quadro->rgb));
  ultimo_quadro = std::move(quadro);
}

rt::awaitable<void> TelaDaConexao::codificar(const capture::CapturedFrame& quadro, VideoParams lim, bool repeticao) {
  const auto agora = Relogio::now();
  if (!inicio_h264) inicio_h264 = agora;
  const std::chrono::nanoseconds carimbo = agora - *inicio_h264;
  const VideoParams params = stream.video_params(lim);
  const bool recriar = !params_anteriores || *params_anteriores != params;

  // The job borrows the frame (the pool waits for it): GCC 12 destroys a lambda temporary twice
  // inside a co_await, so nothing owning may be captured by value.
  const std::shared_ptr<Codificador> cofre = codificador;
  const capture::CapturedFrame& q = quadro;
  // Whatever this encode gives answers a pending request: a forced key frame, or the first one.
  chave_pedida = false;
  auto feito = co_await pool.run([&cofre, &q, carimbo, params, recriar]() {
    std::lock_guard trava(cofre->mutex);
    if (recriar || !cofre->encoder || cofre->encoder->width() != q.width ||
        cofre->encoder->height() != q.height) {
      auto novo = h264::Encoder::create(q.width, q.height, params.fps, params.bitrate);
      if (!novo) return Codificado{std::nullopt, novo.error()};
      cofre->encoder = std::move(novo).value();
    }
    // A new encoder's first picture is a key frame anyway.
    if (cofre->chave.exchange(false)) cofre->encoder->request_keyframe();
    auto f = cofre->encoder->encode(q.rgb, q.width, q.height, carimbo);
    if (!f) return Codificado{std::nullopt, f.error()};
    return Codificado{std::move(f).value(), {}};
  });
  if (!feito) {
    linha(stderr, "Falha na tarefa de vídeo: " + feito.error());
    co_return;
  }
  if (!feito->quadro) {
    linha(stderr, "Falha ao codificar a tela: " + feito->erro);
    co_return;
  }
  h264::EncodedFrame& f = *feito->quadro;
  params_anteriores = params;
  const auto fim = Relogio::now();
  ultimo_envio = fim;
  const std::chrono::nanoseconds duracao = amostra_anterior
                                               ? std::max(fim - *amostra_anterior, Relogio::duration::zero())
                                               : std::chrono::nanoseconds(stream.video_interval());
  const std::chrono::nanoseconds gasto = fim - agora;
  if (!repeticao) {
    estatisticas.record(gasto, f.bytes.size(), quadro.width, quadro.height);
    codificacao.total += gasto;
    ++codificacao.quadros;
    codificacao.ultima_largura = quadro.width;
  }
  if (!f.bytes.empty()) {
    amostra_anterior = fim;
    co_await video.write(std::move(f.bytes), duracao);
  }
  if (auto l = estatisticas.report_if_due("Vídeo", custo_da_captura())) linha(stdout, std::move(*l));
  co_return;
}

rt::awaitable<rt::Result<void>> TelaDaConexao::enviar_jpeg(capture::CapturedFrame quadro) {
  const auto inicio = Relogio::now();
  const capture::CapturedFrame& q = quadro;  // borrowed by the job, as in `codificar`
  auto feito = co_await pool.run([&q, qualidade = stream.quality, hash = ultimo_hash]() {
    return capture::jpeg_if_changed(q, qualidade, hash);
  });
  if (bomba) bomba->devolver(std::move(quadro.rgb));
  if (!feito) {
    linha(stderr, "Falha na tarefa de captura: " + feito.error());
    co_return rt::ok();
  }
  if (!*feito) {
    linha(stderr, "Falha ao codificar a tela: " + feito->error());
    co_return rt::ok();
  }
  capture::Frame& f = feito->value();
  ultimo_hash = f.hash;
  std::uint64_t bytes = 0;
  if (f.jpeg) {
    bytes = f.jpeg->size();
    auto r = co_await ws.write_binary(std::move(*f.jpeg));
    if (!r) co_return r;
  }
  estatisticas.record(Relogio::now() - inicio, bytes, quadro.width, quadro.height);
  if (auto l = estatisticas.report_if_due("Tela", custo_da_captura())) linha(stdout, std::move(*l));
  co_return rt::ok();
}

rt::awaitable<rt::Result<void>> TelaDaConexao::sinal(Signal s) {
  using protocol::ClientMessage;
  if (auto* a = std::get_if<Signal::Answer>(&s.valor)) {
    const ClientMessage m = ClientMessage::WebrtcAnswer{std::move(a->session_id), std::move(a->sdp)};
    co_return co_await ws.write_text(protocol::serialize(m));
  }
  auto& c = std::get<Signal::Candidate>(s.valor);
  std::optional<std::uint32_t> indice;
  if (c.sdp_mline_index) indice = *c.sdp_mline_index;
  const ClientMessage m =
      ClientMessage::WebrtcIce{std::move(c.session_id), std::move(c.candidate), std::move(c.sdp_mid), indice};
  co_return co_await ws.write_text(protocol::serialize(m));
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::Welcome& m) {
  boas_vindas(m, identidade);
  if (!m.ice_servers.empty()) video.set_ice_servers(m.ice_servers);
  co_return std::nullopt;
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::StartStream& m) {
  iniciar_jpeg(m, transmitindo_jpeg, stream, ultimo_hash);
  fluxo_mudou();
  co_return std::nullopt;
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::StopStream&) {
  parar_jpeg(transmitindo_jpeg, ultimo_hash);
  fluxo_mudou();
  co_return std::nullopt;
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::ListMonitors& m) {
  protocol::ClientMessage::MonitorList lista{std::move(m.request_id), {}, monitor, falta_de_descritores()};
  if (!lista.error) lista.monitors = capture::monitors();
  if (!lista.error && (lista.error = falta_de_descritores())) lista.monitors.clear();
  if (lista.error) relatar("Falha ao listar monitores: " + *lista.error);
  co_return protocol::ClientMessage(std::move(lista));
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::SetMonitor& m) {
  const std::optional<std::uint32_t> escolhido = m.monitor;
  if (escolhido) {
    if (monitor == escolhido) co_return std::nullopt;
    monitor = escolhido;
    linha(stdout, "Capturando o monitor " + std::to_string(*escolhido));
  } else if (monitor) {
    monitor.reset();
    linha(stdout, "Capturando o monitor principal");
  } else {
    co_return std::nullopt;
  }
  tique_ja();
  co_return std::nullopt;
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::WebrtcOffer& m) {
  const bool com_som = co_await oferta(std::move(m.session_id), std::move(m.sdp));
  if (!com_som) co_return std::nullopt;
  // The answer and the candidates gathered so far go out first, in their order; the sound then
  // starts on a thread of its own, since it waits on the sound server (a fresh or busy one takes a
  // while) and the loop still has candidates to pass on and the first picture to start.
  while (auto s = sinais.try_recv()) {
    auto r = co_await sinal(std::move(*s));
    if (!r) co_return r.failure();
  }
  if (som) som->ligar_sem_esperar();
  co_return std::nullopt;
}

rt::awaitable<bool> TelaDaConexao::oferta(std::string session_id, std::string sdp) {
  const bool com_audio = sdp.find("m=audio") != std::string::npos;
  auto r = co_await video.offer(session_id, std::move(sdp));
  if (!r) {
    ofertas_recusadas("Falha ao negociar vídeo (" + session_id + "): " + r.error());
    co_return false;
  }
  forcar_chave();
  // With no capture running the next tick would come at the idle rhythm; one at once starts the
  // capture now, so that the first picture is ready when the connection comes up.
  if (!em_curso) trocar_ritmo(ritmo);
  // The phone's input sequence starts over with the new session.
  ordem.reset();
  linha(stdout, "Vídeo por WebRTC negociado (sessão " + session_id + ") — próximo quadro será chave");
  co_return com_audio;
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::WebrtcIce& m) {
  auto indice = indice_da_linha(m.sdp_mline_index);
  if (!indice) {
    candidatos_recusados("candidato ICE recusado (" + m.session_id + "): " + indice.error());
    co_return std::nullopt;
  }
  std::string erro;
  const auto r =
      co_await video.candidate(m.session_id, std::move(m.candidate), std::move(m.sdp_mid), *indice, &erro);
  switch (r) {
    case Video::Candidato::adicionado:
      break;
    case Video::Candidato::sessao_desconhecida:
      candidatos_sem_sessao("Candidato ICE de sessão desconhecida (" + m.session_id + "): ignorado");
      break;
    case Video::Candidato::recusado:
      candidatos_recusados("candidato ICE recusado (" + m.session_id + "): " + erro);
      break;
  }
  co_return std::nullopt;
}

rt::awaitable<Resposta> TelaDaConexao::tratar(protocol::msg::WebrtcClose& m) {
  const std::string session_id = std::move(m.session_id);
  const bool removido = co_await video.close(session_id);
  if (removido) linha(stdout, "Sessão de vídeo encerrada (" + session_id + ")");
  if (video.peers() == 0 && som) som->desligar("Áudio: desligado (ninguém ouvindo)");
  co_return std::nullopt;
}

rt::awaitable<void> TelaDaConexao::desconectar() {
  co_await video.close_all();
  if (som) som->desligar({});
  transmitindo_jpeg = false;
}

rt::awaitable<void> TelaDaConexao::fechar_sessoes() { co_await video.close_all(); }

}  // namespace tarvonic::client
