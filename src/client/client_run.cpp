// One backend connection: connect, greet, then one biased select loop until the connection ends.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "rt/channel.hpp"
#include "rt/event.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/ticker.hpp"
#include "src/system/awake.hpp"
#include "src/ui/aviso.hpp"
#include "src/client/client.hpp"
#include "src/desktop/clipboard.hpp"
#include "src/protocol/datachannel.hpp"
#include "src/core/diario.hpp"
#include "src/core/endereco.hpp"
#include "src/desktop/foreground.hpp"
#include "src/protocol/protocol_client.hpp"
#include "src/desktop/system_info.hpp"
#include "src/media/webrtc.hpp"
#include "src/client/websocket.hpp"

namespace tarvonic::client {
namespace {

using Relogio = std::chrono::steady_clock;
using protocol::ClientMessage;

void linha(std::FILE* saida, std::string texto) {
  texto += '\n';
  std::fwrite(texto.data(), 1, texto.size(), saida);
  std::fflush(saida);
}

std::string segundos(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The wire names of the follow-ups, in variant order, for the journal.
constexpr std::array<const char*, 31> NOMES_DOS_SEGUIMENTOS = {
    "unpaired",      "controle",       "set_schedule",        "start_stream/stop_stream",
    "system_info",   "list_monitors",  "set_monitor",         "foreground_info",
    "audio",         "clipboard_get",  "clipboard_set",       "clipboard_set_image",
    "clipboard_sync", "keep_awake",    "presentation",        "presentation_info",
    "keep_awake_info", "launch_many",  "run_automation",      "brightness",
    "welcome (ice_servers)", "list_files", "read_file",       "write_file_begin",
    "write_file_chunk", "write_file_end", "cancel_transfer",  "list_apps",
    "webrtc_offer",  "webrtc_ice",     "webrtc_close",
};
static_assert(NOMES_DOS_SEGUIMENTOS.size() == std::variant_size_v<decltype(ServerFollowUp::valor)>);

using Leitura = rt::Result<websocket::Frame>;

// Everything that belongs to one connection once it is up, in creation order.
struct Conexao {
  websocket::Connection& ws;
  const AgentIdentity& identidade;
  Compartilhados& compartilhados;
  const Tempos& tempos;
  boost::asio::any_io_executor ex;

  rt::Ticker batimento;
  std::shared_ptr<std::atomic<Relogio::time_point>> ultimo_quadro;
  std::unique_ptr<InputInjector> injetor;
  bool manter_pronto;
  Keeper mantenedor;
  system_info::Monitor monitor;
  std::shared_ptr<foreground::WatcherCompartilhado> primeiro_plano;
  Clipboard area;
  bool sincronizar_area = false;
  rt::Ticker desinstalar;
  bool unpair_enviado = false;
  rt::Ticker sinais_da_janela;
  rt::Ticker relogio_da_area;
  std::pair<rt::Sender<ClientMessage>, rt::Receiver<ClientMessage>> saida = rt::channel<ClientMessage>(4);
  bool transmitindo_jpeg = false;
  StreamConfig stream;
  std::uint64_t ultimo_hash = 0;
  std::pair<rt::Sender<Signal>, rt::Receiver<Signal>> sinais = rt::unbounded_channel<Signal>();
  std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> textos = rt::unbounded_channel<std::string>();
  std::pair<rt::Sender<datachannel::InputEnvelope>, rt::Receiver<datachannel::InputEnvelope>> entradas =
      rt::unbounded_channel<datachannel::InputEnvelope>();
  std::pair<rt::Sender<PerguntaRecebida>, rt::Receiver<PerguntaRecebida>> perguntas =
      rt::unbounded_channel<PerguntaRecebida>();
  std::pair<rt::Sender<PedidoDeQuadroChave>, rt::Receiver<PedidoDeQuadroChave>> quadros_chave =
      rt::unbounded_channel<PedidoDeQuadroChave>();
  std::pair<rt::Sender<float>, rt::Receiver<float>> perda_de_imagem = rt::unbounded_channel<float>();
  std::optional<Video> video;
  datachannel::InputOrder ordem;

  rt::Receiver<Leitura>* quadros = nullptr;
  rt::Notifier* quadro_tomado = nullptr;

  bool segurar() const { return manter_pronto && awake::power_source() != PowerSource::Battery; }

  rt::awaitable<rt::Result<void>> escrever(std::string texto) {
    auto r = co_await ws.write_text(std::move(texto));
    co_return r;
  }
  rt::awaitable<rt::Result<void>> enviar(const ClientMessage& m) {
    std::string texto = protocol::serialize(m);
    auto r = co_await ws.write_text(std::move(texto));
    co_return r;
  }

  rt::awaitable<void> fechar_peers() {
    if (video) co_await video->close_all();
  }

  rt::awaitable<rt::Result<void>> sinais_da_janela_() {
    const bool desconectar =
        compartilhados.estado->com([](gui::Estado& e) { return std::exchange(e.desconectar_pedido, false); });
    if (auto aviso = aviso::tomar()) {
      const ClientMessage m = ClientMessage::AvisoDaTela{std::move(*aviso)};
      auto r = co_await enviar(m);
      if (!r) co_return r;
    }
    if (desconectar) {
      diario("controle encerrado pelo Desconectar da barra");
      const ClientMessage m = ClientMessage::EncerrarControle{};
      auto r = co_await enviar(m);
      if (!r) co_return r;
      co_await fechar_peers();
      transmitindo_jpeg = false;
      compartilhados.estado->com([](gui::Estado& e) { e.controladores.clear(); });
    }
    co_return rt::ok();
  }

  rt::awaitable<rt::Result<void>> pedido_de_desinstalar() {
    const bool pedido = compartilhados.estado->com([](gui::Estado& e) { return e.desinstalar_pedido; });
    if (!pedido) co_return rt::ok();
    // Set before the write: one unpair per connection at most.
    unpair_enviado = true;
    const ClientMessage m = ClientMessage::Unpair{};
    auto r = co_await enviar(m);
    co_return r;
  }

  // Ok(true) to go on; Ok(false) never; an error ends the connection.
  rt::awaitable<rt::Result<bool>> batida() {
    const auto passado = Relogio::now() - ultimo_quadro->load();
    if (passado > tempos.silencio) {
      co_await fechar_peers();
      co_return rt::fail("servidor parou de responder");
    }
    const ClientMessage m = ClientMessage::Heartbeat{};
    auto r = co_await enviar(m);
    if (!r) co_return r.failure();
    mantenedor.set(segurar());
    const bool segura = mantenedor.segurando();
    compartilhados.estado->com([&](gui::Estado& e) {
      e.manter_pronto = manter_pronto;
      e.segurando = segura;
    });
    co_return true;
  }

  rt::awaitable<rt::Result<void>> sinal(Signal s) {
    if (auto* a = std::get_if<Signal::Answer>(&s.valor)) {
      const ClientMessage m = ClientMessage::WebrtcAnswer{std::move(a->session_id), std::move(a->sdp)};
      auto r = co_await enviar(m);
      co_return r;
    }
    auto& c = std::get<Signal::Candidate>(s.valor);
    std::optional<std::uint32_t> indice;
    if (c.sdp_mline_index) indice = *c.sdp_mline_index;
    const ClientMessage m =
        ClientMessage::WebrtcIce{std::move(c.session_id), std::move(c.candidate), std::move(c.sdp_mid), indice};
    auto r = co_await enviar(m);
    co_return r;
  }

  void entrada(const datachannel::InputEnvelope& e) {
    if (!ordem.accept(e)) return;
    if (auto r = injetor->apply(e.action); !r) linha(stderr, "Falha ao aplicar entrada: " + r.error());
  }

  rt::awaitable<rt::Result<void>> seguir(ServerFollowUp f) {
    // The handlers of these kinds come with the media, desktop and window work.
    diario(std::string("mensagem ") + NOMES_DOS_SEGUIMENTOS[f.valor.index()] + " ainda não tratada nesta versão");
    co_return rt::ok();
  }

  // Ok(true): go on; Ok(false): the server ended the connection; error: it ended with that error.
  rt::awaitable<rt::Result<bool>> quadro(std::optional<Leitura> lido) {
    if (!lido) {  // the reader is gone: same as the end of the stream
      linha(stdout, "Conexão encerrada pelo servidor");
      co_await fechar_peers();
      co_return false;
    }
    if (!*lido) {
      co_await fechar_peers();
      co_return lido->failure();
    }
    websocket::Frame& f = lido->value();
    ultimo_quadro->store(Relogio::now());
    if (f.kind == websocket::Frame::Kind::close || f.kind == websocket::Frame::Kind::end) {
      linha(stdout, "Conexão encerrada pelo servidor");
      co_await fechar_peers();
      co_return false;
    }
    if (f.kind == websocket::Frame::Kind::text) {
      auto seguimento = handle_server_text(f.data, identidade, *injetor, transmitindo_jpeg, stream, ultimo_hash);
      if (seguimento) {
        auto r = co_await seguir(std::move(*seguimento));
        if (!r) co_return r.failure();
      }
    }
    // Only now may the next frame be read: frames are handled strictly one after another.
    quadro_tomado->notify();
    co_return true;
  }

  rt::awaitable<rt::Result<void>> laco() {
    for (;;) {
      auto b_quadro_chave = rt::recv_some(quadros_chave.second);
      auto b_area = rt::tick(relogio_da_area);
      b_area.when(sincronizar_area);
      auto b_janela = rt::tick(sinais_da_janela);
      auto b_desinstalar = rt::tick(desinstalar);
      b_desinstalar.when(!unpair_enviado);
      auto b_batimento = rt::tick(batimento);
      auto b_texto = rt::recv_some(textos.second);
      auto b_sinal = rt::recv_some(sinais.second);
      auto b_saida = rt::recv_some(saida.second);
      auto b_pergunta = rt::recv_some(perguntas.second);
      auto b_entrada = rt::recv_some(entradas.second);
      auto b_perda = rt::recv_some(perda_de_imagem.second);
      auto b_ws = rt::recv(*quadros);
      const std::size_t escolhido =
          co_await rt::select_biased(b_quadro_chave, b_area, b_janela, b_desinstalar, b_batimento, b_texto, b_sinal,
                                     b_saida, b_pergunta, b_entrada, b_perda, b_ws);
      switch (escolhido) {
        case 0:  // key frames: no H.264 stream yet
        case 1:  // clipboard sync comes with the clipboard work
        case 8:  // questions come with the data-channel answers
        case 10:  // image loss feeds the quality ladder, which comes with the video work
          break;
        case 2: {
          auto r = co_await sinais_da_janela_();
          if (!r) co_return r;
          break;
        }
        case 3: {
          auto r = co_await pedido_de_desinstalar();
          if (!r) co_return r;
          break;
        }
        case 4: {
          auto r = co_await batida();
          if (!r) co_return r.failure();
          break;
        }
        case 5: {
          auto r = co_await escrever(std::move(*b_texto.item));
          if (!r) co_return r;
          break;
        }
        case 6: {
          auto r = co_await sinal(std::move(*b_sinal.item));
          if (!r) co_return r;
          break;
        }
        case 7: {
          auto r = co_await enviar(*b_saida.item);
          if (!r) co_return r;
          break;
        }
        case 9:
          entrada(*b_entrada.item);
          break;
        case 11: {
          auto r = co_await quadro(std::move(b_ws.item));
          if (!r) co_return r.failure();
          if (!*r) co_return rt::ok();
          break;
        }
        default:
          break;
      }
    }
  }
};

}  // namespace

rt::awaitable<rt::Result<void>> run(StreamConfig stream, std::chrono::milliseconds batimento, std::string url,
                                    const AgentIdentity& identidade, Compartilhados& compartilhados,
                                    bool manter_pronto, Tempos tempos) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto endereco = endereco_do_backend(url);
  if (!endereco) co_return endereco.failure();

  auto conexao = co_await websocket::connect(*endereco, tempos.conectar);
  if (!conexao) {
    if (conexao.error().timed_out) co_return rt::fail("o servidor não respondeu em " + segundos(tempos.conectar) + "s");
    co_return rt::fail(conexao.error().text);
  }
  websocket::Connection ws = std::move(conexao).value();

  diario("conectado ao backend em " + std::string(url));
  compartilhados.estado->com([](gui::Estado& e) {
    e.conectado = true;
    e.ultimo_erro.reset();
    e.controladores.clear();
  });

  {
    std::string ola = protocol::serialize(ClientMessage(identidade.hello()));
    auto r = co_await ws.write_text(std::move(ola));
    if (!r) co_return r;
  }

  Conexao c{
      .ws = ws,
      .identidade = identidade,
      .compartilhados = compartilhados,
      .tempos = tempos,
      .ex = ex,
      .batimento = rt::Ticker(ex, batimento, rt::MissedTick::burst),
      .ultimo_quadro = nullptr,
      .injetor = nullptr,
      .manter_pronto = manter_pronto,
      .mantenedor = Keeper::padrao(),
      .monitor = system_info::Monitor::novo(),
      .primeiro_plano = nullptr,
      .area = Clipboard::novo(),
      .sincronizar_area = false,
      .desinstalar = rt::Ticker(ex, tempos.desinstalar, rt::MissedTick::burst),
      .unpair_enviado = false,
      .sinais_da_janela = rt::Ticker(ex, tempos.sinais_da_janela, rt::MissedTick::skip),
      .relogio_da_area = rt::Ticker(ex, tempos.area_de_transferencia, rt::MissedTick::skip),
  };
  // The first heartbeat is due one period after the hello.
  co_await c.batimento.tick();
  c.ultimo_quadro = std::make_shared<std::atomic<Relogio::time_point>>(Relogio::now());
  c.injetor = injector::imp::controller();
  c.mantenedor.set(c.segurar());
  c.primeiro_plano = std::make_shared<foreground::WatcherCompartilhado>();
  c.stream = std::move(stream);

  auto video = Video::novo(c.sinais.first, c.entradas.first, c.perguntas.first, c.quadros_chave.first,
                           c.perda_de_imagem.first, c.stream.ice_servers);
  if (!video) co_return rt::fail("não consegui iniciar o vídeo por WebRTC: " + video.error());
  c.video.emplace(std::move(video).value());
  // The connection keeps only the text sender; the others now belong to the session manager.
  c.sinais.first.reset();
  c.entradas.first.reset();
  c.perguntas.first.reset();
  c.quadros_chave.first.reset();
  c.perda_de_imagem.first.reset();
  c.ordem.reset();

  // Pings and pongs keep the connection alive as any frame does.
  ws.on_control([ultimo = c.ultimo_quadro](websocket::Control) { ultimo->store(Relogio::now()); });

  // One read at a time: the reader hands a frame over and reads the next only once the loop has
  // handled it, so unread frames wait in the socket.
  auto [tx_quadros, rx_quadros] = rt::channel<Leitura>(1);
  rt::Notifier tomado;
  c.quadros = &rx_quadros;
  c.quadro_tomado = &tomado;
  rt::TaskHandle leitor = rt::spawn(ex, [&ws, tx = std::move(tx_quadros), &tomado]() mutable -> rt::awaitable<void> {
    for (;;) {
      Leitura lido = co_await ws.read();
      const bool fim = !lido || lido->kind == websocket::Frame::Kind::close ||
                       lido->kind == websocket::Frame::Kind::end;
      auto enviado = co_await tx.send(std::move(lido));
      if (!enviado || fim) co_return;
      co_await tomado.wait();
    }
  });

  rt::Result<void> fim = co_await c.laco();

  // The clean-up: the socket goes first so that the reader's pending read ends, then the rest in
  // reverse order of creation as the members of `c` go out of scope.
  ws.drop();
  leitor.abort();
  co_await leitor.join();
  co_return fim;
}

}  // namespace tarvonic::client
