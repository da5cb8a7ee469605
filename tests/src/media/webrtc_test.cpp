// The WebRTC session manager: its pure pieces, the RTCP reader over a scripted source, and whole
// sessions against an offerer built from the lower layers over real loopback sockets.
#include "src/media/webrtc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rtc/offerer.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/srtp_session.hpp"
#include "src/protocol/datachannel_write.hpp"

namespace {

using namespace rtctest;
using namespace tarvonic;
namespace rtcp = rtc::rtcp;

TEST(WebRtcSufixo, ExpiryOfTheFirstTurnStyleUserName) {
  constexpr std::int64_t agora = 1'700'000'000;
  constexpr std::int64_t mn = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t mx = std::numeric_limits<std::int64_t>::max();
  auto com = [](std::int64_t h) { return " (com TURN, credencial vale por mais " + std::to_string(h) + "h)"; };
  const std::string so_stun = " (só STUN)";
  auto turn = [](std::optional<std::string> user) {
    return protocol::IceServer{{"turn:turn.exemplo:3478"}, std::move(user), std::string("senha")};
  };
  struct Caso {
    std::vector<protocol::IceServer> servidores;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {{turn("1700003600:ana")}, com(1)},
      {{turn("+1700007199:ana")}, com(1)},  // 1 h 59 min 59 s, truncated
      {{turn("1700000000:ana")}, com(0)},
      {{turn("1699996399:ana")}, com(-1)},  // truncated toward zero
      {{turn("-5:ana")}, com(-472222)},
      {{turn("ana")}, so_stun},
      {{turn(":ana")}, so_stun},
      {{turn("+:ana")}, so_stun},
      {{turn("-:ana")}, so_stun},
      {{turn("17000036x0:ana")}, so_stun},
      {{turn(" 1700003600:ana")}, so_stun},
      {{turn("1700003600 :ana")}, so_stun},
      {{turn(std::nullopt)}, so_stun},
      {{turn("9223372036854775808:ana")}, so_stun},  // one past INT64_MAX
      {{turn("-9223372036854775809:ana")}, so_stun},
      {{turn("99999999999999999999999999:ana")}, so_stun},
      {{}, so_stun},
      {{turn("ana"), turn("1700007200:bia"), turn("1700036000:caio")}, com(2)},
      // The difference leaves 64 bits at both ends.
      {{turn("-9223372036854775808:x")}, com(static_cast<std::int64_t>((static_cast<__int128>(mn) - agora) / 3600))},
      {{turn("9223372036854775807:x")}, com(static_cast<std::int64_t>((static_cast<__int128>(mx) - agora) / 3600))},
  };
  for (const auto& c : casos) {
    std::string nome = c.servidores.empty() ? "<vazia>" : c.servidores.front().username.value_or("<sem usuário>");
    EXPECT_EQ(webrtc::sufixo_dos_servidores(c.servidores, agora), c.esperado) << nome;
  }
  EXPECT_EQ(webrtc::sufixo_dos_servidores({turn("-9223372036854775808:x")}, mx), com(-5124095576030431));
  EXPECT_EQ(webrtc::sufixo_dos_servidores({turn("9223372036854775807:x")}, mn), com(5124095576030431));
}

TEST(WebRtcCandidatos, TipoEResumo) {
  const std::vector<std::pair<std::string, std::string>> tipos = {
      {"candidate:1 1 udp 2130706431 10.0.0.2 5000 typ host generation 0", "host"},
      {"candidate:2 1 udp 16777215 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0", "relay"},
      {"candidate:1 1 udp 1 10.0.0.2 5000   \t typ \t  srflx", "srflx"},
      {"candidate:1 1 udp 1 10.0.0.2 5000 typ", "?"},
      {"candidate:1 1 udp 1 10.0.0.2 5000 typ   ", "?"},
      {"candidate:1 1 udp 1 10.0.0.2 5000 type host", "?"},
      {"", "?"},
  };
  for (const auto& [linha, tipo] : tipos) EXPECT_EQ(webrtc::tipo_do_candidato(linha), tipo) << linha;
  EXPECT_EQ(webrtc::resumo_de_candidatos({{"srflx", 1}, {"host", 2}}), "2 host + 1 srflx");
  EXPECT_EQ(webrtc::resumo_de_candidatos({}), "nenhum");
}

TEST(WebRtcPerda, LargestFractionLostAmongOurBlocks) {
  auto bloco = [](std::uint32_t ssrc, std::uint8_t perda) {
    rtcp::ReportBlock b;
    b.ssrc = ssrc;
    b.fraction_lost = perda;
    return b;
  };
  struct Caso {
    std::vector<rtcp::ReportBlock> blocos;
    std::vector<std::uint32_t> nossos;
    std::optional<float> esperado;
  };
  const std::vector<Caso> casos = {
      {{bloco(1, 64), bloco(2, 200)}, {1}, 0.25f},
      {{bloco(2, 200)}, {1}, std::nullopt},
      {{}, {1}, std::nullopt},
      {{}, {}, std::nullopt},
      {{bloco(1, 64), bloco(2, 200)}, {}, 200 / 256.0f},
      {{bloco(1, 10), bloco(3, 30), bloco(2, 250)}, {1, 3}, 30 / 256.0f},
      {{bloco(1, 255)}, {1}, 255 / 256.0f},
  };
  for (std::size_t i = 0; i < casos.size(); ++i)
    EXPECT_EQ(webrtc::perda_da_imagem(casos[i].blocos, casos[i].nossos), casos[i].esperado) << "caso " << i;
}

// The reader over a scripted source: each item of `lotes` is one compound packet's packets.
struct Leitor {
  asio::io_context io;
  std::pair<rt::Sender<std::vector<rtcp::Packet>>, rt::Receiver<std::vector<rtcp::Packet>>> lotes =
      rt::unbounded_channel<std::vector<rtcp::Packet>>();
  std::pair<rt::Sender<PedidoDeQuadroChave>, rt::Receiver<PedidoDeQuadroChave>> quadros =
      rt::unbounded_channel<PedidoDeQuadroChave>();
  std::pair<rt::Sender<float>, rt::Receiver<float>> perdas = rt::unbounded_channel<float>();
  bool terminou = false;

  Leitor() {
    auto rx = std::make_shared<rt::Receiver<std::vector<rtcp::Packet>>>(std::move(lotes.second));
    webrtc::LeitorDeRtcp ler = [rx]() -> rt::awaitable<rt::Result<std::vector<rtcp::Packet>>> {
      auto lote = co_await rx->recv();
      if (!lote) co_return rt::fail("RTP sender closed");
      co_return std::move(*lote);
    };
    auto tarefa = webrtc::ler_rtcp("s1", std::move(ler), {7}, std::move(quadros.first), std::move(perdas.first));
    spawn(io, [](Leitor& l, rt::awaitable<void> tarefa) -> rt::awaitable<void> {
      co_await std::move(tarefa);
      l.terminou = true;
    }(*this, std::move(tarefa)));
  }
  std::size_t pedidos() {
    std::size_t n = 0;
    while (quadros.second.try_recv()) ++n;
    return n;
  }
  std::vector<float> valores() {
    std::vector<float> v;
    while (auto p = perdas.second.try_recv()) v.push_back(*p);
    return v;
  }
  void lote(std::vector<rtcp::Packet> pacotes) {
    ASSERT_TRUE(lotes.first.try_send(std::move(pacotes)).ok());
    io.run_for(20ms);
  }
};

rtcp::ReceiverReport relatorio(std::vector<std::pair<std::uint32_t, std::uint8_t>> blocos) {
  rtcp::ReceiverReport rr;
  for (auto [ssrc, perda] : blocos) {
    rtcp::ReportBlock b;
    b.ssrc = ssrc;
    b.fraction_lost = perda;
    rr.reports.push_back(b);
  }
  return rr;
}

TEST(WebRtcRtcp, OneKeyFrameAndOneLossPerBatch) {
  Leitor l;
  l.lote({rtcp::Pli{1, 7}, rtcp::Fir{1, 0, {{7, 1}}}, rtcp::Pli{1, 7}});
  EXPECT_EQ(l.pedidos(), 1u);
  l.lote({rtcp::Pli{1, 7}});
  l.lote({rtcp::Fir{1, 0, {{7, 2}}}});
  EXPECT_EQ(l.pedidos(), 2u);
  l.lote({relatorio({{7, 10}}), relatorio({{7, 30}, {9, 200}})});
  EXPECT_EQ(l.valores(), std::vector<float>{30 / 256.0f});
  // Sender reports' blocks, descriptions, NACKs and reports on other streams say nothing.
  rtcp::SenderReport sr;
  sr.reports = relatorio({{7, 100}}).reports;
  l.lote({sr, rtcp::SourceDescription{}, rtcp::Nack{1, 7, {}}, relatorio({{9, 50}}), relatorio({})});
  EXPECT_EQ(l.pedidos(), 0u);
  EXPECT_TRUE(l.valores().empty());
  l.lote({relatorio({{7, 64}}), rtcp::Pli{1, 7}});
  EXPECT_EQ(l.pedidos(), 1u);
  EXPECT_EQ(l.valores(), std::vector<float>{0.25f});
  EXPECT_FALSE(l.terminou);
  // The sender stops: the read fails and the reader ends, letting go of its senders.
  l.lotes.first.reset();
  EXPECT_TRUE(run_until(l.io, [&] { return l.terminou; }, 2s));
  EXPECT_FALSE(l.quadros.second.try_recv());
}

TEST(WebRtcRtcp, EndsWhenTheConnectionHasGone) {
  Leitor l;
  l.quadros.second.reset();
  l.lote({relatorio({{7, 10}})});
  EXPECT_FALSE(l.terminou);
  l.lote({rtcp::Pli{1, 7}});
  EXPECT_TRUE(run_until(l.io, [&] { return l.terminou; }, 2s));
}

// ---- whole sessions over loopback ---------------------------------------------------------------

template <class T>
T esperar(asio::io_context& io, rt::awaitable<T> tarefa, std::chrono::milliseconds limite = 15s) {
  std::optional<T> r;
  asio::co_spawn(io, std::move(tarefa), [&r](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    r = std::move(v);
  });
  EXPECT_TRUE(run_until(io, [&] { return r.has_value(); }, limite));
  return r ? std::move(*r) : T{};
}

void esperar(asio::io_context& io, rt::awaitable<void> tarefa) {
  bool feito = false;
  asio::co_spawn(io, std::move(tarefa), [&feito](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    feito = true;
  });
  EXPECT_TRUE(run_until(io, [&] { return feito; }));
}

struct Canais {
  template <class T>
  using Par = std::pair<rt::Sender<T>, rt::Receiver<T>>;
  Par<Signal> sinais = rt::unbounded_channel<Signal>();
  Par<datachannel::InputEnvelope> entradas = rt::unbounded_channel<datachannel::InputEnvelope>();
  Par<PerguntaRecebida> perguntas = rt::unbounded_channel<PerguntaRecebida>();
  Par<PedidoDeQuadroChave> quadros = rt::unbounded_channel<PedidoDeQuadroChave>();
  Par<float> perdas = rt::unbounded_channel<float>();

  std::optional<Video> video() {
    auto v = Video::novo(sinais.first, entradas.first, perguntas.first, quadros.first, perdas.first, {},
                         Video::Opcoes{.incluir_loopback = true});
    EXPECT_TRUE(v.ok());
    if (!v) return std::nullopt;
    // As the connection does: from now on only the session manager holds the senders.
    sinais.first.reset();
    entradas.first.reset();
    perguntas.first.reset();
    quadros.first.reset();
    perdas.first.reset();
    return std::move(v).value();
  }
};

struct Sessao {
  asio::io_context io;
  Offerer offerer{io};
  Canais canais;
  std::optional<Video> video = canais.video();
  std::vector<Signal> sinais;  // every signal, in order

  // Gathers the offerer's candidates; returns the recorded offer carrying them.
  std::string oferta(const std::string& gravada = "chrome_offer.sdp") {
    spawn(io, offerer.prepare());
    EXPECT_TRUE(run_until(io, [&] { return offerer.gathered; }));
    return make_offer(offerer.creds.first, offerer.creds.second, offerer.cert->fingerprint(), offerer.candidates,
                      gravada);
  }
  rt::Result<void> oferecer(std::string id, std::string sdp) { return esperar(io, video->offer(std::move(id), std::move(sdp))); }
  // Hands the signals so far to the offerer as the backend would: the answer starts its dial.
  void entregar() {
    while (auto s = canais.sinais.second.try_recv()) {
      if (auto* a = std::get_if<Signal::Answer>(&s->valor)) {
        spawn(io, offerer.connect(a->sdp));
      } else if (auto* c = std::get_if<Signal::Candidate>(&s->valor); c && !c->candidate.empty()) {
        offerer.learn(rtc::IceCandidateInit{c->candidate, c->sdp_mid, c->sdp_mline_index});
      }
      sinais.push_back(std::move(*s));
    }
  }
  bool conectar(const std::string& id) {
    return run_until(io, [&] {
      entregar();
      auto pc = video->peer_connection(id);
      return pc && pc->connection_state() == rtc::PeerConnectionState::connected && offerer.sctp &&
             offerer.sctp->state() == rtc::SctpState::connected;
    });
  }
  void encerrar() {
    if (video) esperar(io, video->close_all());
    video.reset();
    esperar(io, [](Offerer& o) -> rt::awaitable<void> {
      o.cancel.reset();
      if (o.agent) (void)co_await o.agent->close();
    }(offerer));
  }
  ~Sessao() { encerrar(); }
};

bool fechado(asio::io_context& io, auto& receptor) {
  return run_until(io, [&] {
    while (receptor.try_recv()) {
    }
    return receptor.is_closed();
  }, 3s);
}

TEST(WebRtcVideo, AnswersConnectsAndTakesTheChannelsOver) {
  Sessao s;
  ASSERT_TRUE(s.video);
  auto r = s.oferecer("s1", s.oferta());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s.video->peers(), 1u);
  EXPECT_FALSE(s.video->wants_video());
  ASSERT_TRUE(s.conectar("s1"));
  EXPECT_TRUE(s.video->wants_video());
  // With audio in the offer the session has its audio track, listed once connected.
  auto som = s.video->som()->conectadas();
  ASSERT_EQ(som.size(), 1u);
  EXPECT_EQ(som[0].first, "s1");
  EXPECT_EQ(som[0].second->id(), "som");

  // The answer first; the end of gathering last, and only once.
  ASSERT_TRUE(run_until(s.io, [&] {
    s.entregar();
    auto* c = s.sinais.empty() ? nullptr : std::get_if<Signal::Candidate>(&s.sinais.back().valor);
    return c && c->candidate.empty();
  }));
  s.io.run_for(100ms);
  s.entregar();
  ASSERT_GE(s.sinais.size(), 3u);
  auto* resposta = std::get_if<Signal::Answer>(&s.sinais.front().valor);
  ASSERT_TRUE(resposta);
  EXPECT_EQ(resposta->session_id, "s1");
  EXPECT_NE(resposta->sdp.find("m=video"), std::string::npos);
  for (std::size_t i = 1; i < s.sinais.size(); ++i) {
    auto* c = std::get_if<Signal::Candidate>(&s.sinais[i].valor);
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->session_id, "s1");
    const bool ultimo = i + 1 == s.sinais.size();
    EXPECT_EQ(c->candidate.empty(), ultimo) << i;
    if (ultimo) {
      EXPECT_FALSE(c->sdp_mid);
      EXPECT_FALSE(c->sdp_mline_index);
    } else {
      EXPECT_EQ(c->candidate.rfind("candidate:", 0), 0u) << c->candidate;
    }
  }

  // A frame reaches the connected peer's video sender.
  auto pc = s.video->peer_connection("s1");
  ASSERT_TRUE(pc);
  auto senders = pc->senders();
  ASSERT_FALSE(senders.empty());
  auto& contagem = senders.front()->media()->counters();
  const auto antes = contagem.samples.load();
  const std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  esperar(s.io, s.video->write(idr, 33ms));
  EXPECT_EQ(contagem.samples.load(), antes + 1);

  // The phone's feedback, as SRTCP on the connection: one compound with a receiver report, a PLI
  // and a FIR gives one key-frame request and one loss value; the next one, one of each again.
  auto chaves = s.offerer.dtls->srtp_keying();
  ASSERT_TRUE(chaves.ok()) << chaves.error();
  auto srtp = rtc::SrtpSession::create(chaves.value());
  ASSERT_TRUE(srtp.ok()) << srtp.error();
  const std::uint32_t nosso = senders.front()->ssrc();
  auto rtcp_do_app = [&](std::vector<rtcp::Packet> pacotes) {
    auto d = rtcp::serialize(pacotes);
    ASSERT_TRUE(srtp.value()->protect_rtcp(d));
    ASSERT_TRUE(s.offerer.link->send(rtc::Bytes(d)));
  };
  rtcp_do_app({relatorio({{nosso, 64}, {nosso + 1, 200}}), rtcp::Pli{1, nosso}, rtcp::Fir{1, 0, {{nosso, 1}}}});
  // The predicates are asked once more after they hold: what they take, they keep.
  std::optional<float> perda;
  auto perda_chegou = [&] { return perda.has_value() || (perda = s.canais.perdas.second.try_recv()).has_value(); };
  ASSERT_TRUE(run_until(s.io, perda_chegou));
  EXPECT_EQ(perda, 0.25f);
  EXPECT_TRUE(s.canais.quadros.second.try_recv());
  rtcp_do_app({relatorio({{nosso, 10}}), relatorio({{nosso, 30}}), rtcp::Pli{1, nosso}});
  perda.reset();
  ASSERT_TRUE(run_until(s.io, perda_chegou));
  EXPECT_EQ(perda, 30 / 256.0f);
  EXPECT_TRUE(s.canais.quadros.second.try_recv());
  s.io.run_for(100ms);
  EXPECT_FALSE(s.canais.quadros.second.try_recv());
  EXPECT_FALSE(s.canais.perdas.second.try_recv());

  // The phone's channels: two known labels and one that only looks like one.
  std::vector<std::string> recebidas;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> meus;
  for (const char* rotulo : {"input", "perguntas", "Input"}) {
    auto ch = s.offerer.channels->open(rotulo);
    ch->on_message([&recebidas, r = std::string(rotulo)](std::vector<std::uint8_t> d, bool) {
      recebidas.push_back(r + ":" + str(d));
    });
    meus[rotulo] = ch;
  }
  ASSERT_TRUE(run_until(s.io, [&] {
    for (auto& [r, ch] : meus)
      if (ch->ready_state() != rtc::ReadyState::open) return false;
    return true;
  }));
  ASSERT_TRUE(meus["input"]->send_text(R"({"seq":17,"action":{"kind":"mouse_move","dx":3,"dy":-1}})").ok());
  ASSERT_TRUE(meus["input"]->send_text("não é json").ok());
  ASSERT_TRUE(meus["Input"]->send_text(R"({"seq":18,"action":{"kind":"mouse_move","dx":3,"dy":-1}})").ok());
  ASSERT_TRUE(meus["perguntas"]->send_text(R"({"id":7,"tipo":"metricas"})").ok());
  const std::string ruim = R"({"id":9,"tipo":"nada"})";
  ASSERT_TRUE(meus["perguntas"]->send_text(ruim).ok());
  ASSERT_TRUE(run_until(s.io, [&] { return recebidas.size() >= 2; }));
  s.io.run_for(300ms);

  auto envelope = s.canais.entradas.second.try_recv();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->seq, 17u);
  EXPECT_FALSE(s.canais.entradas.second.try_recv());  // the bad one and the unknown channel's are dropped
  auto pergunta = s.canais.perguntas.second.try_recv();
  ASSERT_TRUE(pergunta);
  EXPECT_EQ(pergunta->pergunta.id, 7u);
  EXPECT_EQ(pergunta->pergunta.tipo, datachannel::Tipo::metricas);
  ASSERT_TRUE(pergunta->responder);
  EXPECT_FALSE(s.canais.perguntas.second.try_recv());
  // "pronto" once, then the error answer; nothing on the other channels.
  auto erro = datachannel::erro(9, datachannel::parse_pergunta(ruim).error());
  EXPECT_EQ(recebidas, (std::vector<std::string>{"perguntas:" + datachannel::pronto(), "perguntas:" + erro}));

  // The greeting of a channel found open already: our own side of a second "perguntas" channel,
  // taken over once open, greets exactly once; the agent answers that greeting as a bad question.
  std::vector<std::string> segundo;
  auto coletor = [&segundo](std::vector<std::uint8_t> d, bool) { segundo.push_back(str(d)); };
  auto outro = s.offerer.channels->open("perguntas");
  outro->on_message(coletor);
  ASSERT_TRUE(run_until(s.io, [&] { return outro->ready_state() == rtc::ReadyState::open; }));
  auto [tx, rx] = rt::unbounded_channel<PerguntaRecebida>();
  webrtc::abrir_perguntas(outro, s.io.get_executor(), tx);
  outro->on_message(coletor);  // before the loop runs again: the agent's texts are only collected
  ASSERT_TRUE(run_until(s.io, [&] { return segundo.size() >= 2; }));
  s.io.run_for(300ms);
  const auto pronto = datachannel::pronto();
  EXPECT_EQ(segundo, (std::vector<std::string>{
                         pronto, datachannel::erro(std::nullopt, datachannel::parse_pergunta(pronto).error())}));
  EXPECT_EQ(recebidas.size(), 2u);
  // The question's answer goes back on its own channel.
  pergunta->responder("resposta");
  ASSERT_TRUE(run_until(s.io, [&] { return recebidas.size() >= 3; }));
  EXPECT_EQ(recebidas.back(), "perguntas:resposta");

  // Closing ends the RTCP reader: with the manager gone nothing holds the key-frame channel.
  EXPECT_TRUE(esperar(s.io, s.video->close("s1")));
  EXPECT_FALSE(esperar(s.io, s.video->close("s1")));
  EXPECT_EQ(pc->connection_state(), rtc::PeerConnectionState::closed);
  EXPECT_TRUE(s.video->som()->conectadas().empty());
  EXPECT_FALSE(s.video->wants_video());
  pergunta.reset();
  s.video.reset();
  EXPECT_TRUE(fechado(s.io, s.canais.quadros.second));
  EXPECT_TRUE(fechado(s.io, s.canais.perdas.second));
  EXPECT_TRUE(fechado(s.io, s.canais.entradas.second));
  EXPECT_TRUE(fechado(s.io, s.canais.perguntas.second));
  EXPECT_TRUE(fechado(s.io, s.canais.sinais.second));
}

TEST(WebRtcVideo, FailedOffersLeaveNothingBehind) {
  Sessao s;
  ASSERT_TRUE(s.video);
  std::string valida = s.oferta();
  std::string sem_ufrag;
  for (std::size_t at = 0, fim; at < valida.size(); at = fim + 1) {
    fim = valida.find('\n', at);
    auto linha = valida.substr(at, fim - at + 1);
    if (linha.rfind("a=ice-ufrag:", 0) != 0) sem_ufrag += linha;
  }
  struct Caso {
    std::string sdp;
    std::string erro;
  };
  const std::vector<Caso> casos = {
      {"isto não é SDP", "oferta inválida: "},
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "oferta inválida: "},
      {sem_ufrag, "não consegui aplicar a oferta: "},
  };
  for (const auto& c : casos) {
    auto r = s.oferecer("s1", c.sdp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.erro, 0), 0u) << r.error();
    EXPECT_EQ(s.video->peers(), 0u);
    EXPECT_FALSE(s.video->peer_connection("s1"));
  }
  EXPECT_FALSE(s.canais.sinais.second.try_recv());  // no answer for a failed offer

  // The backend connection has gone: a valid offer cannot hand its answer over.
  s.canais.sinais.second.reset();
  auto r = s.oferecer("s1", valida);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "canal de sinalização fechado");
  EXPECT_EQ(s.video->peers(), 0u);

  // An empty server list changes nothing; a new one serves the next offers.
  s.video->set_ice_servers({});
  EXPECT_EQ(s.oferecer("s1", "v=0").error().rfind("oferta inválida: ", 0), 0u);
  s.video->set_ice_servers({protocol::IceServer{{"isto não é url"}, std::nullopt, std::nullopt}});
  r = s.oferecer("s1", valida);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("não consegui criar a conexão: ", 0), 0u) << r.error();
  EXPECT_EQ(s.video->peers(), 0u);
  EXPECT_TRUE(s.video->som()->conectadas().empty());
  // The readers started for those offers have ended: once the manager is gone no sender is left.
  s.video.reset();
  EXPECT_TRUE(fechado(s.io, s.canais.quadros.second));
  EXPECT_TRUE(fechado(s.io, s.canais.perdas.second));
}

TEST(WebRtcVideo, OfferWithoutAudioAndASecondOfferForTheSameSession) {
  Sessao s;
  ASSERT_TRUE(s.video);
  auto r = s.oferecer("s1", s.oferta());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(s.conectar("s1"));
  ASSERT_EQ(s.video->som()->conectadas().size(), 1u);
  auto primeira = s.video->peer_connection("s1");

  // The second offer has no audio: the old peer and its audio entry go, the new one has none.
  std::string sem_som = make_offer(s.offerer.creds.first, s.offerer.creds.second, s.offerer.cert->fingerprint(),
                                   s.offerer.candidates, "chrome_no_audio_offer.sdp");
  r = s.oferecer("s1", sem_som);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(primeira->connection_state(), rtc::PeerConnectionState::closed);
  EXPECT_EQ(s.video->peers(), 1u);
  auto segunda = s.video->peer_connection("s1");
  ASSERT_TRUE(segunda);
  EXPECT_NE(segunda, primeira);
  ASSERT_EQ(segunda->senders().size(), 1u);
  EXPECT_EQ(segunda->senders().front()->track()->id(), "tela");
  EXPECT_TRUE(s.video->som()->conectadas().empty());
  // Not connected: no frame for it.
  auto& contagem = segunda->senders().front()->media()->counters();
  esperar(s.io, s.video->write({0, 0, 0, 1, 0x65, 0x88}, 33ms));
  EXPECT_EQ(contagem.samples.load() + contagem.samples_unbound.load(), 0u);
  auto local = segunda->local_description();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->sdp.find("m=audio"), std::string::npos);

  std::string erro;
  EXPECT_EQ(esperar(s.io, s.video->candidate("s2", "", std::nullopt, std::nullopt, &erro)),
            Video::Candidato::sessao_desconhecida);
  EXPECT_EQ(esperar(s.io, s.video->candidate("s1", "candidate:1 1 udp", std::string("0"), 0, &erro)),
            Video::Candidato::recusado);
  EXPECT_FALSE(erro.empty());
  EXPECT_EQ(esperar(s.io, s.video->candidate("s1", "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host",
                                             std::string("0"), 0)),
            Video::Candidato::adicionado);
}

}  // namespace
