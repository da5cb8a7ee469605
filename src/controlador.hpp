#pragma once
// One phone controlling the computer, as the backend's `controle` message lists it. Shared by
// the message reader and the window state.
#include <string>

namespace protocol {

struct Controlador {
  std::string nome;      // the person's name, possibly empty or padded with blanks
  std::string aparelho;  // the device's name, likewise
  bool operator==(const Controlador&) const = default;
};

}  // namespace protocol
