// The control bar on X11: a small undecorated GTK window that never takes the focus, kept above
// the others and on every workspace. X11 cannot leave a window out of screen captures, so the bar
// shows in the stream.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/ui/barra.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/ui/laco.hpp"

namespace tarvonic::barra::imp {
namespace {

// The shared state's handle, set once by the first `iniciar`.
std::mutex trava_do_estado;
std::optional<gui::Compartilhado> estado_da_barra;

std::optional<gui::Compartilhado> estado_guardado() {
  std::lock_guard lock(trava_do_estado);
  return estado_da_barra;
}

// Main thread only; made when the first non-empty text arrives, never destroyed.
struct Barra {
  // The whole bar text (the label may show it shortened); empty while hidden for nobody.
  std::string mostrado;
  GtkWidget* painel = nullptr;
  GtkWidget* fixo = nullptr;
  GtkWidget* rotulo = nullptr;
  GtkWidget* botao = nullptr;
  std::optional<RetanguloEmPixels> area;  // the screen's visible area when the bar was made
  double escala = 1;              // the screen's scale then: points to pixels
  Geometria geometria;            // where it is placed now
};
std::optional<Barra> a_barra;

// For the other threads: the bar exists (the dodge step has something to do).
std::atomic<bool> existe{false};
std::atomic<long long> espera_do_desvio_ms{TemposDaBarra{}.espera_do_desvio.count()};
// A dodge step that its caller gave up on and that has not run yet: the main thread is stuck.
struct PassoDeDesvio {
  bool rodou = false;
};
std::mutex trava_do_atraso;
std::shared_ptr<PassoDeDesvio> passo_atrasado;
std::atomic<bool> desistencia_contada{false};
std::atomic<bool> escondida_pelo_botao{false};  // tells the refresh thread to forget its last text

// The button has colours of its own: the theme's would sit on the bar's red, and a light theme's pale
// button under the label's white text cannot be read. Sizes in pixels follow the screen's scale; the
// button's text is in the theme's font, in points, which the screen's resolution scales alike.
std::string estilo(double escala) {
  const auto px = [escala](double n) { return std::to_string(static_cast<int>(std::lround(n * escala))) + "px"; };
  return ".tarvonic-barra { background-color: rgb(70%, 15%, 12%); }"
         ".tarvonic-barra .tarvonic-rotulo { color: #ffffff; font-weight: bold; font-size: " +
         px(13) +
         "; }"
         ".tarvonic-barra button { min-height: 0; min-width: 0; padding: 0 " +
         px(8) +
         "; background-image: none;"
         " background-color: #ffffff; color: #202020; border: 1px solid rgba(0, 0, 0, 0.35); box-shadow: none;"
         " text-shadow: none; -gtk-icon-shadow: none; }"
         ".tarvonic-barra button:hover { background-color: #ececec; }"
         ".tarvonic-barra button:active { background-color: #d4d4d4; }"
         ".tarvonic-barra button label { color: #202020; font-weight: bold; }";
}

// Pixels per point on the screen, from its font resolution (Xft.dpi; 96 is 1), as the window takes its
// scale; below 1 the text would be too small to read.
double escala_da_tela() {
  GdkScreen* tela = gdk_screen_get_default();
  const double dpi = tela != nullptr ? gdk_screen_get_resolution(tela) : -1;
  return dpi > 0 ? std::clamp(dpi / 96.0, 1.0, 4.0) : 1.0;
}

std::optional<RetanguloEmPixels> area_visivel_da_tela_principal() {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr) return std::nullopt;
  // The main screen is the primary monitor, or the first one when none is marked primary.
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (m == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(m, &r);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return RetanguloEmPixels{r.x, r.y, r.width, r.height};
}

void esconder(Barra& b) {
  gtk_widget_hide(b.painel);
  // The next injected click must find the window gone: wait until the server has unmapped it.
  gdk_display_sync(gtk_widget_get_display(b.painel));
}

void mostrar(Barra& b) {
  gtk_widget_show(b.painel);
  if (GdkWindow* w = gtk_widget_get_window(b.painel)) gdk_window_raise(w);
  gdk_display_flush(gtk_widget_get_display(b.painel));
}

void ao_desconectar(GtkButton*, gpointer) {
  if (auto estado = estado_guardado()) desconectar(*estado);
  if (a_barra) {
    esconder(*a_barra);
    a_barra->mostrado.clear();
  }
  escondida_pelo_botao.store(true);
}

// The label's width for a bar text, in pixels, in the label's own font (set by the style above).
int largura_do_rotulo(GtkWidget* rotulo, std::string_view texto) {
  gtk_label_set_text(GTK_LABEL(rotulo), barra::rotulo(texto).c_str());
  gtk_widget_set_size_request(rotulo, -1, -1);
  int minima = 0, natural = 0;
  gtk_widget_get_preferred_width(rotulo, &minima, &natural);
  return natural;
}

void colocar(Barra& b, const Geometria& g) {
  gtk_widget_set_size_request(b.painel, g.painel.largura, g.painel.altura);
  gtk_window_resize(GTK_WINDOW(b.painel), g.painel.largura, g.painel.altura);
  gtk_window_move(GTK_WINDOW(b.painel), g.painel.x, g.painel.y);
  gtk_widget_set_size_request(b.rotulo, g.rotulo.largura, g.rotulo.altura);
  gtk_fixed_move(GTK_FIXED(b.fixo), b.rotulo, g.rotulo.x, g.rotulo.y);
  gtk_widget_set_size_request(b.botao, g.botao.largura, g.botao.altura);
  gtk_fixed_move(GTK_FIXED(b.fixo), b.botao, g.botao.x, g.botao.y);
  b.geometria = g;
}

bool criar() {
  if (!gui::imp::gtk_pronto()) return false;
  const std::optional<RetanguloEmPixels> area = area_visivel_da_tela_principal();
  const double escala = escala_da_tela();
  const Geometria g = geometria(area, 0, escala);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, estilo(escala).c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* painel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* janela = GTK_WINDOW(painel);
  gtk_style_context_add_class(gtk_widget_get_style_context(painel), "tarvonic-barra");
  gtk_window_set_decorated(janela, FALSE);
  gtk_window_set_resizable(janela, FALSE);
  gtk_window_set_accept_focus(janela, FALSE);
  gtk_window_set_focus_on_map(janela, FALSE);
  gtk_window_set_type_hint(janela, GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_keep_above(janela, TRUE);
  gtk_window_stick(janela);
  gtk_window_set_skip_taskbar_hint(janela, TRUE);
  gtk_window_set_skip_pager_hint(janela, TRUE);
  // Closing it from outside (a window manager's close) must not destroy the one bar there is.
  g_signal_connect(painel, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* fixo = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(painel), fixo);

  GtkWidget* rotulo = gtk_label_new("");
  gtk_style_context_add_class(gtk_widget_get_style_context(rotulo), "tarvonic-rotulo");
  gtk_label_set_single_line_mode(GTK_LABEL(rotulo), TRUE);
  // Only when even the shortened text is too wide: the device's start and the first name's end stay.
  gtk_label_set_ellipsize(GTK_LABEL(rotulo), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(rotulo), 0.0f);
  gtk_fixed_put(GTK_FIXED(fixo), rotulo, g.rotulo.x, g.rotulo.y);

  GtkWidget* botao = gtk_button_new_with_label("Desconectar");
  gtk_widget_set_focus_on_click(botao, FALSE);
  g_signal_connect(botao, "clicked", G_CALLBACK(ao_desconectar), nullptr);
  gtk_fixed_put(GTK_FIXED(fixo), botao, g.botao.x, g.botao.y);

  gtk_widget_show_all(fixo);
  gtk_widget_realize(painel);

  diario("barra de controle pronta");
  a_barra = Barra{"", painel, fixo, rotulo, botao, area, escala, g};
  colocar(*a_barra, g);
  existe.store(true);
  return true;
}

// On the main thread, for each text the refresh thread posts (with the list it was made from).
void atualizar(const std::string& texto, const std::vector<protocol::Controlador>& controladores) {
  if (!gui::imp::gtk_pronto()) return;
  if (texto.empty()) {
    if (a_barra) {
      esconder(*a_barra);
      a_barra->mostrado.clear();
    }
    return;
  }
  if (!a_barra && !criar()) return;
  Barra& b = *a_barra;
  if (texto != b.mostrado) {
    const auto medir = [&b](std::string_view t) { return largura_do_rotulo(b.rotulo, t); };
    const std::string cabe = texto_que_cabe(controladores, largura_maxima_do_rotulo(b.area, b.escala), medir);
    gtk_label_set_text(GTK_LABEL(b.rotulo), rotulo(cabe).c_str());
    colocar(b, geometria(b.area, medir(cabe), b.escala));
    b.mostrado = texto;
  }
  // During a dodge the label follows, but the bar stays out of the way until the dodge ends.
  if (!desviando()) mostrar(b);
}

RetanguloEmPixels quadro_atual(const Barra& b) {
  GdkWindow* w = gtk_widget_get_window(b.painel);
  if (w == nullptr) return b.geometria.painel;
  GdkRectangle r{};
  gdk_window_get_frame_extents(w, &r);
  return {r.x, r.y, r.width, r.height};
}

// The dodge step itself, on the main thread.
void passo_do_desvio() {
  if (!a_barra || !gui::imp::gtk_pronto()) return;
  Barra& b = *a_barra;
  const bool visivel = gtk_widget_get_visible(b.painel);
  const bool agora = desviando();
  if (!visivel && !agora) return;
  GdkDisplay* d = gtk_widget_get_display(b.painel);
  GdkDevice* ponteiro = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  if (ponteiro == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(ponteiro, nullptr, &x, &y);
  if (!deve_desviar(visivel, agora, quadro_atual(b), x, y)) return;
  marcar_desvio();
  esconder(b);
}

void refrescar(gui::Compartilhado estado, TemposDaBarra tempos) {
  Refresco refresco;
  for (;;) {
    if (escondida_pelo_botao.exchange(false)) refresco.esquecer();
    auto [t, lista] = estado->com([](gui::Estado& e) {
      return std::pair{texto(e.controladores), e.controladores};
    });
    if (auto post = refresco.tique(std::move(t), desviando())) {
      principal::postar([t = std::move(*post), lista = std::move(lista)] { atualizar(t, lista); });
    }
    std::this_thread::sleep_for(tempos.tique);
  }
}

}  // namespace

void iniciar(gui::Compartilhado estado, TemposDaBarra tempos) {
  {
    std::lock_guard lock(trava_do_estado);
    if (estado_da_barra) return;
    estado_da_barra = estado;
  }
  espera_do_desvio_ms.store(tempos.espera_do_desvio.count());
  try {
    rt::start_thread("tarvonic-barra", [estado = std::move(estado), tempos]() mutable {
      refrescar(std::move(estado), tempos);
    }).detach();
  } catch (const std::system_error&) {
    // No bar for the life of the process; the agent goes on without it.
  }
}

void desviar() {
  if (!existe.load() || !gui::imp::gtk_pronto()) return;
  if (principal::na_thread_principal()) {
    passo_do_desvio();
    return;
  }
  // While a step given up on is still queued, the main thread is stuck: do not pile up steps there,
  // and do not make every click wait out the bound again. (Steps merely in flight, from two
  // injecting threads at once, are each waited for.)
  {
    std::lock_guard lock(trava_do_atraso);
    if (passo_atrasado) return;
  }
  auto passo = std::make_shared<PassoDeDesvio>();
  const bool rodou = principal::executar(
      [passo] {
        passo_do_desvio();
        std::lock_guard lock(trava_do_atraso);
        passo->rodou = true;
        if (passo_atrasado == passo) passo_atrasado.reset();
      },
      std::chrono::milliseconds(espera_do_desvio_ms.load()));
  if (rodou) return;
  {
    std::lock_guard lock(trava_do_atraso);
    if (passo->rodou) return;  // it ran just after the bound
    passo_atrasado = passo;
  }
  if (!desistencia_contada.exchange(true)) {
    diario("barra: a thread principal não atendeu ao desvio a tempo; os cliques seguem sem esperar");
  }
}

namespace para_testes {

std::optional<Painel> painel() {
  auto visto = std::make_shared<std::optional<Painel>>();
  const bool ok = principal::executar(
      [visto] {
        if (!a_barra) return;
        const Barra& b = *a_barra;
        Painel p;
        p.visivel = gtk_widget_get_visible(b.painel);
        p.rotulo = gtk_label_get_text(GTK_LABEL(b.rotulo));
        p.cortado = pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(b.rotulo)));
        p.quadro = quadro_atual(b);
        const RetanguloEmPixels& botao = b.geometria.botao;
        p.botao = {p.quadro.x + botao.x, p.quadro.y + botao.y, botao.largura, botao.altura};
        *visto = p;
      },
      std::chrono::seconds(1));
  if (!ok) return std::nullopt;
  return *visto;
}

}  // namespace para_testes

}  // namespace tarvonic::barra::imp
