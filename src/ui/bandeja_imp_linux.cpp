// The tray item on X11 desktops: an AppIndicator (StatusNotifierItem) with a GTK menu. Items live on
// the session bus, shown by whoever owns org.kde.StatusNotifierWatcher there; a session without one
// (or without a session bus, as under a bare X server) has no tray, and the agent goes on without it:
// the window still comes forward through a second launch, the pairing code and the notices.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "rt/thread.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/core/instance.hpp"
#include "src/ui/bandeja.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/ui/icone.hpp"
#include "src/ui/laco.hpp"

namespace tarvonic::bandeja::imp {
namespace {

constexpr const char* VIGIA = "org.kde.StatusNotifierWatcher";
constexpr std::string_view NOME_DO_ICONE = "tarvonic";

std::atomic<bool> item_feito{false};
std::atomic<bool> anunciada{false};

// The user interface's start-up line, once the session's answer about the tray is known.
void anunciar(bool bandeja) {
  if (anunciada.exchange(true)) return;
  diario(std::string("interface iniciada (bandeja: ") + (bandeja ? "sim" : "NÃO") + ")");
}

void ao_mudar_a_conexao(AppIndicator*, gboolean conectado, gpointer) {
  if (conectado) anunciar(true);
}

// Main thread only; the item and its menu live as long as the process.
AppIndicator* o_item = nullptr;

struct Escolha {
  ItemDoMenu item;
  gui::Compartilhado estado;
};

void ao_escolher(GtkMenuItem*, gpointer dado) {
  const auto* e = static_cast<const Escolha*>(dado);
  escolher(e->item, e->estado, acoes());
}

std::optional<gui::Compartilhado> estado_do_menu;  // main thread only
int tentativas = 0;

constexpr int MAX_TENTATIVAS = 3;
constexpr guint PRAZO_DA_BANDEJA_S = 5;

GtkWidget* montar_menu(const gui::Compartilhado& estado) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (ItemDoMenu e : ITENS_DO_MENU) {
    if (e == ItemDoMenu::desinstalar) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    const std::string rotulo(texto(e));
    GtkWidget* item = gtk_menu_item_new_with_label(rotulo.c_str());
    // One small record per item, kept for the life of the process like the menu itself.
    auto* escolha = new Escolha{e, estado};
    g_signal_connect(item, "activate", G_CALLBACK(ao_escolher), escolha);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void tentar_item();

// The item sets itself up on the bus in the background and does not try again when a step of that
// fails (seen about once in thirty starts on a loaded machine: the item never reaches the tray
// host). A new item is made when the host has not taken it in time.
gboolean conferir_item(gpointer) {
  if (o_item == nullptr) return G_SOURCE_REMOVE;
  gboolean conectado = FALSE;
  g_object_get(o_item, "connected", &conectado, nullptr);
  if (conectado) {
    anunciar(true);
    return G_SOURCE_REMOVE;
  }
  g_object_unref(o_item);
  o_item = nullptr;
  item_feito.store(false);
  if (tentativas >= MAX_TENTATIVAS) {
    diario("bandeja: a bandeja não recebeu o ícone; o agente segue sem ele");
    anunciar(false);
    return G_SOURCE_REMOVE;
  }
  diario("bandeja: a bandeja não recebeu o ícone; tentando de novo");
  tentar_item();
  return G_SOURCE_REMOVE;
}

// The item takes its image by name from a folder: the built-in icon is written once per process to a
// private one (the runtime folder, else the configuration folder). Empty when it could not be written.
const std::string& pasta_do_icone() {
  static const std::string pasta = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path base =
        runtime != nullptr && *runtime != '\0' ? std::filesystem::path(runtime) / "tarvonic" : config_dir();
    const auto r = icone::gravar(base, std::string(NOME_DO_ICONE) + ".png");
    if (!r.ok()) {
      diario("bandeja: não consegui gravar o ícone (" + r.error() + "); fica o do tema");
      return std::string();
    }
    return base.string();
  }();
  return pasta;
}

void tentar_item() {
  ++tentativas;
  // A failed item stays exported on the bus under its id's path, so a new attempt takes a new id.
  const std::string id = tentativas == 1 ? "tarvonic" : "tarvonic-" + std::to_string(tentativas);
  const std::string& pasta = pasta_do_icone();
  // Without the written image, a themed icon stands in.
  const std::string imagem = pasta.empty() ? "video-display" : std::string(NOME_DO_ICONE);
  o_item = app_indicator_new(id.c_str(), imagem.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (o_item == nullptr) {
    diario("bandeja: o ícone não foi criado; o agente segue sem ele");
    anunciar(false);
    return;
  }
  g_signal_connect(o_item, "connection-changed", G_CALLBACK(ao_mudar_a_conexao), nullptr);
  if (!pasta.empty()) app_indicator_set_icon_theme_path(o_item, pasta.c_str());
  app_indicator_set_title(o_item, std::string(DICA).c_str());
  GtkWidget* menu = montar_menu(*estado_do_menu);
  app_indicator_set_menu(o_item, GTK_MENU(menu));
  g_object_unref(menu);  // the item holds it now
  app_indicator_set_status(o_item, APP_INDICATOR_STATUS_ACTIVE);
  item_feito.store(true);
  g_timeout_add_seconds(PRAZO_DA_BANDEJA_S, conferir_item, nullptr);
}

void criar_item(const gui::Compartilhado& estado) {
  if (estado_do_menu) return;
  if (!gui::imp::gtk_pronto()) {
    diario("bandeja: sem a interface gráfica; o agente segue sem o ícone na bandeja");
    anunciar(false);
    return;
  }
  estado_do_menu = estado;
  tentar_item();
  if (o_item != nullptr) diario("bandeja: ícone criado");
}

template <class F>
void em_thread(const char* nome, F&& f) {
  try {
    rt::start_thread(nome, std::forward<F>(f)).detach();
  } catch (const std::system_error& e) {
    diario(std::string("bandeja: não consegui criar a thread ") + nome + ": " + e.what());
  }
}

}  // namespace

std::optional<std::string> endereco_da_sessao() {
  if (const char* e = std::getenv("DBUS_SESSION_BUS_ADDRESS"); e != nullptr && *e != '\0')
    return std::string(e);
  // The bus's usual place when the session manager gives no address; GLib looks there too.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != '\0') {
    const std::string caminho = std::string(r) + "/bus";
    struct stat st {};
    if (::stat(caminho.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + caminho;
  }
  return std::nullopt;
}

rt::Result<bool> sessao_tem_bandeja() {
  const auto endereco = endereco_da_sessao();
  if (!endereco) return rt::fail("não há barramento de sessão");
  GError* erro = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      endereco->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &erro);
  if (c == nullptr) {
    std::string texto = erro != nullptr ? erro->message : "erro desconhecido";
    g_clear_error(&erro);
    return rt::fail("o barramento de sessão não respondeu: " + texto);
  }
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", VIGIA), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erro);
  rt::Result<bool> saida = false;
  if (r == nullptr) {
    saida = rt::fail(std::string("o barramento de sessão não respondeu: ") +
                     (erro != nullptr ? erro->message : "erro desconhecido"));
    g_clear_error(&erro);
  } else {
    gboolean tem = FALSE;
    g_variant_get(r, "(b)", &tem);
    g_variant_unref(r);
    saida = tem != FALSE;
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return saida;
}

void iniciar_item(gui::Compartilhado estado) {
  em_thread("tarvonic-bandeja", [estado = std::move(estado)] {
    // The bus is asked here, off the main thread, which must never wait on it.
    auto tem = sessao_tem_bandeja();
    if (!tem) {
      diario("bandeja: sem bandeja nesta sessão (" + tem.error() + "); o agente segue sem o ícone");
      anunciar(false);
      return;
    }
    if (!tem.value()) {
      diario(
          "bandeja: sem bandeja nesta sessão (ninguém exibe ícones de status); o agente segue sem o ícone");
      anunciar(false);
      return;
    }
    // The item reaches the bus through GIO's shared session connection, which it opens in the
    // background and never retries: a failure there leaves an item that never shows. Opened here
    // first, the item finds it made; and losing the session bus must not end the agent (the shared
    // connection's default).
    GError* erro = nullptr;
    GDBusConnection* sessao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
    if (sessao == nullptr) {
      diario(std::string("bandeja: sem bandeja nesta sessão (o barramento de sessão não respondeu: ") +
             (erro != nullptr ? erro->message : "erro desconhecido") + "); o agente segue sem o ícone");
      g_clear_error(&erro);
      anunciar(false);
      return;
    }
    g_dbus_connection_set_exit_on_close(sessao, FALSE);
    // Kept for the life of the process, as the item keeps it.
    // Menu clicks arrive through the toolkit's main context on the main thread; this thread has no
    // event queue of its own to drain, so its work ends here.
    principal::postar([estado] { criar_item(estado); });
  });
}

void iniciar(gui::Compartilhado estado) {
  iniciar_item(estado);
  em_thread("tarvonic-atalho", [] {
    instance::imp::escutar_pedidos_de_janela([] {
      diario("janela: pedida pelo atalho");
      mostrar_janela();
    });
  });
  em_thread("tarvonic-agenda", [estado = std::move(estado)] {
    const Acoes a = acoes();
    ao_surgir_aviso(estado, a, TemposDaBandeja{}, std::stop_token{});
  });
}

bool ativa() { return item_feito.load(); }

}  // namespace tarvonic::bandeja::imp
