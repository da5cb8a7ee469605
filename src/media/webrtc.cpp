#include "src/media/webrtc.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/spawn.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/peer_connection.hpp"
#include "src/core/diario.hpp"
#include "src/protocol/datachannel_write.hpp"
#include "src/util/console.hpp"

namespace tarvonic {

namespace {

std::string_view texto_de(const std::vector<std::uint8_t>& dados) {
  return {reinterpret_cast<const char*>(dados.data()), dados.size()};
}

// The expiry in front of a TURN-style user name "<expiry>:<name>": an optional sign and decimal
// digits only, within a signed 64-bit value.
std::optional<std::int64_t> validade_do_usuario(const std::optional<std::string>& usuario) {
  if (!usuario) return std::nullopt;
  auto dois_pontos = usuario->find(':');
  if (dois_pontos == std::string::npos) return std::nullopt;
  std::string_view numero(usuario->data(), dois_pontos);
  bool negativo = false;
  if (!numero.empty() && (numero.front() == '+' || numero.front() == '-')) {
    negativo = numero.front() == '-';
    numero.remove_prefix(1);
  }
  if (numero.empty()) return std::nullopt;
  // Accumulated as a magnitude: INT64_MIN has no positive counterpart.
  const unsigned __int128 limite =
      negativo ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  unsigned __int128 valor = 0;
  for (char c : numero) {
    if (c < '0' || c > '9') return std::nullopt;
    valor = valor * 10 + static_cast<unsigned>(c - '0');
    if (valor > limite) return std::nullopt;
  }
  return negativo ? static_cast<std::int64_t>(-static_cast<__int128>(valor)) : static_cast<std::int64_t>(valor);
}

std::int64_t agora_em_segundos() {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// The greeting goes out once per channel, whichever comes first: the channel found open when the
// handlers are installed, or its open event.
struct Saudacao {
  std::weak_ptr<rtc::DataChannel> canal;
  std::atomic<bool> enviada{false};

  void enviar() {
    auto c = canal.lock();
    if (!c || c->ready_state() != rtc::ReadyState::open) return;
    if (enviada.exchange(true)) return;
    // Never waits: a send the channel refuses (full buffer, too large) is dropped and journalled.
    if (auto r = c->send_text(datachannel::pronto()); !r)
      diario("Canal \"" + c->label() + "\": saudação descartada (" + r.error() + ")");
  }
};

// The channel is used only on its peer connection's executor: the answer is sent there.
std::function<void(std::string)> responder_no_canal(std::shared_ptr<rtc::DataChannel> canal,
                                                     boost::asio::any_io_executor executor) {
  return [canal = std::move(canal), executor = std::move(executor)](std::string texto) {
    boost::asio::post(executor, [canal, texto = std::move(texto)] { (void)canal->send_text(texto); });
  };
}

// Takes a channel the phone opened over by its label.
void tomar_canal(const std::shared_ptr<rtc::DataChannel>& canal, const boost::asio::any_io_executor& ex,
                 const std::string& sessao, const rt::Sender<datachannel::InputEnvelope>& entradas,
                 const rt::Sender<PerguntaRecebida>& perguntas) {
  const std::string rotulo = canal->label();
  if (rotulo == "input") {
    imprimir("Canal de entrada aberto (sessão " + sessao + ")");
    auto invalidas = std::make_shared<LimiteDeLinhas>(relatar);
    canal->on_message([entradas = entradas, invalidas](std::vector<std::uint8_t> dados, bool) mutable {
      auto envelope = datachannel::parse_input_envelope(texto_de(dados));
      if (!envelope) {
        (*invalidas)("Entrada inválida no canal: " + envelope.error());
        return;
      }
      (void)entradas.try_send(std::move(envelope).value());
    });
  } else if (rotulo == "perguntas") {
    webrtc::abrir_perguntas(canal, ex, perguntas);
  } else {
    imprimir("Canal de dados desconhecido ignorado: " + rotulo);
  }
}

// The runtime under the caller's strand. A phone's peer connection makes a strand of its own over
// it: inside the backend connection's strand, its connectivity checks and its handshake would wait
// behind whatever the connection is doing (several milliseconds a packet at a session's start).
boost::asio::any_io_executor por_baixo_da_fila(const boost::asio::any_io_executor& ex) {
  using Fila = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* f = ex.target<Fila>()) return f->get_inner_executor();
  return ex;
}

// The sound's track when the offer has audio; a session without one still shows the screen.
std::shared_ptr<rtc::SampleTrack> adicionar_som(rtc::PeerConnection& pc, const std::string& sessao,
                                                const std::string& sdp) {
  if (sdp.find("m=audio") == std::string::npos) {
    imprimir("WebRTC (" + sessao + "): oferta sem faixa de som - o app pode estar desatualizado");
    return nullptr;
  }
  auto faixa = std::make_shared<rtc::SampleTrack>(
      rtc::CodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"}, "som",
      "tarvonic-som");
  auto adicionada = pc.add_track(faixa);
  if (!adicionada) {
    relatar("WebRTC (" + sessao + "): sessão sem som (" + adicionada.error() + ")");
    return nullptr;
  }
  imprimir("WebRTC (" + sessao + "): sessão com faixa de som");
  return faixa;
}

struct ContagemDeCandidatos {
  std::mutex m;
  std::map<std::string, std::uint32_t> tipos;
};

}  // namespace

namespace webrtc {

void aquecer() { rtc::warm_up(); }

std::string tipo_do_candidato(std::string_view linha) {
  bool depois_de_typ = false;
  std::size_t i = 0;
  while (i < linha.size()) {
    while (i < linha.size() && std::isspace(static_cast<unsigned char>(linha[i]))) ++i;
    if (i == linha.size()) break;
    std::size_t fim = i;
    while (fim < linha.size() && !std::isspace(static_cast<unsigned char>(linha[fim]))) ++fim;
    std::string_view pedaco = linha.substr(i, fim - i);
    if (depois_de_typ) return std::string(pedaco);
    depois_de_typ = pedaco == "typ";
    i = fim;
  }
  return "?";
}

std::string resumo_de_candidatos(const std::map<std::string, std::uint32_t>& contagem) {
  if (contagem.empty()) return "nenhum";
  std::string s;
  for (const auto& [tipo, n] : contagem) {
    if (!s.empty()) s += " + ";
    s += std::to_string(n) + " " + tipo;
  }
  return s;
}

std::optional<float> perda_da_imagem(std::span<const rtc::rtcp::ReportBlock> blocos,
                                     std::span<const std::uint32_t> nossos) {
  std::optional<std::uint8_t> maior;
  for (const auto& b : blocos) {
    if (!nossos.empty() && std::find(nossos.begin(), nossos.end(), b.ssrc) == nossos.end()) continue;
    maior = std::max(maior.value_or(0), b.fraction_lost);
  }
  if (!maior) return std::nullopt;
  return static_cast<float>(*maior) / 256.0f;
}

std::string sufixo_dos_servidores(const std::vector<protocol::IceServer>& servidores, std::int64_t agora) {
  for (const auto& s : servidores) {
    auto validade = validade_do_usuario(s.username);
    if (!validade) continue;
    // Both ends may be anywhere in 64 bits; their difference needs more.
    const __int128 horas = (static_cast<__int128>(*validade) - agora) / 3600;
    return " (com TURN, credencial vale por mais " + std::to_string(static_cast<std::int64_t>(horas)) + "h)";
  }
  return " (só STUN)";
}

// The handlers hold the channel weakly: the channel owns them.
void abrir_perguntas(const std::shared_ptr<rtc::DataChannel>& canal, boost::asio::any_io_executor executor,
                     rt::Sender<PerguntaRecebida> perguntas) {
  auto saudacao = std::make_shared<Saudacao>();
  saudacao->canal = canal;
  canal->on_open([saudacao] { saudacao->enviar(); });
  saudacao->enviar();
  std::weak_ptr<rtc::DataChannel> fraco = canal;
  auto descartadas = std::make_shared<LimiteDeLinhas>([](std::string_view l) { diario(l); });
  canal->on_message([fraco, executor = std::move(executor), perguntas = std::move(perguntas), descartadas](
                        std::vector<std::uint8_t> dados, bool) mutable {
    auto c = fraco.lock();
    if (!c) return;
    auto payload = texto_de(dados);
    auto pergunta = datachannel::parse_pergunta(payload);
    if (pergunta) {
      (void)perguntas.try_send(PerguntaRecebida{pergunta.value(), responder_no_canal(std::move(c), executor)});
      return;
    }
    if (auto r = c->send_text(datachannel::erro(datachannel::id_da_pergunta(payload), pergunta.error())); !r)
      (*descartadas)("Canal \"" + c->label() + "\": resposta de erro descartada (" + r.error() + ")");
  });
}

rt::awaitable<void> ler_rtcp(std::string sessao, LeitorDeRtcp ler, std::vector<std::uint32_t> nossos,
                             rt::Sender<PedidoDeQuadroChave> quadros_chave, rt::Sender<float> perda_de_imagem) {
  // A phone may ask hundreds of times a second: the connection collapses the requests, and their
  // lines are said once per burst.
  LimiteDeLinhas pedidos([](std::string_view l) { diario(l); });
  for (;;) {
    auto lote = co_await ler();
    if (!lote) co_return;
    bool quadro_chave = false;
    std::optional<float> perda;
    for (const auto& pacote : lote.value()) {
      if (std::holds_alternative<rtc::rtcp::Pli>(pacote) || std::holds_alternative<rtc::rtcp::Fir>(pacote)) {
        quadro_chave = true;
      } else if (auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&pacote)) {
        auto p = perda_da_imagem(rr->reports, nossos);
        if (p) perda = std::max(perda.value_or(0.0f), *p);
      }
    }
    if (quadro_chave) {
      pedidos("WebRTC (" + sessao + "): o app pediu um quadro-chave");
      if (!quadros_chave.try_send(PedidoDeQuadroChave{})) co_return;
    }
    if (perda && !perda_de_imagem.try_send(*perda)) co_return;
  }
}

void SaidaDeSom::por(const std::string& sessao, std::shared_ptr<rtc::PeerConnection> pc,
                     std::shared_ptr<rtc::SampleTrack> faixa) {
  std::lock_guard lk(m_);
  std::erase_if(faixas_, [&](const Faixa& f) { return f.sessao == sessao; });
  faixas_.push_back({sessao, std::move(pc), std::move(faixa)});
}

void SaidaDeSom::tirar(const std::string& sessao) {
  std::lock_guard lk(m_);
  std::erase_if(faixas_, [&](const Faixa& f) { return f.sessao == sessao; });
}

std::vector<std::pair<std::string, std::shared_ptr<rtc::SampleTrack>>> SaidaDeSom::conectadas() const {
  std::vector<std::pair<std::string, std::shared_ptr<rtc::SampleTrack>>> r;
  std::lock_guard lk(m_);
  for (const auto& f : faixas_)
    if (f.pc && f.pc->connection_state() == rtc::PeerConnectionState::connected) r.emplace_back(f.sessao, f.faixa);
  return r;
}

bool SaidaDeSom::alguem_ouvindo() const { return !conectadas().empty(); }

void SaidaDeSom::escrever(const std::vector<std::uint8_t>& pacote, std::chrono::nanoseconds duracao) const {
  for (const auto& [sessao, faixa] : conectadas()) {
    auto r = faixa->write_sample(rtc::Bytes(pacote), duracao);
    if (!r) relatar("falha ao enviar som (" + sessao + "): " + r.error());
  }
}

}  // namespace webrtc

struct Video::Estado {
  struct Peer {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::SampleTrack> video;
    std::chrono::steady_clock::time_point desde;
    // Set by the state handler: a connection that came up and went down again is not a late one.
    std::shared_ptr<std::atomic<bool>> conectou;
  };

  rt::Sender<Signal> sinais;
  rt::Sender<datachannel::InputEnvelope> entradas;
  rt::Sender<PerguntaRecebida> perguntas;
  rt::Sender<PedidoDeQuadroChave> quadros_chave;
  rt::Sender<float> perda_de_imagem;
  std::vector<protocol::IceServer> ice_servers;
  Opcoes opcoes;
  std::map<std::string, Peer> peers;
  std::shared_ptr<webrtc::SaidaDeSom> som = std::make_shared<webrtc::SaidaDeSom>();
  std::function<void()> ao_mudar;

  rtc::Configuration configuracao() const {
    rtc::Configuration c;
    for (const auto& s : ice_servers)
      c.ice_servers.push_back({s.urls, s.username.value_or(""), s.credential.value_or("")});
    c.include_loopback = opcoes.incluir_loopback;
    return c;
  }

  // A session's tracks once its offer is answered; no sound track when the offer has no audio or
  // the track could not be added.
  struct Faixas {
    std::shared_ptr<rtc::SampleTrack> video;
    std::shared_ptr<rtc::SampleTrack> som;
  };

  // A new peer connection for the offer, kept when the answer is out and closed on any failure.
  rt::awaitable<rt::Result<void>> responder(const std::string& sessao, std::string sdp);
  // The session on its new peer connection, in order: tracks, event handlers, offer and answer.
  rt::awaitable<rt::Result<Faixas>> montar(boost::asio::any_io_executor ex, std::shared_ptr<rtc::PeerConnection> pc,
                                           std::string sessao, std::string sdp,
                                           std::shared_ptr<std::atomic<bool>> conectou);
  rt::Result<std::shared_ptr<rtc::SampleTrack>> adicionar_video(const boost::asio::any_io_executor& ex,
                                                                rtc::PeerConnection& pc, const std::string& sessao);
  // Candidates go out to the backend, the phone's channels are taken over, connection states are
  // journalled and counted.
  void ligar(rtc::PeerConnection& pc, const std::string& sessao, std::shared_ptr<std::atomic<bool>> conectou);
  // The offer applied and the answer made, sent and applied.
  rt::awaitable<rt::Result<void>> negociar(std::shared_ptr<rtc::PeerConnection> pc, std::string sessao,
                                           std::string sdp);
  static rt::awaitable<Candidato> candidato(std::shared_ptr<rtc::PeerConnection> pc, rtc::IceCandidateInit candidato,
                                            std::string* erro);
};

rt::Result<Video> Video::novo(rt::Sender<Signal> sinais, rt::Sender<datachannel::InputEnvelope> entradas,
                              rt::Sender<PerguntaRecebida> perguntas, rt::Sender<PedidoDeQuadroChave> quadros_chave,
                              rt::Sender<float> perda_de_imagem, std::vector<std::string> ice_servers, Opcoes opcoes) {
  Video v;
  v.e_ = std::make_unique<Estado>();
  v.e_->sinais = std::move(sinais);
  v.e_->entradas = std::move(entradas);
  v.e_->perguntas = std::move(perguntas);
  v.e_->quadros_chave = std::move(quadros_chave);
  v.e_->perda_de_imagem = std::move(perda_de_imagem);
  v.e_->ice_servers = {protocol::IceServer{std::move(ice_servers), std::nullopt, std::nullopt}};
  v.e_->opcoes = opcoes;
  return v;
}

Video::Video(Video&&) noexcept = default;
Video& Video::operator=(Video&&) noexcept = default;
Video::~Video() = default;

void Video::set_ice_servers(const std::vector<protocol::IceServer>& servidores) {
  if (servidores.empty()) return;
  diario("ICE: " + std::to_string(servidores.size()) + " servidor(es) do backend" +
         webrtc::sufixo_dos_servidores(servidores, agora_em_segundos()));
  e_->ice_servers = servidores;
}

rt::awaitable<rt::Result<void>> Video::offer(std::string session_id, std::string sdp) {
  const bool substitui = co_await close(session_id);
  if (!substitui && e_->peers.size() >= e_->opcoes.max_sessoes)
    co_return rt::fail("limite de " + std::to_string(e_->opcoes.max_sessoes) + " sessões de vídeo por conexão atingido");
  co_return co_await e_->responder(session_id, std::move(sdp));
}

rt::awaitable<rt::Result<void>> Video::Estado::responder(const std::string& sessao, std::string sdp) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto criada = co_await rtc::PeerConnection::create(por_baixo_da_fila(ex), configuracao());
  if (!criada) co_return rt::fail("não consegui criar a conexão: " + criada.error());
  std::shared_ptr<rtc::PeerConnection> pc = criada.value();
  auto conectou = std::make_shared<std::atomic<bool>>(false);
  auto faixas = co_await montar(ex, pc, sessao, std::move(sdp), conectou);
  if (!faixas) {
    // Closing stops the connection's senders, which ends the RTCP reader and lets go of its
    // channel senders, and breaks the handlers' hold on the channels.
    co_await pc->close();
    co_return faixas.failure();
  }
  if (faixas->som) som->por(sessao, pc, std::move(faixas->som));
  peers[sessao] = Peer{std::move(pc), std::move(faixas->video), std::chrono::steady_clock::now(), std::move(conectou)};
  co_return rt::ok();
}

rt::awaitable<rt::Result<Video::Estado::Faixas>> Video::Estado::montar(boost::asio::any_io_executor ex,
                                                                      std::shared_ptr<rtc::PeerConnection> pc,
                                                                      std::string sessao, std::string sdp,
                                                                      std::shared_ptr<std::atomic<bool>> conectou) {
  auto video = adicionar_video(ex, *pc, sessao);
  if (!video) co_return video.failure();
  auto som_da_sessao = adicionar_som(*pc, sessao, sdp);
  ligar(*pc, sessao, std::move(conectou));
  auto negociada = co_await negociar(pc, sessao, std::move(sdp));
  if (!negociada) co_return negociada.failure();
  co_return Faixas{std::move(video).value(), std::move(som_da_sessao)};
}

// The screen's track, with a reader of its sender's RTCP on the connection's executor.
rt::Result<std::shared_ptr<rtc::SampleTrack>> Video::Estado::adicionar_video(const boost::asio::any_io_executor& ex,
                                                                             rtc::PeerConnection& pc,
                                                                             const std::string& sessao) {
  auto video =
      std::make_shared<rtc::SampleTrack>(rtc::CodecCapability{"video/H264", 0, 0, ""}, "tela", "tarvonic");
  // A frame's duration is the time since the previous frame: its RTP timestamp follows the capture.
  video->set_timing(rtc::SampleTiming::since_previous);
  auto remetente = pc.add_track(video);
  if (!remetente) return rt::fail("não consegui adicionar a faixa de vídeo: " + remetente.error());
  std::vector<std::uint32_t> nossos;
  for (const auto& enc : remetente.value()->get_parameters().encodings) nossos.push_back(enc.ssrc);
  rt::spawn(ex, webrtc::ler_rtcp(sessao, [r = remetente.value()] { return r->read_rtcp(); }, std::move(nossos),
                                 quadros_chave, perda_de_imagem));
  return video;
}

void Video::Estado::ligar(rtc::PeerConnection& pc, const std::string& sessao,
                          std::shared_ptr<std::atomic<bool>> conectou) {
  pc.on_ice_candidate([sessao, sinais = sinais, contagem = std::make_shared<ContagemDeCandidatos>()](
                          std::optional<rtc::IceCandidateInit> c) mutable {
    {
      std::lock_guard lk(contagem->m);
      if (c)
        ++contagem->tipos[webrtc::tipo_do_candidato(c->candidate)];
      else
        diario("WebRTC (" + sessao + "): caminhos do computador: " + webrtc::resumo_de_candidatos(contagem->tipos));
    }
    Signal::Candidate s{sessao, {}, std::nullopt, std::nullopt};
    if (c) s = {sessao, std::move(c->candidate), std::move(c->sdp_mid), c->sdp_mline_index};
    (void)sinais.try_send(Signal{std::move(s)});
  });
  pc.on_data_channel([ex = pc.executor(), sessao, entradas = entradas,
                      perguntas = perguntas](std::shared_ptr<rtc::DataChannel> canal) {
    tomar_canal(canal, ex, sessao, entradas, perguntas);
  });
  pc.on_connection_state_change([sessao, mudou = ao_mudar,
                                 conectou = std::move(conectou)](rtc::PeerConnectionState estado) {
    if (estado == rtc::PeerConnectionState::connected) conectou->store(true);
    diario("WebRTC (" + sessao + "): " + rtc::to_string(estado));
    if (mudou) mudou();
  });
}

rt::awaitable<rt::Result<void>> Video::Estado::negociar(std::shared_ptr<rtc::PeerConnection> pc, std::string sessao,
                                                        std::string sdp) {
  auto oferta = rtc::SessionDescription::parse(rtc::SdpType::offer, std::move(sdp));
  if (!oferta) co_return rt::fail("oferta inválida: " + oferta.error());
  auto aplicada = co_await pc->set_remote_description(std::move(oferta).value());
  if (!aplicada) co_return rt::fail("não consegui aplicar a oferta: " + aplicada.error());
  auto resposta = co_await pc->create_answer();
  if (!resposta) co_return rt::fail("não consegui criar a resposta: " + resposta.error());
  // Queued before gathering starts: the backend gets the answer before any of our candidates.
  if (!sinais.try_send(Signal{Signal::Answer{sessao, resposta->sdp}}))
    co_return rt::fail("canal de sinalização fechado");
  auto local = co_await pc->set_local_description(std::move(resposta).value());
  if (!local) co_return rt::fail("não consegui aplicar a resposta: " + local.error());
  co_return rt::ok();
}

rt::awaitable<bool> Video::close(std::string session_id) {
  e_->som->tirar(session_id);
  auto it = e_->peers.find(session_id);
  if (it == e_->peers.end()) co_return false;
  Estado::Peer peer = std::move(it->second);
  e_->peers.erase(it);
  // The stack's close cannot fail: it stops whatever is running and always ends closed.
  co_await peer.pc->close();
  co_return true;
}

rt::awaitable<std::vector<std::pair<std::string, std::string>>> Video::recolher() {
  const auto agora = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> fim;
  for (const auto& [sessao, peer] : e_->peers) {
    const auto estado = peer.pc->connection_state();
    if (estado == rtc::PeerConnectionState::failed || estado == rtc::PeerConnectionState::closed) {
      fim.emplace_back(sessao, std::string("conexão ") + (estado == rtc::PeerConnectionState::failed ? "falhou" : "fechada"));
    } else if (!peer.conectou->load() && agora - peer.desde >= e_->opcoes.prazo_de_conexao) {
      const auto ms = e_->opcoes.prazo_de_conexao.count();
      fim.emplace_back(sessao, "não conectou em " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                                     : std::to_string(ms) + " ms"));
    }
  }
  for (const auto& [sessao, motivo] : fim) (void)co_await close(sessao);
  co_return fim;
}

rt::awaitable<void> Video::close_all() {
  std::vector<std::string> sessoes;
  for (const auto& [sessao, peer] : e_->peers) sessoes.push_back(sessao);
  for (auto& sessao : sessoes) (void)co_await close(std::move(sessao));
}

void Video::ao_mudar_conexao(std::function<void()> f) { e_->ao_mudar = std::move(f); }

bool Video::wants_video() const { return connected() > 0; }

std::size_t Video::connected() const {
  std::size_t n = 0;
  for (const auto& [sessao, peer] : e_->peers)
    if (peer.pc->connection_state() == rtc::PeerConnectionState::connected) ++n;
  return n;
}

rt::awaitable<void> Video::write(std::vector<std::uint8_t> frame, std::chrono::nanoseconds duration) {
  for (const auto& [sessao, peer] : e_->peers) {
    if (peer.pc->connection_state() != rtc::PeerConnectionState::connected) continue;
    auto r = peer.video->write_sample(rtc::Bytes(frame), duration);
    if (!r) relatar("falha ao enviar quadro (" + sessao + "): " + r.error());
  }
  co_return;
}

rt::awaitable<Video::Candidato> Video::candidate(std::string session_id, std::string candidate,
                                                 std::optional<std::string> sdp_mid,
                                                 std::optional<std::uint16_t> sdp_mline_index, std::string* erro) {
  // Not a coroutine itself: as one, a call that left `erro` to its default argument freed a pointer
  // into the coroutine's frame under GCC 12 (caught by the address sanitizer).
  auto it = e_->peers.find(session_id);
  std::shared_ptr<rtc::PeerConnection> pc = it == e_->peers.end() ? nullptr : it->second.pc;
  return Estado::candidato(std::move(pc), {std::move(candidate), std::move(sdp_mid), sdp_mline_index}, erro);
}

rt::awaitable<Video::Candidato> Video::Estado::candidato(std::shared_ptr<rtc::PeerConnection> pc,
                                                         rtc::IceCandidateInit candidato, std::string* erro) {
  if (!pc) co_return Candidato::sessao_desconhecida;
  auto r = co_await pc->add_ice_candidate(std::move(candidato));
  if (r) co_return Candidato::adicionado;
  if (erro) *erro = r.error();
  co_return Candidato::recusado;
}

std::size_t Video::peers() const { return e_->peers.size(); }
const std::shared_ptr<webrtc::SaidaDeSom>& Video::som() const { return e_->som; }

std::shared_ptr<rtc::PeerConnection> Video::peer_connection(const std::string& session_id) const {
  auto it = e_->peers.find(session_id);
  return it == e_->peers.end() ? nullptr : it->second.pc;
}

}  // namespace tarvonic
