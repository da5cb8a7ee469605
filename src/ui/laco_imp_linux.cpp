#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "src/core/diario.hpp"
#include "src/core/processo.hpp"
#include "src/core/x11.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/ui/laco.hpp"

namespace tarvonic::gui::imp {
namespace {

bool iniciado = false;  // main thread only
std::function<std::chrono::milliseconds()> hospede;  // main thread only
std::atomic<bool> gtk{false};
std::atomic<bool> tela_perdida{false};

int ignorar_erro(Display*, XErrorEvent*) { return 0; }
int ignorar_perda(Display*) { return 0; }

// Xlib's default after a connection breaks down is exit(); the loop goes on without the toolkit.
void ao_perder_a_tela(Display*, void*) { tela_perdida.store(true); }

void preparar_gtk() {
  if (iniciado) return;
  iniciado = true;
  x11::preparar();
  const char* tela = std::getenv("DISPLAY");
  if (tela == nullptr || *tela == '\0') return;
  // GTK installs process-wide X handlers of its own: its breakdown handler ends the process when any
  // connection breaks (the capture's too) and its error handler drops the errors of connections it
  // did not open (the other threads' traps would miss them). The handlers in place before are put
  // back; GTK still installs its error handler around its own traps and restores ours after them.
  // While GTK starts, errors of other threads are dropped rather than ending the process.
  XErrorHandler erro = XSetErrorHandler(ignorar_erro);
  XIOErrorHandler perda = XSetIOErrorHandler(ignorar_perda);
  gdk_set_allowed_backends("x11");
  // GDK probes OpenGL while it starts unless GDK_GL says not to (preparar_o_processo).
  const bool ok = gtk_init_check(nullptr, nullptr);
  XSetErrorHandler(erro);
  XSetIOErrorHandler(perda);
  if (!ok) return;
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return;
  XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(d), ao_perder_a_tela, nullptr);
  gtk.store(true);
}

}  // namespace

void preparar_o_processo() { processo::so_para_o_agente("GDK_GL", "disable"); }

void preparar_a_tela() { preparar_gtk(); }

bool gtk_pronto() { return gtk.load() && !tela_perdida.load(); }

void hospedar(std::function<std::chrono::milliseconds()> turno) { hospede = std::move(turno); }

namespace {

// One blocking iteration of the toolkit's context that also ends after `limite`.
void iterar_gtk_ate(std::chrono::milliseconds limite) {
  if (limite <= std::chrono::milliseconds::zero()) {
    g_main_context_iteration(nullptr, FALSE);
    return;
  }
  bool disparou = false;
  const guint relogio = g_timeout_add(
      static_cast<guint>(std::min<std::chrono::milliseconds::rep>(limite.count(), G_MAXINT)),
      [](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        return G_SOURCE_REMOVE;
      },
      &disparou);
  g_main_context_iteration(nullptr, TRUE);
  if (!disparou) g_source_remove(relogio);
}

}  // namespace

void laco(const std::function<bool()>& seguir) {
  preparar_gtk();
  // Without the toolkit the queue's own wait wakes on posts; g_main_context_wakeup is harmless then.
  principal::laco::assumir([] { g_main_context_wakeup(nullptr); });
  bool perda_contada = false;
  while (seguir()) {
    principal::laco::drenar();
    // The agent window takes its turn here and bounds the wait that follows.
    auto limite = std::chrono::milliseconds(std::chrono::hours(1));
    // A copy: the guest may leave (hospedar({})) during its own turn.
    if (auto turno = hospede) limite = std::min(limite, turno());
    if (gtk_pronto()) {
      // Blocks until an X event, a GLib source, a post (g_main_context_wakeup) or the guest's bound.
      iterar_gtk_ate(limite);
      continue;
    }
    if (gtk.load() && !perda_contada) {
      // A broken connection leaves its socket readable for ever: iterating GTK now would spin.
      perda_contada = true;
      diario("interface: a conexão com a tela caiu; o agente segue sem a barra de controle");
    }
    principal::laco::esperar(std::chrono::steady_clock::now() + limite);
  }
}

}  // namespace tarvonic::gui::imp
