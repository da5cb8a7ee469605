#pragma once
// The presentation-mode state, one for the whole process, shared behind a mutex by the
// presentation watcher and every backend connection.
//
// Invariant after every evaluation and every request: `ligado` is `manual` when there is one,
// otherwise `automatico` and `havia_janela` together.
#include <optional>
#include <string>

#include "rt/result.hpp"

namespace tarvonic::apresentacao {

struct Modo {
  std::optional<std::string> janela;  // title of the full-screen window of the last detection
  bool automatico = false;            // a full-screen window switches the mode on
  bool havia_janela = false;          // the last detection found a full-screen window
  bool ligado = false;                // presentation mode is in effect
  bool suportado = true;              // notifications could be silenced (`supported`)
  std::optional<bool> manual;         // the phone's explicit choice, which wins over detection

  // One detection's result (the full-screen window's title, or nothing). Returns the new value
  // of `ligado` when it changed, nothing when it did not. With `automatico` on, a change of the
  // detection clears the phone's choice; with it off the choice lasts until the phone's next.
  std::optional<bool> avaliar(const std::optional<std::string>& detectado);

  // The phone's request: `on` becomes the manual choice and the effective state; `automatico`
  // replaces the automatic flag and the effective state follows the invariant. Either may be
  // absent; with neither nothing changes.
  void pedir(std::optional<bool> on, std::optional<bool> automatico);
};

namespace imp {
// Silences (or lets through again) the system's notifications while presentation mode is on.
// This system has no common "do not disturb" switch: switching on is refused with a text that
// says so, switching off always succeeds. Nothing is changed on the system.
rt::Result<void> silenciar(bool on);
}  // namespace imp

}  // namespace tarvonic::apresentacao
