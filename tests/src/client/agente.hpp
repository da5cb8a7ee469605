#pragma once
// A runtime on its own thread, and one backend connection running on it, for the connection's
// tests against the test backend; and what the backend reads from it.
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ambiente.hpp"
#include "src/client/conexao.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"

namespace tarvonic::client::teste_cliente {

struct Agente {
  teste::PastaDeConfiguracao pasta;
  AgentIdentity identidade;
  Compartilhados compartilhados;
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> trabalho{ctx.get_executor()};
  std::thread fio;
  std::promise<rt::Result<void>> fim;
  std::future<rt::Result<void>> resultado = fim.get_future();

  Agente() {
    identidade.device_id = "dev-1";
    identidade.hostname = "maquina";
    identidade.os = "linux";
    identidade.agent_version = "9.9.9";
    identidade.secret_path = pasta.pasta / "agent_secret";
    compartilhados.estado = gui::compartilhar(gui::Estado{});
    compartilhados.agenda = std::make_shared<Guardado<Agenda>>();
    compartilhados.modo = std::make_shared<Guardado<apresentacao::Modo>>();
    fio = std::thread([this] { ctx.run(); });
  }
  ~Agente() {
    trabalho.reset();
    ctx.stop();
    fio.join();
  }
  void conectar(std::string url, TemposDaConexao t, bool manter_pronto) {
    boost::asio::co_spawn(ctx, run(StreamConfig{}, t.batimento, std::move(url), identidade, compartilhados, manter_pronto, t),
                          [this](std::exception_ptr e, rt::Result<void> r) {
                            if (e) {
                              fim.set_exception(e);
                            } else {
                              fim.set_value(std::move(r));
                            }
                          });
  }
  bool terminou(std::chrono::milliseconds limite) {
    return resultado.wait_for(limite) == std::future_status::ready;
  }
  gui::Estado estado() { return compartilhados.estado->copia(); }
};

// A text message from the agent: as it came and as read.
struct Recebida {
  std::string texto;
  json::Value valor;
  const json::Value* find(std::string_view chave) const { return valor.find(chave); }
};

// The agent's next text message of type `tipo` within `limite`; every other message is skipped, and
// the heartbeats on the way are noted in `batidas` when it is given.
inline std::optional<Recebida> proxima(testkit::TestBackend& b, std::string_view tipo,
                                       std::chrono::milliseconds limite,
                                       std::vector<std::chrono::steady_clock::time_point>* batidas = nullptr) {
  using Relogio = std::chrono::steady_clock;
  const auto fim = Relogio::now() + limite;
  while (Relogio::now() < fim) {
    auto e = b.next(std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()));
    if (!e || e->kind != testkit::TestBackend::Event::Kind::text) continue;
    auto v = json::parse(e->data);
    if (!v) continue;
    const json::Value* t = v->find("type");
    const std::string_view visto = t && t->is_string() ? std::string_view(t->as_string()) : std::string_view();
    if (visto == "heartbeat" && batidas) batidas->push_back(Relogio::now());
    if (visto == tipo) return Recebida{std::move(e->data), std::move(*v)};
  }
  return std::nullopt;
}

// A string field of a message, or "" when it is missing or not a string.
inline std::string campo(const json::Value& v, std::string_view nome) {
  const json::Value* c = v.find(nome);
  return c && c->is_string() ? c->as_string() : "";
}

// The descriptors this process holds.
inline std::size_t abertos() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace tarvonic::client::teste_cliente
