#pragma once
// The periodic update check: a background thread that, for the life of the process, asks the
// backend's host whether a newer build is published, keeps the window's update state current and
// installs the new build on its own when nobody is controlling the computer.
//
// Cadence: the first check 120 s after the start, then one every 6 hours; while a new build waits
// for nobody to be controlling, one every 10 minutes. A build that was already handed over once
// and did not stay (its digest in "atualizacao-tentada" of the configuration folder) is left to
// the user's "Atualizar". A copy that cannot update itself ends the thread at its first check.
//
// The shared window state lives above this library, so the thread reaches it through the
// functions of `Vigia`; `ligar_ao_estado` fills them from the shared record's handle.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/result.hpp"
#include "src/system/atualizacao.hpp"

namespace tarvonic::atualizacao {

// The waits between checks.
struct TemposDoVigia {
  std::chrono::seconds primeira{120};      // after the thread starts
  std::chrono::seconds periodo{21'600};    // after a check, an error or a failed install
  std::chrono::seconds com_controle{600};  // a new build waits for nobody to be controlling
};

struct Vigia {
  // The backend URL in use, copied under the shared state's lock.
  std::function<std::string()> servidor;
  // Someone is controlling the computer (the list of controllers is not empty).
  std::function<bool()> controlando;
  // Under the lock, moves the update state to "available" (`nova`) or to "none", but only from
  // "none" or "available": "applying" and "failed" belong to the install. True when the state
  // was "none" and is now "available".
  std::function<bool(bool nova)> anunciar;
  // One check against the backend URL.
  std::function<rt::Result<Consulta>(const std::string& servidor)> consultar;
  // Installs the new build and ends the process. It returns only when the install failed, after
  // journalling the error and setting the "failed" state itself.
  std::function<void()> aplicar;
  // Empty: really sleeps.
  std::function<void(std::chrono::seconds)> dormir;
  // The folder holding "atualizacao-tentada"; empty: config_dir().
  std::filesystem::path pasta;
  TemposDoVigia tempos;
};

// The thread's loop on the calling thread; returns when a check says this copy cannot update
// itself. The functions of `vigia` must all be set (except `dormir`).
void vigiar_aqui(const Vigia& vigia);

// Starts the detached thread "tarvonic-atualizacao" running vigiar_aqui and returns; a thread
// that cannot be started is ignored without a message.
void vigiar(Vigia vigia);

// The text of "atualizacao-tentada" names `resumo`: trimmed, equal ignoring ASCII case.
bool ja_tentada(std::string_view texto_do_arquivo, std::string_view resumo);

// Fills `servidor`, `controlando` and `anunciar` of `vigia` from the shared window state's handle
// (a pointer to a record with `com(f)` running `f` under its lock on a state with `servidor`,
// `controladores` and `estado_atualizacao`). A template so this library stays below the window's.
template <class Compartilhado>
void ligar_ao_estado(Vigia& vigia, Compartilhado estado) {
  vigia.servidor = [estado] { return estado->com([](auto& e) { return std::string(e.servidor); }); };
  vigia.controlando = [estado] { return estado->com([](auto& e) { return !e.controladores.empty(); }); };
  vigia.anunciar = [estado](bool nova) {
    return estado->com([nova](auto& e) {
      auto& a = e.estado_atualizacao;
      using A = std::decay_t<decltype(a)>;
      const bool nenhuma = a.template e<typename A::Nenhuma>();
      if (!nenhuma && !a.template e<typename A::Disponivel>()) return false;
      if (nova) {
        a.valor = typename A::Disponivel{};
      } else {
        a.valor = typename A::Nenhuma{};
      }
      return nova && nenhuma;
    });
  };
}

}  // namespace tarvonic::atualizacao
