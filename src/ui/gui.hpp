#pragma once
// The state that the backend side shares with the window, the control bar and the updater:
// one plain record behind one mutex, held by every party through the same handle.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/protocol/protocol.hpp"

namespace tarvonic::gui {

// A scheduled automation that will run soon.
struct AvisoDeAgenda {
  std::string id;
  std::string nome;
  std::uint16_t minuto = 0;  // local minute of the day; above 1439 when it falls after midnight
  bool operator==(const AvisoDeAgenda&) const = default;
};

// The update state.
struct Atualizacao {
  struct Nenhuma {
    bool operator==(const Nenhuma&) const = default;
  };
  struct Disponivel {
    bool operator==(const Disponivel&) const = default;
  };
  struct Aplicando {
    bool operator==(const Aplicando&) const = default;
  };
  struct Falhou {
    std::string texto;
    bool operator==(const Falhou&) const = default;
  };
  std::variant<Nenhuma, Disponivel, Aplicando, Falhou> valor;

  template <class T>
  bool e() const { return std::holds_alternative<T>(valor); }
  bool operator==(const Atualizacao&) const = default;
};

// A permission the agent lacks: its name and what the phone needs it for.
struct PermissaoFaltando {
  std::string nome;
  std::string para;
  bool operator==(const PermissaoFaltando&) const = default;
};

struct Estado {
  std::string computador;     // host name
  std::string identificador;  // device id
  std::string versao;
  std::string servidor;  // the backend URL in use
  std::vector<protocol::Controlador> controladores;
  std::optional<std::string> ultimo_erro;
  std::optional<AvisoDeAgenda> aviso_agenda;
  std::optional<std::string> cancelar_hoje;
  Atualizacao estado_atualizacao;
  bool conectado = false;
  bool manter_pronto = false;
  bool segurando = false;
  // Why a keep-awake that is on and not on battery holds nothing (awake::imp::motivo).
  std::optional<std::string> sem_efeito;
  bool desinstalar_pedido = false;
  bool desvinculado = false;
  bool desconectar_pedido = false;
  // What the start-up checks found missing (the window lists them and shows itself at start).
  std::vector<PermissaoFaltando> permissoes_faltando;
  // The running copy sits in a provisional place, not where it was installed.
  bool lugar_provisorio = false;
  // The folder that holds the running program, which an uninstall leaves to the user; empty when unknown.
  std::string pasta_do_programa;
};

// The shared, mutex-guarded record. Lock briefly: copy out or set fields, never hold the
// lock across I/O, a wait, a dialog or drawing.
class EstadoCompartilhado {
 public:
  explicit EstadoCompartilhado(Estado e) : estado_(std::move(e)) {}

  // Runs `f` on the record under the lock and gives back what it returns.
  template <class F>
  auto com(F&& f) -> std::invoke_result_t<F, Estado&> {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(estado_);
  }

  Estado copia() const {
    std::lock_guard lock(mutex_);
    return estado_;
  }

 private:
  mutable std::mutex mutex_;
  Estado estado_;
};

using Compartilhado = std::shared_ptr<EstadoCompartilhado>;

// Wraps the start-up record once; the handle lives as long as any holder.
Compartilhado compartilhar(Estado estado);

// The main thread's last start-up step: starts the floating control bar, then runs the UI loop
// (src/ui/laco.hpp) on the calling thread for the rest of the process.
void rodar(Compartilhado estado);

}  // namespace tarvonic::gui
