#pragma once
// The presentation-mode state shared by the backend connection and the presentation watcher.
#include <optional>
#include <string>

namespace tarvonic::apresentacao {

struct Modo {
  std::optional<std::string> detectado;  // full-screen window title
  bool automatico = false;
  bool ultima_deteccao = false;
  bool efetivo = false;
  bool silenciar_suportado = true;
  std::optional<bool> manual;
};

}  // namespace tarvonic::apresentacao
