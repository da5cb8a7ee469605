#pragma once
// Keyboard and mouse injection: one InputInjector per backend connection, driven from the
// connection's input thread, and one shared by every automation step of the process (each step
// lets go of what it held, so a button held by one step never outlives it). Each keeps one X
// connection for its whole life.
//
//   auto inj = injector::imp::controller();
//   if (auto r = inj->apply(acao); !r) relatar(r.error());   // the caller reports; the injector is silent
//
// `apply` and `media` are synchronous: when they return, every event of the action has reached the
// X server. One thread at a time per injector; several injectors may exist at once and their
// events interleave in the order they are posted. Never call them on the main (UI) thread: pointer
// clicks, presses, releases and scrolls first wait, briefly and with a bound, for the control
// bar's dodge step there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/input.hpp"

namespace tarvonic {

class InputInjector {
 public:
  virtual ~InputInjector() = default;  // releases every mouse button and key still held
  virtual rt::Result<void> apply(const input::InputAction& acao) = 0;
  virtual rt::Result<void> media(input::MediaAction acao) = 0;
  // Lets go of every mouse button and key still held.
  virtual void soltar() {}
  // False once the display is gone (or was never there): a new injector may find it again.
  virtual bool conectado() const { return true; }
};

namespace injector {

inline constexpr const char* ERRO_SEM_INJECAO = "não foi possível inicializar a injeção de entrada";

// Limits that keep one message from holding the connection loop for long.
inline constexpr std::uint32_t kMaxRetrocessos = 64;        // backspaces of one key_replace
inline constexpr std::uint32_t kMaxCliquesDeRolagem = 100;  // wheel clicks of one mouse_scroll
inline constexpr std::size_t kMaxCaracteres = 65536;        // characters typed by one action

struct TemposDoInjetor {
  // Before each key-down and each key-up of a key (named keys, modifiers, a combination's key,
  // backspaces); typed text, pointer events and media keys go at once.
  std::chrono::milliseconds pausa_tecla{20};
  // The longest wait for the control bar's dodge step on the main thread.
  std::chrono::milliseconds espera_desvio{250};
  // Clients look a key's symbol up when they read its event, from the keymap of that moment. A spare
  // key lent to a character the keymap lacks waits this long after the change, and as long again
  // after the change is said once more, before its first event; it keeps the character this long
  // after its last event before it is lent again or restored.
  std::chrono::milliseconds assentamento{50};
};

// The control bar's dodge step. While the bar exists it installs a function that queues its step
// on the main thread and calls `feito` once the step has run (from any thread, at most once; a
// call after the injector stopped waiting is harmless). Installing an empty function removes it.
// Without one the step is skipped. With one, the injector waits at most `TemposDoInjetor::espera_desvio`;
// while a step it gave up on has still not run (the main thread is stuck), later actions neither
// queue another nor wait.
using Desvio = std::function<void(std::function<void()> feito)>;
void definir_desvio(Desvio d);

// The dodge step before a pointer click, press, release or scroll (see `definir_desvio`).
void desviar(std::chrono::milliseconds limite);

// One coordinate of a `mouse_move_to`: the fraction clamped to 0..1, times the extent, rounded
// half away from zero, and kept on the display (0..extent-1), so that the right or bottom edge
// never lands on a neighbouring display. 0 for an empty extent.
std::int32_t coordenada(double fracao, std::int32_t extensao);

// Full clicks before the held press of a `mouse_press`: none for 0 or 1, one for 2, two for 3 and up.
int cliques_preliminares(std::uint8_t clicks);

// The main key of a `key_combo`: one character is that character; otherwise a key name, or
// "tecla de atalho desconhecida: {}".
using TeclaDeAtalho = std::variant<char32_t, input::SpecialKey>;
rt::Result<TeclaDeAtalho> tecla_de_atalho(std::string_view texto);

// The X keysym that types a character: Return, Tab and BackSpace for their control characters, the
// code point itself for Latin-1, else the Unicode keysym (0x01000000 + the code point).
std::uint32_t keysym_de(char32_t c);

// The Unicode scalars of a text (an ill-formed byte sequence counts as one U+FFFD).
std::vector<char32_t> caracteres(std::string_view texto);

// A typed text (`key_text`, `key_replace`) cut into pieces of `n` characters (n > 0), each typed
// by an action of its own, in order: the first piece of a `key_replace` keeps its backspaces.
// Every other action, and a text of at most `n` characters, is one piece: the action itself. The
// text is read where it is: the action outlives this.
class TextoEmPedacos {
 public:
  TextoEmPedacos(const input::InputAction& acao, std::size_t n);
  std::size_t quantos() const { return texto_ ? fins_.size() : 1; }
  // The action that types piece `i` of a text.
  input::InputAction pedaco(std::size_t i) const;
  // The characters of the whole text, as `caracteres` counts them.
  std::size_t caracteres() const;

 private:
  const std::string* texto_ = nullptr;
  std::uint32_t retrocessos_ = 0;
  bool substituir_ = false;
  std::vector<std::size_t> fins_;  // where each piece ends, in bytes
};

// The limits above, as the errors the action answers with (nothing is injected past them).
rt::Result<void> checar_texto(std::size_t caracteres);
rt::Result<void> checar_rolagem(std::int32_t dy);

namespace imp {
// Never fails: without a display (or without XTEST there), the injector it gives answers every
// action with ERRO_SEM_INJECAO, so the connection that owns it keeps running.
std::unique_ptr<InputInjector> controller();
std::unique_ptr<InputInjector> controller(const TemposDoInjetor& tempos);
// The injector of Wayland sessions, through the desktop portal's input calls (what controller()
// gives on that road).
std::unique_ptr<InputInjector> controller_do_portal(const TemposDoInjetor& tempos);
}  // namespace imp

}  // namespace injector
}  // namespace tarvonic
