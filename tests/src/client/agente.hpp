#pragma once
// A runtime on its own thread, and one backend connection running on it, for the connection's
// tests against the test backend.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ambiente.hpp"
#include "src/client/client.hpp"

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
  void conectar(std::string url, Tempos t, bool manter_pronto) {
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

}  // namespace tarvonic::client::teste_cliente
