// One backend connection: connect, greet, then one biased select loop until the connection ends.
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
#include "src/client/area.hpp"
#include "src/client/arquivos.hpp"
#include "src/client/automacoes.hpp"
#include "src/client/conexao.hpp"
#include "src/client/dispatch.hpp"
#include "src/client/entrada.hpp"
#include "src/client/painel.hpp"
#include "src/client/ramos.hpp"
#include "src/client/servicos.hpp"
#include "src/client/som.hpp"
#include "src/client/tela.hpp"
#include "src/client/websocket.hpp"
#include "src/core/diario.hpp"
#include "src/core/endereco.hpp"
#include "src/desktop/clipboard.hpp"
#include "src/desktop/system_info.hpp"
#include "src/protocol/protocol_client.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {
namespace {

using Relogio = std::chrono::steady_clock;
using protocol::ClientMessage;

std::string segundos_inteiros(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The branches of the select loop, in the order they are checked.
enum class Ramo : std::size_t {
  quadro_chave, area, janela, desinstalar, batimento, texto, sinal, saida,
  pergunta, entrada, perda, adaptativo, despertar, captura, ws, quantos_,
};

using Leitura = rt::Result<websocket::Frame>;

// Everything that belongs to one connection once it is up, in creation order: the services, each
// with its own state and its handlers of the backend's messages, and the select loop.
struct ObjetosDaConexao {
  ObjetosDaConexao(websocket::Connection& ws_, const AgentIdentity& identidade_, Compartilhados& compartilhados,
                   const TemposDaConexao& tempos_, const boost::asio::any_io_executor& ex,
                   std::chrono::milliseconds periodo, bool manter_pronto, StreamConfig stream, Sessoes sessoes,
                   rt::Receiver<Leitura>& quadros_, rt::Notifier& quadro_tomado_)
      : ws(ws_),
        identidade(identidade_),
        tempos(tempos_),
        quadros(quadros_),
        quadro_tomado(quadro_tomado_),
        batimento(ex, periodo, rt::MissedTick::burst),
        injetor(std::make_unique<FilaDeEntrada>([] { return injector::imp::controller(); }, tempos_.entrada)),
        servicos(ex, compartilhados, manter_pronto, Keeper::padrao(), system_info::Monitor::novo()),
        area(Clipboard::novo()),
        painel(ex, compartilhados.estado, tempos_),
        relogio_da_area(ex, tempos_.area_de_transferencia, rt::MissedTick::skip),
        // The sound is made right after the screen and goes before it; the screen only keeps its address.
        tela(ex, ws, identidade_, std::move(sessoes), std::move(stream), &som),
        som(ex, tela.video.som()) {
    tela.intervalo_de_chaves = tempos_.quadros_chave;
  }

  websocket::Connection& ws;
  const AgentIdentity& identidade;
  const TemposDaConexao& tempos;
  // The reader's frames, one at a time: the next is read once the loop notifies that it took one.
  rt::Receiver<Leitura>& quadros;
  rt::Notifier& quadro_tomado;

  rt::Ticker batimento;
  std::shared_ptr<std::atomic<Relogio::time_point>> ultimo_quadro =
      std::make_shared<std::atomic<Relogio::time_point>>(Relogio::now());
  std::unique_ptr<InputInjector> injetor;
  Servicos servicos;
  Area area;
  Painel painel;
  rt::Ticker relogio_da_area;
  std::pair<rt::Sender<ClientMessage>, rt::Receiver<ClientMessage>> saida = rt::channel<ClientMessage>(4);
  Arquivos arquivos{saida.first};
  Automacoes automacoes;
  // A phone or the backend can send thousands of records a second: their failures are said once
  // per burst.
  LimiteDeLinhas falhas_de_entrada{relatar};
  LinhasDoServidor linhas_do_servidor;
  TelaDaConexao tela;
  Som som;

  rt::awaitable<rt::Result<void>> escrever(std::string texto) {
    auto r = co_await ws.write_text(std::move(texto));
    co_return r;
  }
  rt::awaitable<rt::Result<void>> enviar(const ClientMessage& m) { co_return co_await escrever(protocol::serialize(m)); }
  rt::awaitable<rt::Result<void>> responder(std::optional<ClientMessage> m) {
    if (!m) co_return rt::ok();
    co_return co_await enviar(*m);
  }

  // The phone's notice, then the bar's Desconectar: the phones lose the control and their sessions.
  rt::awaitable<rt::Result<void>> sinais_da_janela() {
    auto sinais = painel.tomar_sinais();
    auto r = co_await responder(std::move(sinais.aviso));
    if (!r || !sinais.desconectar) co_return r;
    diario("controle encerrado pelo Desconectar da barra");
    const ClientMessage m = ClientMessage::EncerrarControle{};
    r = co_await enviar(m);
    if (!r) co_return r;
    co_await tela.desconectar();
    painel.sem_controladores();
    co_return rt::ok();
  }

  // An error ends the connection.
  rt::awaitable<rt::Result<void>> batida() {
    const auto passado = Relogio::now() - ultimo_quadro->load();
    if (passado > tempos.silencio) co_return rt::fail("servidor parou de responder");
    const ClientMessage m = ClientMessage::Heartbeat{};
    auto r = co_await enviar(m);
    if (!r) co_return r;
    servicos.manter();
    co_return rt::ok();
  }

  void entrada(const datachannel::InputEnvelope& e) {
    if (!tela.em_ordem(e)) return;
    if (auto r = injetor->apply(e.action); !r) falhas_de_entrada("Falha ao aplicar entrada: " + r.error());
  }

  // A backend message of the loop's kinds: its handler, in the one service that owns the kind, and
  // its reply.
  rt::awaitable<rt::Result<void>> seguir(ServerFollowUp f) {
    auto tratamento = despachar(f, tela, som, arquivos, area, servicos, automacoes, painel);
    auto r = co_await std::move(tratamento);
    if (!r) co_return r.failure();
    co_return co_await responder(std::move(*r));
  }

  // What a turn of the loop leaves: Ok(true), go on; Ok(false), the server ended the connection;
  // an error, the connection ended with it. The phones' sessions end with the loop (rodar_laco).
  using Seguir = rt::Result<bool>;

  // One frame of the reader.
  rt::awaitable<Seguir> quadro(std::optional<Leitura> lido) {
    if (!lido) {  // the reader is gone: same as the end of the stream
      linha(stdout, "Conexão encerrada pelo servidor");
      co_return false;
    }
    if (!*lido) co_return lido->failure();
    websocket::Frame& f = lido->value();
    ultimo_quadro->store(Relogio::now());
    if (f.kind == websocket::Frame::Kind::close || f.kind == websocket::Frame::Kind::end) {
      linha(stdout, "Conexão encerrada pelo servidor");
      co_return false;
    }
    if (f.kind == websocket::Frame::Kind::text) {
      auto r = co_await texto(f.data);
      if (!r) co_return r.failure();
    }
    // Only now may the next frame be read: frames are handled strictly one after another.
    quadro_tomado.notify();
    co_return true;
  }

  // One backend text. An error of one request ends that request, not the connection: it is
  // journalled and the request, when it waits for a reply, gets one with the error. An error here is
  // a failed write.
  rt::awaitable<rt::Result<void>> texto(const std::string& dados) {
    std::optional<std::string> falhou;
    std::string tipo = "do servidor";
    protocol::RespostaDeFalha resposta_de_falha;
    try {
      auto seguimento = handle_server_text(dados, identidade, *injetor, &linhas_do_servidor);
      if (seguimento) {
        tipo = seguimento->type();
        resposta_de_falha = seguimento->falha();
        auto r = co_await seguir(std::move(*seguimento));
        if (!r) co_return r;
      }
    } catch (const std::exception& e) {
      falhou = e.what();
    } catch (...) {
      falhou = rt::kUnknownException;
    }
    if (!falhou) co_return rt::ok();
    const std::string erro = "o pedido falhou: " + *falhou;
    diario("pedido " + tipo + " falhou: " + *falhou);
    if (!resposta_de_falha) co_return rt::ok();
    const ClientMessage resposta = resposta_de_falha(erro);
    co_return co_await enviar(resposta);
  }

  // The select loop until the connection ends, one turn after another.
  rt::awaitable<rt::Result<void>> laco() {
    for (;;) {
      auto r = co_await volta();
      if (!r) co_return r.failure();
      if (!*r) co_return rt::ok();
    }
  }

  // Downloads refill the outgoing channel as fast as the loop empties it, and it is checked before
  // the backend's frames: after each of its messages a waiting frame goes first, so a cancel (or any
  // other request) is not held back until every download has ended.
  bool saiu = false;  // the last turn sent a message of the outgoing channel

  // One turn: that waiting frame, or else the first branch ready.
  rt::awaitable<Seguir> volta() {
    if (std::exchange(saiu, false)) {
      if (auto lido = quadros.try_recv()) co_return co_await quadro(std::move(lido));
    }
    Ramos ramos = ramos_da_volta();
    const Ramo escolhido = co_await escolher(ramos);
    co_return co_await seguir_ramo(escolhido, ramos);
  }

  // One turn's branches, in the order of Ramo; the one taken holds what it took.
  struct Ramos {
    rt::RecvBranch<PedidoDeQuadroChave> quadro_chave;
    rt::PollBranch<rt::Ticker> area, janela, desinstalar, batimento;
    rt::RecvBranch<std::string> texto;
    rt::RecvBranch<Signal> sinal;
    rt::RecvBranch<ClientMessage> saida;
    rt::RecvBranch<PerguntaRecebida> pergunta;
    rt::RecvBranch<datachannel::InputEnvelope> entrada;
    rt::RecvBranch<float> perda;
    rt::PollBranch<rt::Ticker> adaptativo;
    rt::PollBranch<rt::Notifier> despertar;
    rt::PollBranch<rt::Ticker> captura;
    rt::RecvBranch<Leitura> ws;
  };

  Ramos ramos_da_volta() {
    Ramos b{rt::recv_some(tela.quadros_chave), rt::tick(relogio_da_area), rt::tick(painel.sinais),
            rt::tick(painel.desinstalar), rt::tick(batimento), rt::recv_some(automacoes.textos()),
            rt::recv_some(tela.sinais), rt::recv_some(saida.second), rt::recv_some(tela.perguntas),
            rt::recv_some(tela.entradas), rt::recv_some(tela.perda_de_imagem), rt::tick(tela.adaptativo),
            rt::notified(*tela.despertar), rt::tick(*tela.captura), rt::recv(quadros)};
    b.area.when(area.sincronizando());
    b.desinstalar.when(!painel.unpair_enviado());
    return b;
  }

  static rt::awaitable<Ramo> escolher(Ramos& b) {
    return client::escolher(ramo<Ramo::quadro_chave>(b.quadro_chave), ramo<Ramo::area>(b.area),
                            ramo<Ramo::janela>(b.janela), ramo<Ramo::desinstalar>(b.desinstalar),
                            ramo<Ramo::batimento>(b.batimento), ramo<Ramo::texto>(b.texto),
                            ramo<Ramo::sinal>(b.sinal), ramo<Ramo::saida>(b.saida),
                            ramo<Ramo::pergunta>(b.pergunta), ramo<Ramo::entrada>(b.entrada),
                            ramo<Ramo::perda>(b.perda), ramo<Ramo::adaptativo>(b.adaptativo),
                            ramo<Ramo::despertar>(b.despertar), ramo<Ramo::captura>(b.captura),
                            ramo<Ramo::ws>(b.ws));
  }

  // What the branch taken does with what it took.
  rt::awaitable<Seguir> seguir_ramo(Ramo escolhido, Ramos& b) {
    rt::Result<void> r = rt::ok();
    switch (escolhido) {
      case Ramo::quadro_chave: tela.quadro_chave(); break;
      case Ramo::area: r = co_await responder(area.vigiar()); break;
      case Ramo::janela: r = co_await sinais_da_janela(); break;
      case Ramo::desinstalar: r = co_await responder(painel.pedido_de_desinstalar()); break;
      case Ramo::batimento: r = co_await batida(); break;
      case Ramo::texto: r = co_await escrever(std::move(*b.texto.item)); break;
      case Ramo::sinal: r = co_await tela.sinal(std::move(*b.sinal.item)); break;
      case Ramo::saida:
        arquivos.saindo(*b.saida.item);
        r = co_await enviar(*b.saida.item);
        saiu = true;
        break;
      case Ramo::pergunta: servicos.pergunta(std::move(*b.pergunta.item)); break;
      case Ramo::entrada: entrada(*b.entrada.item); break;
      case Ramo::perda: tela.perda(*b.perda.item); break;
      case Ramo::adaptativo: tela.tique_adaptativo(); break;
      case Ramo::despertar: tela.acordar(); break;
      case Ramo::captura: r = co_await tela.tique_de_captura(); break;
      case Ramo::ws: co_return co_await quadro(std::move(b.ws.item));
      case Ramo::quantos_: break;
    }
    if (!r) co_return r.failure();
    co_return true;
  }
};

// Connects and greets: the socket, once the hello is out.
rt::awaitable<rt::Result<websocket::Connection>> conectar(const std::string& url, const AgentIdentity& identidade,
                                                          Compartilhados& compartilhados,
                                                          const TemposDaConexao& tempos) {
  auto endereco = endereco_do_backend(url);
  if (!endereco) co_return endereco.failure();

  auto conexao = co_await websocket::connect(*endereco, tempos.conectar);
  if (!conexao) {
    if (conexao.error().timed_out) co_return rt::fail("o servidor não respondeu em " + segundos_inteiros(tempos.conectar) + "s");
    co_return rt::fail(conexao.error().text);
  }
  websocket::Connection ws = std::move(conexao).value();

  diario("conectado ao backend em " + url);
  compartilhados.estado->com([](gui::Estado& e) {
    e.conectado = true;
    e.ultimo_erro.reset();
    e.controladores.clear();
  });

  std::string ola = protocol::serialize(ClientMessage(identidade.hello()));
  auto r = co_await ws.write_text(std::move(ola));
  if (!r) co_return r.failure();
  co_return ws;
}

// One read at a time: the reader hands a frame over and reads the next only once the loop has
// handled it, so unread frames wait in the socket.
rt::awaitable<void> ler_quadros(websocket::Connection& ws, rt::Sender<Leitura> tx, rt::Notifier& tomado) {
  for (;;) {
    Leitura lido = co_await ws.read();
    const bool fim = !lido || lido->kind == websocket::Frame::Kind::close || lido->kind == websocket::Frame::Kind::end;
    auto enviado = co_await tx.send(std::move(lido));
    if (!enviado || fim) co_return;
    co_await tomado.wait();
  }
}

// The select loop until the connection ends; an exception ends it with its text. However it ends
// (a failed write included), the phones' sessions end with it: a peer connection left open would
// keep its sockets and timers running, and itself alive, with nobody left to close it.
rt::awaitable<rt::Result<void>> rodar_laco(ObjetosDaConexao& c) {
  std::optional<std::string> excecao;
  rt::Result<void> r = rt::ok();
  try {
    r = co_await c.laco();
  } catch (const std::exception& e) {
    excecao = e.what();
  } catch (...) {
    excecao = rt::kUnknownException;
  }
  co_await c.tela.fechar_sessoes();
  if (excecao) co_return rt::fail("o laço da conexão falhou: " + *excecao);
  co_return r;
}

}  // namespace

rt::awaitable<rt::Result<void>> run(StreamConfig stream, std::chrono::milliseconds batimento, std::string url,
                                    const AgentIdentity& identidade, Compartilhados& compartilhados,
                                    bool manter_pronto, TemposDaConexao tempos) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ws = co_await conectar(url, identidade, compartilhados, tempos);
  if (!ws) co_return ws.failure();

  auto [tx_quadros, rx_quadros] = rt::channel<Leitura>(1);
  rt::Notifier tomado;
  auto sessoes = abrir_sessoes(stream, tempos.sessao_sem_conexao);
  if (!sessoes) co_return sessoes.failure();
  ObjetosDaConexao c(*ws, identidade, compartilhados, tempos, ex, batimento, manter_pronto, std::move(stream),
                     std::move(sessoes).value(), rx_quadros, tomado);
  // The first heartbeat is due one period after the hello.
  co_await c.batimento.tick();
  // Pings and pongs keep the connection alive as any frame does.
  ws->on_control([ultimo = c.ultimo_quadro](websocket::Control) { ultimo->store(Relogio::now()); });

  // The reader borrows the socket and `tomado`: whatever ends the loop, the clean-up below runs first.
  rt::TaskHandle leitor = rt::spawn(ex, ler_quadros(*ws, std::move(tx_quadros), tomado));
  rt::Result<void> fim = co_await rodar_laco(c);

  // The clean-up: the socket goes first so that the reader's pending read ends, then the rest in
  // reverse order of creation as the members of `c` go out of scope.
  ws->drop();
  leitor.abort();
  co_await leitor.join();
  co_return fim;
}

}  // namespace tarvonic::client
