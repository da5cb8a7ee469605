#pragma once
// The operating-system side of input injection: one `Emissor` per road sends single events (XTest
// on X11 sessions, the desktop portal's input calls on Wayland). The grammar of the actions sits
// above it once, in injector.cpp, for every road: what each action sends and in which order, the
// key pacing, the control bar's dodge step, the preliminary clicks, the limits, and what is still
// held when the injector lets go.
//
//   return com_emissor(std::make_unique<EmissorX>(...), tempos);   // the road's factory
//
// An emissor is used by one thread at a time, through its injector only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "src/desktop/injector.hpp"

namespace tarvonic::injector::imp {

// A key as the road sends it: an X keycode, or the keysym itself on the portal's road.
struct Tecla {
  std::uint32_t codigo = 0;
  bool shift = false;  // the symbol is on the key's second level: Shift goes down around it
};

// The main display: its place among the displays, its size (none when it cannot be read), and the
// road's own name for it (the portal's stream node).
struct TelaPrincipal {
  std::int32_t x = 0, y = 0, largura = 0, altura = 0;
  std::uint32_t no = 0;
};

class Emissor {
 public:
  virtual ~Emissor() = default;

  // Runs `f`, then waits until every event it sent has reached the desktop: the first refusal among
  // them is the result when `f` itself succeeded.
  virtual rt::Result<void> entregar(const std::function<rt::Result<void>()>& f) = 0;
  // Before each action and media key, inside `entregar`: whether the road takes input now, and what
  // it reads once per action.
  virtual rt::Result<void> comecar() = 0;
  // False once the desktop's connection is gone: nothing can be sent any more.
  virtual bool conectado() const { return true; }

  // The pointer: relative motion, the main display, an absolute point on it (0..extent-1), a
  // button, one wheel click.
  virtual rt::Result<void> mover(std::int32_t dx, std::int32_t dy) = 0;
  virtual TelaPrincipal tela_principal() = 0;
  virtual rt::Result<void> mover_para(const TelaPrincipal& tela, std::int32_t x, std::int32_t y) = 0;
  virtual rt::Result<void> botao(input::MouseButton b, bool baixo) = 0;
  virtual rt::Result<void> roda(bool para_cima) = 0;

  // The key that types a keysym, or a character.
  virtual rt::Result<Tecla> tecla_para(std::uint32_t keysym) = 0;
  virtual rt::Result<Tecla> tecla_do_caractere(char32_t c) = 0;
  // One key event; `de_imediato` (a paced key) sends it now rather than with the events after it.
  virtual rt::Result<void> tecla(std::uint32_t codigo, bool baixo, bool de_imediato) = 0;

  // Hooks around the key events, for what a road needs of its own; nothing by default.
  // Before the pause of each key event.
  virtual void antes_da_tecla(bool /*baixo*/) {}
  // Before the character at `i` of a typed text is looked up.
  virtual rt::Result<void> antes_do_caractere(const std::vector<char32_t>& /*texto*/, std::size_t /*i*/) {
    return {};
  }
  // Around the keys of a typed text that is not empty.
  virtual void antes_do_texto() {}
  virtual void depois_do_texto() {}
  // After the last event of a key in an action.
  virtual void usada(std::uint32_t /*codigo*/) {}
};

// A character as error texts name it: "U+00E9".
std::string nome_do_caractere(char32_t c);

// The injector that speaks the input model's actions through the emissor.
std::unique_ptr<InputInjector> com_emissor(std::unique_ptr<Emissor> emissor, const TemposDoInjetor& tempos);

}  // namespace tarvonic::injector::imp
