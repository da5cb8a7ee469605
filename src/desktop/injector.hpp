#pragma once
// Keyboard and mouse injection: one InputInjector per backend connection.
#include <memory>

#include "rt/result.hpp"
#include "src/protocol/input.hpp"

namespace tarvonic {

class InputInjector {
 public:
  virtual ~InputInjector() = default;  // releases every mouse button still held
  virtual rt::Result<void> apply(const input::InputAction& acao) = 0;
  virtual rt::Result<void> media(input::MediaAction acao) = 0;
};

namespace injector {

inline constexpr const char* ERRO_SEM_INJECAO = "não foi possível inicializar a injeção de entrada";

namespace imp {
// Never fails: when the system's event source cannot be set up, the injector it gives answers
// every action with ERRO_SEM_INJECAO, so the connection that owns it keeps running.
std::unique_ptr<InputInjector> controller();
}  // namespace imp

}  // namespace injector
}  // namespace tarvonic
