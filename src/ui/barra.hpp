#pragma once
// The floating control bar shown while phones control the computer: who is in control, and a
// "Desconectar" button that ends the control.
//
// The portable part lives here (the text, the disconnect request, the dodge deadline, the geometry
// and the refresh decision); `barra::imp` holds the window, the refresh thread "tarvonic-barra" and
// the dodge step. The bar reads only `controladores` of the shared state and writes only
// `controladores` and `desconectar_pedido`; it never talks to the backend.
//
// Threads: the refresh thread computes the text every tick and posts to the main-thread queue only
// when the text changed or a dodge ended; every window call happens on the main thread. The shared
// state's lock and the dodge deadline's mutex are never held together, nor across a window call.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/protocol/protocol.hpp"
#include "src/ui/gui.hpp"

namespace tarvonic::barra {

using Instante = std::chrono::steady_clock::time_point;

// How long the bar stays out of the way after a click over it.
inline constexpr std::chrono::milliseconds DURACAO_DO_DESVIO{1500};

struct TemposDaBarra {
  std::chrono::milliseconds tique{400};  // the refresh thread's period
  // The longest wait of `imp::desviar` for the main thread; past it the click goes ahead.
  std::chrono::milliseconds espera_do_desvio{100};
};

// The bar text for the controllers, in list order; empty for nobody. The device is the first
// non-blank `aparelho`; the names are the non-blank `nome`s without repeats (both trimmed).
std::string texto(const std::vector<protocol::Controlador>& controladores);

// The bar text that fits `largura` pixels, `medir` giving a bar text's label width. When the whole
// text is too wide, the names after the first give way to " e mais N"; when the first name alone is
// still too wide, the device's name is shortened with "…", no more than it must. The first name is
// never shortened here.
std::string texto_que_cabe(const std::vector<protocol::Controlador>& controladores, int largura,
                           const std::function<int(std::string_view)>& medir);

// What the label shows for a bar text: a black circle, two blanks, the text (ill-formed UTF-8
// replaced, so that the toolkit takes it).
std::string rotulo(std::string_view texto);

// The button's request: under the state's lock sets `desconectar_pedido` and empties
// `controladores` (the window and the updater see nobody controlling at once).
void desconectar(const gui::Compartilhado& estado);

// The dodge deadline (process-wide, never cleared: an instant in the past means no dodge).
void marcar_desvio();  // now plus DURACAO_DO_DESVIO
bool desviando();      // the deadline lies after now
void marcar_desvio(Instante agora);
bool desviando(Instante agora);

// A rectangle in pixels (not points), origin at the top left: of the screen, or of the bar's window
// for what lies inside it.
struct RetanguloEmPixels {
  int x = 0;
  int y = 0;
  int largura = 0;
  int altura = 0;
  bool operator==(const RetanguloEmPixels&) const = default;
};

// True when the point lies inside: the right and bottom edges are outside.
bool contem(const RetanguloEmPixels& r, int x, int y);

// The bar's window and, inside it, the label and the button.
struct Geometria {
  RetanguloEmPixels painel;
  RetanguloEmPixels rotulo;
  RetanguloEmPixels botao;
  bool operator==(const Geometria&) const = default;
};

// Sizes in points: on a screen of `escala` 2 (192 dpi) they are twice as many pixels, as the window's.
// The bar grows with its label up to the larger of this width and this part of the visible area's
// width (never closer than 8 points to the screen's sides), and shrinks to the smallest width.
inline constexpr int LARGURA_MAXIMA = 800;
inline constexpr double PARTE_MAXIMA_DA_TELA = 0.75;
inline constexpr int LARGURA_MINIMA = 320;
inline constexpr int ALTURA = 44;
// What the bar holds beside its label: the left margin, the button and the gaps around it.
inline constexpr int FORA_DO_ROTULO = 146;

// The widest label the bar can hold on the visible area (no screen: as if 1280 wide).
int largura_maxima_do_rotulo(const std::optional<RetanguloEmPixels>& area_visivel, double escala = 1);

// Wide enough for a label of `largura_do_rotulo` pixels within the limits above, 44 points high,
// centred near the top of the main screen's visible area (below any top panel); without a screen, as
// if it were 1280 wide at the origin. The visible area is taken once: the bar does not follow later
// screen changes.
Geometria geometria(const std::optional<RetanguloEmPixels>& area_visivel, int largura_do_rotulo, double escala = 1);

// The dodge step's decision: the pointer is over the bar while it shows or while a dodge runs.
bool deve_desviar(bool visivel, bool desviando_agora, const RetanguloEmPixels& painel, int x, int y);

// The refresh thread's memory from one tick to the next: posts a text only when it differs from the
// last one posted, or when a dodge has just ended (to bring the bar back).
class Refresco {
 public:
  // The text to post at this tick, or nothing.
  std::optional<std::string> tique(std::string texto, bool desviando_agora);
  // The bar was hidden without a post ("Desconectar"): the next non-empty text must show it again,
  // even when it equals the last text posted (the list emptied and filled again between two ticks).
  void esquecer() { ultimo_.clear(); }

 private:
  std::string ultimo_;
  bool desviava_ = false;
};

namespace imp {

// Starts the bar: the first call keeps the handle and starts the thread "tarvonic-barra"; later
// calls do nothing. The window is made on the main thread when the first controller shows up;
// without a display there is none. Called by `gui::rodar` on the main thread.
void iniciar(gui::Compartilhado estado, TemposDaBarra tempos = {});

// The dodge step, before every injected click, button press, button release and scroll: when the
// pointer is over the bar, the bar hides for DURACAO_DO_DESVIO. Runs on the main thread and
// returns once it has run there, at most `TemposDaBarra::espera_do_desvio` later (the click then goes
// ahead; while a step given up on is still queued, later calls return at once). Without a bar it
// returns at once; on the main thread it runs in place.
void desviar();

namespace para_testes {
// What the main thread sees of the bar.
struct Painel {
  bool visivel = false;
  std::string rotulo;
  bool cortado = false;  // the label is ellipsized
  RetanguloEmPixels quadro;
  RetanguloEmPixels botao;  // on the screen
};
// Nothing when the bar does not exist (or the main thread did not answer within a second).
std::optional<Painel> painel();
}  // namespace para_testes

}  // namespace imp

}  // namespace tarvonic::barra
