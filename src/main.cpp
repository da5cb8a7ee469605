// The agent executable: command-line modes and the start-up of the agent.
#include <algorithm>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "rt/thread.hpp"
#include "src/client/client.hpp"
#include "src/core/cfg.hpp"
#include "src/core/config.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/core/identity.hpp"
#include "src/core/inicio.hpp"
#include "src/core/instance.hpp"
#include "src/core/memoria.hpp"
#include "src/core/migracao.hpp"
#include "src/core/portal.hpp"
#include "src/core/servidor.hpp"
#include "src/core/stream_config.hpp"
#include "src/core/x11.hpp"
#include "src/desktop/injector.hpp"
#include "src/media/webrtc.hpp"
#include "src/system/atualizacao.hpp"
#include "src/system/atualizacao_aplicar.hpp"
#include "src/system/atualizacao_vigia.hpp"
#include "src/system/permissoes_mac.hpp"
#include "src/system/setup.hpp"
#include "src/ui/bandeja.hpp"
#include "src/ui/barra.hpp"
#include "src/ui/dialogos.hpp"
#include "src/ui/gui.hpp"
#include "src/ui/icone.hpp"
#include "src/ui/janela.hpp"
#include "src/ui/laco.hpp"
#include "src/util/console.hpp"

namespace tarvonic {
namespace {

void escrever(std::FILE* saida, std::string_view texto) {
  std::fwrite(texto.data(), 1, texto.size(), saida);
  std::fflush(saida);
}

// What the agent thread takes over from the start-up.
struct ParaOAgente {
  std::string servidor;
  client::AgentIdentity identidade;
  StreamConfig stream;
  gui::Compartilhado estado;
  bool manter_pronto = true;
  bool apresentacao_automatica = false;
};

// The agent thread: a multi-threaded Asio runtime, driven by this thread and a few workers.
void corpo_do_agente(ParaOAgente p) {
  try {
    boost::asio::io_context runtime;
    auto trabalho = boost::asio::make_work_guard(runtime);
    // Three threads at most: the work runs on the connection's strand and the phones' strands, and
    // every idle thread is one more for the runtime to wake for a handler. With one per core, those
    // wake-ups were about half of what a still screen costs.
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 3u);
    std::vector<std::thread> trabalhadores;
    for (unsigned i = 1; i < n; ++i) {
      trabalhadores.push_back(rt::start_thread("tarvonic-rt", [&runtime] { runtime.run(); }));
    }
    // OpenSSL's first certificate and the set-up of libsrtp and usrsctp are slow: done now, not at a
    // phone's first session.
    boost::asio::post(runtime, [] { webrtc::aquecer(); });
    // The connection and everything it spawns share one strand: its sockets and rt primitives are
    // not meant to be used from two threads at once; the other threads serve the rest of the runtime.
    boost::asio::co_spawn(
        boost::asio::make_strand(runtime),
        client::laco_de_conexao(p.servidor, p.identidade, p.stream, p.estado, p.manter_pronto,
                                p.apresentacao_automatica),
        [](std::exception_ptr e) {
          // The loop never ends; an escape here is a programming error worth a line.
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            escrever(stderr, std::string("laço de conexão terminou: ") + x.what() + "\n");
          }
        });
    runtime.run();  // never returns: the work guard keeps it alive for the life of the process
    for (auto& t : trabalhadores) t.join();
  } catch (const std::exception& e) {
    escrever(stderr, std::string("Não consegui criar o runtime do agente: ") + e.what() + "\n");
  }
}

// The update's three ways in (the periodic check, the menu's "Procurar atualização" and the window's
// "Atualizar") share one guarded apply.
void ligar_atualizacao(const gui::Compartilhado& estado) {
  auto aplicar = [](const gui::Compartilhado& e) {
    return atualizacao::aplicar_e_sair(atualizacao::ligar_aplicacao(e));
  };
  bandeja::ao_consultar([](const std::string& servidor) -> rt::Result<bandeja::Consulta> {
    auto r = atualizacao::consultar(servidor);
    if (!r) return r.failure();
    if (std::holds_alternative<atualizacao::EmDia>(*r)) return bandeja::Consulta{bandeja::Consulta::EmDia{}};
    if (std::holds_alternative<atualizacao::Nova>(*r)) return bandeja::Consulta{bandeja::Consulta::Nova{}};
    return bandeja::Consulta{bandeja::Consulta::Desligada{std::get<atualizacao::Desligada>(*r).motivo}};
  });
  bandeja::ao_aplicar(aplicar);
  auto janela = janela::acoes();
  janela.atualizar = [aplicar](gui::Compartilhado e) { (void)aplicar(e); };
  janela::ao_agir(std::move(janela));

  atualizacao::Vigia vigia;
  atualizacao::ligar_ao_estado(vigia, estado);
  vigia.aplicar = [aplicar, estado] { (void)aplicar(estado); };
  atualizacao::vigiar(std::move(vigia));
}

// The built-in icon, for the desktop entries the installation writes.
setup::Icone icone_do_aplicativo() {
  setup::Icone r;
  if (auto imagem = icone::rgba(); imagem && imagem->largura == imagem->altura) {
    r.lado = imagem->largura;
    r.rgba = std::move(imagem->rgba);
  }
  return r;
}

// Only a plain launch (a double click, the login start) registers the agent; "run" and the start
// after an update leave the registration as it is.
void instalar_no_primeiro_uso(const Comando& comando) {
  if (comando.modo != Modo::Rodar || !comando.sem_argumentos || !setup::deve_oferecer_instalacao()) return;
  diario("primeiro uso: instalando o Tarvonic " + std::string(VERSAO));
  if (auto r = setup::imp::install(std::nullopt, icone_do_aplicativo())) {
    diario("instalado; a cópia instalada assumiu");
  } else {
    diario("não consegui instalar: " + r.error());
  }
}

// The backend address: the settings (or the environment), moved off the old product's hosts and
// checked against the TLS rule.
std::string servidor_das_configuracoes(const Config& cfg) {
  std::string servidor =
      config::resolve(cfg, "TARVONIC_BACKEND_URL").value_or(std::string(BACKEND_URL_PADRAO));
  servidor = migrar_servidor_antigo(std::move(servidor));
  return servidor_permitido(std::move(servidor));
}

// Ends the process when the device id can be neither read nor created.
client::AgentIdentity identidade_do_agente() {
  auto device_id = identity::load_or_create_device_id(device_id_path());
  if (!device_id) {
    escrever(stderr, "não foi possível ler/criar o device_id: " + device_id.error() + "\n");
    sair(1);
  }
  client::AgentIdentity identidade;
  identidade.device_id = *device_id;
  identidade.hostname = nome_do_computador();
  identidade.os = std::string(SISTEMA);
  identidade.agent_version = std::string(VERSAO);
  identidade.secret_path = agent_secret_path();
  identidade.maquina = identity::maquina();
  return identidade;
}

// The state the window, the tray and the bar share with the connection, as it is before the first
// connection.
gui::Compartilhado estado_inicial(const client::AgentIdentity& identidade, const std::string& servidor,
                                  bool manter_pronto) {
  gui::Estado inicial;
  inicial.computador = identidade.hostname;
  inicial.identificador = identidade.device_id;
  inicial.versao = std::string(VERSAO);
  inicial.servidor = servidor;
  inicial.manter_pronto = manter_pronto;
  for (const auto p : permissoes_mac::faltando()) {
    inicial.permissoes_faltando.push_back(
        {std::string(permissoes_mac::nome(p)), std::string(permissoes_mac::para_que(p))});
  }
  if (auto exe = setup::imp::exe_atual()) {
    inicial.lugar_provisorio = setup::lugar_provisorio(*exe);
    inicial.pasta_do_programa = exe->parent_path().string();
  }
  gui::Compartilhado estado = gui::compartilhar(std::move(inicial));
  if (portal::estrada() == portal::Estrada::portal) {
    // The portal's dialog is answered while the agent runs: the permission rows follow the answer,
    // and the window shows them only once there is an answer that leaves something missing.
    portal::ao_mudar([estado](const portal::Estado&) {
      permissoes_mac::conferir_de_novo();
      std::vector<gui::PermissaoFaltando> faltando;
      for (const auto p : permissoes_mac::faltando())
        faltando.push_back({std::string(permissoes_mac::nome(p)), std::string(permissoes_mac::para_que(p))});
      const bool mostrar = !faltando.empty();
      estado->com([&](gui::Estado& e) { e.permissoes_faltando = std::move(faltando); });
      if (mostrar) janela::imp::mostrar_pelas_permissoes();
    });
  }
  return estado;
}

// Ends the process when the thread cannot be created.
void iniciar_thread_do_agente(ParaOAgente p) {
  try {
    rt::start_thread("tarvonic-agente", [p = std::move(p)]() mutable { corpo_do_agente(std::move(p)); }).detach();
  } catch (const std::system_error& e) {
    escrever(stderr, std::string("não consegui criar a thread do agente: ") + e.what() + "\n");
    sair(1);
  }
}

// What the UI side asks of the rest of the agent.
void ligar_ganchos_da_interface() {
  // Before each pointer click the control bar steps out of the way (it waits briefly, never for ever).
  injector::definir_desvio([](std::function<void()> feito) {
    barra::imp::desviar();
    feito();
  });
  // The uninstall of the tray and the window removes the installation before the process ends.
  bandeja::ao_desinstalar([] { (void)setup::imp::uninstall_completo(); });
  // The permissions panel names each missing permission as the permissions module does; with no
  // settings pane to open here, "Abrir Ajustes" shows the steps in a dialog.
  janela::ao_liberar({.abrir_ajustes =
                          [](std::string_view nome) {
                            for (const auto p : {permissoes_mac::Permissao::GravacaoDeTela,
                                                 permissoes_mac::Permissao::Acessibilidade}) {
                              if (permissoes_mac::nome(p) != nome) continue;
                              permissoes_mac::abrir_ajustes(p);
                              dialogos::imp::caixa(permissoes_mac::passos_para_liberar(p));
                            }
                          },
                      .reabrir = [] { permissoes_mac::reabrir(); }});
}

// SIGTERM (an uninstall, the session's end, a service manager) ends the agent as "Sair" does: a
// journal line, then status 0. The signal is blocked before any thread exists, so every thread
// inherits the block and only the waiting thread takes it.
sigset_t bloquear_sigterm() {
  sigset_t conjunto;
  sigemptyset(&conjunto);
  sigaddset(&conjunto, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &conjunto, nullptr);
  return conjunto;
}

void atender_sigterm(sigset_t conjunto) {
  try {
    rt::start_thread("tarvonic-sinal", [conjunto] {
      siginfo_t info{};
      while (sigwaitinfo(&conjunto, &info) < 0) {
      }
      diario("encerrando a pedido do processo " + std::to_string(info.si_pid) + " (SIGTERM)");
      sair(0);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread, SIGTERM still ends the agent, only without its line.
    pthread_sigmask(SIG_UNBLOCK, &conjunto, nullptr);
  }
}

int rodar_agente(const Comando& comando, std::chrono::steady_clock::time_point inicio) {
  const sigset_t sigterm = bloquear_sigterm();
  // Another user's folder would give that user the backend address and this user's journal.
  if (auto pasta = conferir_config_dir(); !pasta) {
    escrever(stderr, pasta.error() + "\n");
    return 1;
  }
  // Whether the configuration folder was already set up must be known before the first
  // journal line creates it: only a new folder receives the old product's files.
  const bool pasta_ja_existia = pasta_de_configuracao_existe();

  diario("agente " + std::string(VERSAO) + " iniciando");
  instalar_no_primeiro_uso(comando);

  auto trava = instance::imp::reivindicar();
  if (!trava) {
    escrever(stdout, "O Tarvonic já está rodando neste computador.\n");
    return 0;
  }
  atender_sigterm(sigterm);

  migrar_configuracao_antiga(pasta_ja_existia);
  // Before the permissions: on Wayland they are the portal's answer.
  portal::iniciar(config_dir());
  permissoes_mac::conferir_na_partida();
  const Config cfg = load_config();
  const std::string servidor = servidor_das_configuracoes(cfg);
  const client::AgentIdentity identidade = identidade_do_agente();
  const StreamConfig stream = stream_config_das_configuracoes(cfg);
  const bool manter_pronto = cfg_bool(cfg, "TARVONIC_KEEP_AWAKE", true);
  const bool apresentacao_automatica = cfg_bool(cfg, "TARVONIC_PRESENTATION_AUTO", false);

  std::string banner;
  for (const auto& linha : linhas_do_banner(identidade.device_id, stream, manter_pronto)) banner += linha + "\n";
  escrever(stdout, banner);

  diario("agente de pé; conectando a " + servidor);

  gui::Compartilhado estado = estado_inicial(identidade, servidor, manter_pronto);
  // A copy started by the update helper proves itself and clears the update's files once it has;
  // any other start clears what an earlier update may have left.
  if (comando.modo == Modo::RodarAtualizado) {
    atualizacao::provar_quando_conectar(estado, inicio);
  } else {
    atualizacao::limpar_sobras();
  }
  ligar_atualizacao(estado);

  gui::imp::preparar_a_tela();
  iniciar_thread_do_agente(
      ParaOAgente{servidor, identidade, stream, estado, manter_pronto, apresentacao_automatica});

  // The main thread runs the UI loop (the control bar, the window and the tray) for the rest of the
  // process; it also keeps the instance lock alive.
  ligar_ganchos_da_interface();
  gui::rodar(estado);
  // Other threads still run: leave without running static destructors under them.
  sair(0);
}

}  // namespace
}  // namespace tarvonic

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread's arena follows it.
  tarvonic::memoria::ajustar_o_alocador();
  // An updated copy's proof is due within a window that the update helper opened when it started us.
  const auto inicio = std::chrono::steady_clock::now();
  tarvonic::x11::preparar();
  tarvonic::gui::imp::preparar_o_processo();
  using namespace tarvonic;
  const Comando comando = escolher_modo(filtrar_argumentos(argc, argv));
  switch (comando.modo) {
    case Modo::Rodar:
    case Modo::RodarAtualizado:
      return rodar_agente(comando, inicio);
    case Modo::Licencas: {
      // A closed pipe must not turn into a signal: the status stays 0.
      std::signal(SIGPIPE, SIG_IGN);
      const std::string texto = texto_das_licencas();
      std::fwrite(texto.data(), 1, texto.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    case Modo::Instalar:
      if (auto r = setup::imp::install(comando.url_de_instalacao, icone_do_aplicativo()); !r) {
        relatar("Não consegui instalar: " + r.error());
        return 1;
      }
      return 0;
    case Modo::Desinstalar:
      if (auto r = setup::imp::uninstall(); !r) {
        relatar("Não consegui desinstalar: " + r.error());
        return 1;
      }
      imprimir("Desinstalado: o Tarvonic não inicia mais com o computador.");
      imprimir("Este computador continua pareado; as configurações ficam em " + config_dir().string() + ".");
      return 0;
    case Modo::Status:
      // The backend URL comes from a file or the environment: printed as harmless lines.
      for (const auto& linha : setup::status_lines(setup::imp::status())) imprimir(linha);
      return 0;
    case Modo::AplicarAtualizacao:
      // Nothing else of the agent runs in this mode: no lock, no window, no connection.
      atualizacao::executar_ajudante(comando.pid);
      return 0;
    case Modo::Uso:
      std::fwrite(TEXTO_DE_USO.data(), 1, TEXTO_DE_USO.size(), stdout);
      std::fputs("\n", stdout);
      return 0;
  }
  return 0;
}
