// The desktop portal over GDBus: a private connection to the session bus, one RemoteDesktop
// session with a ScreenCast monitor source, opened on a thread that then stays to hear the
// session's end. Input calls are plain method calls, made on the caller's thread (GDBus
// connections may be used from any thread).
#include "src/core/portal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/util/arquivo.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace tarvonic::portal {

namespace {

constexpr const char* kDestino = "org.freedesktop.portal.Desktop";
constexpr const char* kObjeto = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoto = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kCaptura = "org.freedesktop.portal.ScreenCast";
constexpr std::uint32_t kTeclado = 1, kPonteiro = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorEmbutido = 2;
constexpr int kLimiteDeChamada = 10000;  // ms, for calls that ask nobody
// GNOME adds a session's virtual pointer to the seat at its first event. When it is the seat's only
// pointer, the windows learn that the seat has one only after that event and the next have gone by,
// and lose them. So the pointer is made as soon as the session opens, with a motion of nothing, and
// given this long to reach the windows before the session counts as open (5 ms was enough in trials).
constexpr std::chrono::milliseconds kPonteiroAparecer{100};

std::string texto(const GError* e) { return e && e->message ? e->message : "erro desconhecido"; }

GVariant* vazio() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

std::optional<std::string> var(const char* nome) {
  const char* v = std::getenv(nome);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

struct Processo {
  std::mutex m;
  std::condition_variable mudou;
  bool decidido = false;
  Estrada estrada = Estrada::x11;
  Estado estado;
  std::function<void(const Estado&)> ao_mudar;
  GDBusConnection* conexao = nullptr;  // once opening began; never freed before the process ends
  std::string sessao;                  // the session's object path once created
  std::uint32_t versao_remoto = 0;
};

Processo& processo() {
  static Processo* p = new Processo();  // lives until _exit; the portal thread may outlive main
  return *p;
}

GDBusConnection* conectar(std::string& erro) {
  g_autoptr(GError) e = nullptr;
  g_autofree gchar* endereco = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (endereco == nullptr) {
    erro = texto(e);
    return nullptr;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      endereco,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (c == nullptr) {
    erro = texto(e);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// A uint32 property of the portal's interface, or 0 when it cannot be read.
std::uint32_t propriedade_u(GDBusConnection* c, const char* interface, const char* nome) {
  g_autoptr(GError) e = nullptr;
  g_autoptr(GVariant) r = g_dbus_connection_call_sync(c, kDestino, kObjeto, "org.freedesktop.DBus.Properties",
                                                      "Get", g_variant_new("(ss)", interface, nome),
                                                      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (r == nullptr) return 0;
  g_autoptr(GVariant) v = nullptr;
  g_variant_get(r, "(v)", &v);
  return g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
}

// Where the opening stopped: the portal failed, or the user refused (negada).
struct Parada {
  Situacao situacao = Situacao::falhou;
  std::string erro;
};

// One step of the opening.
template <class T>
using Etapa = rt::Result<T, Parada>;

rt::Failure<Parada> falha(std::string erro) { return rt::fail(Parada{Situacao::falhou, std::move(erro)}); }

// A request the portal answered with `codigo` other than 0: 1 is the user's refusal.
rt::Failure<Parada> recusa(const char* etapa, std::uint32_t codigo) {
  return rt::fail(Parada{codigo == 1 ? Situacao::negada : Situacao::falhou,
                         std::string(etapa) + (codigo == 1 ? ": pedido recusado" : ": o portal não concluiu o pedido")});
}

// The screens of Start's results.
std::vector<Fluxo> fluxos_de(GVariant* resultados) {
  std::vector<Fluxo> r;
  g_autoptr(GVariant) fluxos = g_variant_lookup_value(resultados, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (fluxos == nullptr) return r;
  GVariantIter it;
  g_variant_iter_init(&it, fluxos);
  for (;;) {
    guint32 no = 0;
    g_autoptr(GVariant) props = nullptr;
    if (!g_variant_iter_next(&it, "(u@a{sv})", &no, &props)) break;
    Fluxo f;
    f.no = no;
    gint32 a = 0, b = 0;
    if (g_variant_lookup(props, "position", "(ii)", &a, &b)) {
      f.x = a;
      f.y = b;
    }
    if (g_variant_lookup(props, "size", "(ii)", &a, &b)) {
      f.largura = static_cast<std::uint32_t>(std::max(a, 0));
      f.altura = static_cast<std::uint32_t>(std::max(b, 0));
    }
    r.push_back(f);
  }
  return r;
}

// The caller's name as the portal puts it in request and session paths.
std::string remetente(GDBusConnection* c) {
  std::string n = g_dbus_connection_get_unique_name(c);
  if (!n.empty() && n[0] == ':') n.erase(0, 1);
  for (char& ch : n)
    if (ch == '.') ch = '_';
  return n;
}

// The thread that opens the session and then stays to hear the portal.
class Abertura {
 public:
  Abertura(GDBusConnection* c, std::filesystem::path pasta) : c_(c), pasta_(std::move(pasta)) {
    contexto_ = g_main_context_new();
  }
  ~Abertura() { g_main_context_unref(contexto_); }

  void rodar() {
    g_main_context_push_thread_default(contexto_);
    Estado e = abrir();
    if (e.situacao == Situacao::aberta) {
      escutar_fim();
      if (e.entrada) criar_ponteiro();
    }
    publicar(e);
    if (e.situacao == Situacao::aberta) {
      fim_ = false;
      while (!fim_) g_main_context_iteration(contexto_, TRUE);
      Estado fechado = e;
      fechado.situacao = Situacao::fechada;
      fechado.tela = fechado.entrada = false;
      fechado.fluxos.clear();
      diario("portal: a sessão de compartilhamento da tela foi encerrada pelo sistema");
      publicar(fechado);
    }
    g_main_context_pop_thread_default(contexto_);
  }

 private:
  struct Resposta {
    std::uint32_t codigo = 2;
    GVariant** resultados = nullptr;  // where the a{sv} goes
    bool chegou = false;
  };

  static void ao_responder(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parametros, gpointer dados) {
    auto* r = static_cast<Resposta*>(dados);
    if (r->chegou) return;
    g_variant_get(parametros, "(u@a{sv})", &r->codigo, r->resultados);
    r->chegou = true;
  }

  static void ao_fechar(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer dados) {
    static_cast<Abertura*>(dados)->fim_ = true;
  }

  void escutar_fim() {
    g_dbus_connection_signal_subscribe(c_, kDestino, "org.freedesktop.portal.Session", "Closed",
                                       processo().sessao.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       &Abertura::ao_fechar, this, nullptr);
  }

  // Calls a method that answers through a Request object and waits for its Response signal, which
  // may take as long as the user takes with the dialog. `opcoes` gets the handle_token added. The
  // Response's results (a{sv}) go to `resultados`, which holds nothing before; a code other than 0
  // stops the opening.
  Etapa<void> pedir(const char* interface, const char* metodo, const std::optional<std::string>& sessao,
                    GVariantBuilder* opcoes, GVariant** resultados, const char* pai = nullptr) {
    const std::string token = "tarvonic" + std::to_string(++pedidos_);
    const std::string caminho = std::string(kObjeto) + "/request/" + remetente(c_) + "/" + token;
    g_variant_builder_add(opcoes, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    Resposta r;
    r.resultados = resultados;
    // Subscribed before the call: the answer may come before the call's own reply.
    const guint assinatura = g_dbus_connection_signal_subscribe(
        c_, kDestino, "org.freedesktop.portal.Request", "Response", caminho.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Abertura::ao_responder, &r, nullptr);
    GVariant* args = nullptr;
    if (!sessao) {
      args = g_variant_new("(a{sv})", opcoes);
    } else if (pai) {
      args = g_variant_new("(osa{sv})", sessao->c_str(), pai, opcoes);
    } else {
      args = g_variant_new("(oa{sv})", sessao->c_str(), opcoes);
    }
    {
      g_autoptr(GError) e = nullptr;
      g_autoptr(GVariant) v = g_dbus_connection_call_sync(c_, kDestino, kObjeto, interface, metodo, args,
                                                          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                          kLimiteDeChamada, nullptr, &e);
      if (v == nullptr) {
        g_dbus_connection_signal_unsubscribe(c_, assinatura);
        return falha(std::string(metodo) + ": " + texto(e));
      }
    }
    while (!r.chegou) g_main_context_iteration(contexto_, TRUE);
    g_dbus_connection_signal_unsubscribe(c_, assinatura);
    if (r.codigo != 0) return recusa(metodo, r.codigo);
    return {};
  }

  // CreateSession: the session's object path, kept for the input calls and the screen's stream.
  Etapa<std::string> criar_sessao() {
    g_auto(GVariantBuilder) opcoes = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opcoes, "{sv}", "session_handle_token", g_variant_new_string("tarvonic"));
    g_autoptr(GVariant) resultados = nullptr;
    if (auto r = pedir(kRemoto, "CreateSession", std::nullopt, &opcoes, &resultados); !r) return r.failure();
    const gchar* s = nullptr;
    if (resultados) g_variant_lookup(resultados, "session_handle", "&s", &s);
    const std::string sessao = s ? s : "";
    if (sessao.empty()) return falha("o portal não deu a sessão");
    std::lock_guard lk(processo().m);
    processo().sessao = sessao;
    return sessao;
  }

  // SelectDevices: the pointer and the keyboard, of those the portal offers (`disponiveis`).
  Etapa<void> selecionar_dispositivos(const std::string& sessao, std::uint32_t disponiveis) {
    g_auto(GVariantBuilder) opcoes = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opcoes, "{sv}", "types",
                          g_variant_new_uint32((kTeclado | kPonteiro) & (disponiveis ? disponiveis : 3u)));
    // Before version 2 the portal refuses to persist a session that holds input devices.
    if (processo().versao_remoto >= 2) {
      g_variant_builder_add(&opcoes, "{sv}", "persist_mode", g_variant_new_uint32(2));
      if (auto token = ler_sem_seguir_link(arquivo_do_token(pasta_)); token && !token->empty())
        g_variant_builder_add(&opcoes, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
    }
    g_autoptr(GVariant) resultados = nullptr;
    return pedir(kRemoto, "SelectDevices", sessao, &opcoes, &resultados);
  }

  // SelectSources: one monitor, with the pointer drawn into the frames when the portal can
  // (`cursores`, the cursor modes it offers).
  Etapa<void> selecionar_fontes(const std::string& sessao, std::uint32_t cursores) {
    g_auto(GVariantBuilder) opcoes = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opcoes, "{sv}", "types", g_variant_new_uint32(kMonitor));
    g_variant_builder_add(&opcoes, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // The pointer drawn into the frames, as on the X11 road.
    if (cursores & kCursorEmbutido)
      g_variant_builder_add(&opcoes, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbutido));
    g_autoptr(GVariant) resultados = nullptr;
    return pedir(kCaptura, "SelectSources", sessao, &opcoes, &resultados);
  }

  // Start: the open session with what the user granted; the new restore token is kept.
  Etapa<Estado> comecar(const std::string& sessao) {
    g_auto(GVariantBuilder) opcoes = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
    g_autoptr(GVariant) resultados = nullptr;
    if (auto r = pedir(kRemoto, "Start", sessao, &opcoes, &resultados, ""); !r) return r.failure();
    Estado e;
    e.situacao = Situacao::aberta;
    if (resultados) {
      std::uint32_t concedidos = 0;
      if (g_variant_lookup(resultados, "devices", "u", &concedidos))
        e.entrada = (concedidos & (kTeclado | kPonteiro)) == (kTeclado | kPonteiro);
      e.fluxos = fluxos_de(resultados);
      const gchar* token = nullptr;
      if (g_variant_lookup(resultados, "restore_token", "&s", &token) && token && *token) {
        // A secret: it replays the user's grant. Kept 0600, never journalled.
        if (auto erro = substituir_arquivo(arquivo_do_token(pasta_), token, 0600))
          diario("portal: não consegui guardar a autorização da tela: " + *erro);
      }
    }
    e.tela = !e.fluxos.empty();
    return e;
  }

  // See kPonteiroAparecer. Nothing moves; a refusal shows at the first real event, as before.
  void criar_ponteiro() {
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        c_, kDestino, kObjeto, kRemoto, "NotifyPointerMotion",
        g_variant_new("(o@a{sv}dd)", processo().sessao.c_str(), vazio(), 0.0, 0.0),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kLimiteDeChamada, nullptr, nullptr);
    if (r != nullptr) std::this_thread::sleep_for(kPonteiroAparecer);
  }

  Estado abrir() {
    const std::uint32_t dispositivos = propriedade_u(c_, kRemoto, "AvailableDeviceTypes");
    const std::uint32_t cursores = propriedade_u(c_, kCaptura, "AvailableCursorModes");
    auto parado = [](const Parada& p) {
      Estado e;
      e.situacao = p.situacao;
      e.erro = p.erro;
      return e;
    };
    auto sessao = criar_sessao();
    if (!sessao) return parado(sessao.error());
    if (auto r = selecionar_dispositivos(*sessao, dispositivos); !r) return parado(r.error());
    if (auto r = selecionar_fontes(*sessao, cursores); !r) return parado(r.error());
    auto aberta = comecar(*sessao);
    if (!aberta) return parado(aberta.error());
    return *aberta;
  }

  void publicar(const Estado& e) {
    std::function<void(const Estado&)> f;
    {
      std::lock_guard lk(processo().m);
      processo().estado = e;
      f = processo().ao_mudar;
    }
    processo().mudou.notify_all();
    if (e.situacao == Situacao::aberta) {
      diario(std::string("portal: compartilhamento iniciado; tela ") + (e.tela ? "liberada" : "não liberada") +
             ", mouse e teclado " + (e.entrada ? "liberados" : "não liberados (a interação remota ficou desligada)"));
    } else if (e.situacao == Situacao::negada) {
      diario("portal: a pessoa no computador recusou o compartilhamento (" + e.erro +
             "); sem tela e sem controle até reabrir o Tarvonic");
    } else if (e.situacao == Situacao::falhou) {
      diario("portal: não consegui abrir o compartilhamento da tela: " + e.erro);
    }
    if (f) f(e);
  }

  GDBusConnection* c_;
  std::filesystem::path pasta_;
  GMainContext* contexto_;
  unsigned pedidos_ = 0;
  std::atomic<bool> fim_{false};
};

rt::Result<void> chamar(const char* metodo, GVariant* args) {
  // Held here, so that the arguments go whether or not the call is made.
  g_autoptr(GVariant) argumentos = g_variant_ref_sink(args);
  GDBusConnection* c = nullptr;
  {
    std::lock_guard lk(processo().m);
    if (processo().estado.situacao != Situacao::aberta || processo().conexao == nullptr)
      return rt::fail("o compartilhamento pelo portal não está aberto");
    c = processo().conexao;
  }
  g_autoptr(GError) e = nullptr;
  g_autoptr(GVariant) r = g_dbus_connection_call_sync(c, kDestino, kObjeto, kRemoto, metodo, argumentos, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kLimiteDeChamada, nullptr, &e);
  if (r == nullptr) return rt::fail("o portal recusou " + std::string(metodo) + ": " + texto(e));
  return rt::ok();
}

std::string sessao_aberta() {
  std::lock_guard lk(processo().m);
  return processo().sessao;
}

}  // namespace

Estrada estrada() {
  std::lock_guard lk(processo().m);
  return processo().estrada;
}

void ao_mudar(std::function<void(const Estado&)> f) {
  Estado agora;
  {
    std::lock_guard lk(processo().m);
    processo().ao_mudar = f;
    agora = processo().estado;
  }
  // An answer that came before the caller was listening is given at once.
  if (f && agora.situacao != Situacao::parada && agora.situacao != Situacao::abrindo) f(agora);
}

void iniciar(const std::filesystem::path& pasta) {
  Processo& p = processo();
  {
    std::lock_guard lk(p.m);
    if (p.decidido) return;
    p.decidido = true;
  }
  Ambiente a;
  a.tipo_sessao = var("XDG_SESSION_TYPE").value_or("");
  a.wayland = var("WAYLAND_DISPLAY").value_or("");
  a.display = var("DISPLAY").value_or("");
  g_autoptr(GDBusConnection) c = nullptr;
  std::string erro;
  std::uint32_t versao_remoto = 0, versao_captura = 0;
  if (a.tipo_sessao == "wayland" || !a.wayland.empty()) {
    c = conectar(erro);
    if (c) {
      versao_remoto = propriedade_u(c, kRemoto, "version");
      versao_captura = propriedade_u(c, kCaptura, "version");
      a.tem_portal = versao_remoto > 0 && versao_captura > 0;
    }
  }
  const Estrada e = escolher(a);
  diario(linha_da_escolha(e, a));
  if (e != Estrada::portal) {
    std::lock_guard lk(p.m);
    p.estrada = e;
    return;
  }
  diario("portal: RemoteDesktop versão " + std::to_string(versao_remoto) + ", ScreenCast versão " +
         std::to_string(versao_captura) +
         (versao_remoto >= 2 ? "" : "; esta versão pede a autorização de novo a cada vez que o Tarvonic abre"));
  diario(a.display.empty()
             ? "sessão Wayland sem XWayland: a lista de programas abertos, o programa em primeiro plano, a "
               "posição das janelas e o teste de tela cheia não funcionam"
             : "sessão Wayland: a lista de programas abertos, o programa em primeiro plano, a posição das janelas "
               "e o teste de tela cheia só enxergam os programas do XWayland");
  GDBusConnection* conexao = g_steal_pointer(&c);  // the process's from here on
  {
    std::lock_guard lk(p.m);
    p.estrada = e;
    p.conexao = conexao;
    p.versao_remoto = versao_remoto;
    p.estado.situacao = Situacao::abrindo;
  }
  rt::start_thread("tarvonic-portal", [conexao, pasta] {
    Abertura abertura(conexao, pasta);
    abertura.rodar();
  }).detach();
}

Estado estado() {
  std::lock_guard lk(processo().m);
  return processo().estado;
}

Estado esperar(std::chrono::milliseconds limite) {
  std::unique_lock lk(processo().m);
  processo().mudou.wait_for(lk, limite, [] { return processo().estado.situacao != Situacao::abrindo; });
  return processo().estado;
}

rt::Result<int> remoto_pipewire() {
  GDBusConnection* c = nullptr;
  std::string sessao;
  {
    std::lock_guard lk(processo().m);
    if (processo().estado.situacao != Situacao::aberta || !processo().estado.tela)
      return rt::fail("o compartilhamento da tela pelo portal não está aberto");
    c = processo().conexao;
    sessao = processo().sessao;
  }
  g_autoptr(GUnixFDList) fds = nullptr;
  g_autoptr(GError) e = nullptr;
  g_autoptr(GVariant) r = g_dbus_connection_call_with_unix_fd_list_sync(
      c, kDestino, kObjeto, kCaptura, "OpenPipeWireRemote", g_variant_new("(o@a{sv})", sessao.c_str(), vazio()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kLimiteDeChamada, nullptr, &fds, nullptr, &e);
  if (r == nullptr) return rt::fail("o portal não abriu a conexão com o PipeWire: " + texto(e));
  gint32 indice = -1;
  g_variant_get(r, "(h)", &indice);
  const int fd = fds ? g_unix_fd_list_get(fds, indice, &e) : -1;
  if (fd < 0) return rt::fail("o portal não deu a conexão com o PipeWire" + (e ? ": " + texto(e) : std::string()));
  return fd;
}

rt::Result<void> ponteiro_relativo(double dx, double dy) {
  return chamar("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", sessao_aberta().c_str(), vazio(), dx, dy));
}

rt::Result<void> ponteiro_absoluto(std::uint32_t no, double x, double y) {
  return chamar("NotifyPointerMotionAbsolute",
                g_variant_new("(o@a{sv}udd)", sessao_aberta().c_str(), vazio(), no, x, y));
}

rt::Result<void> botao(std::int32_t codigo, bool pressionado) {
  return chamar("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", sessao_aberta().c_str(), vazio(), codigo,
                                                     pressionado ? 1u : 0u));
}

rt::Result<void> rolagem(std::int32_t passos) {
  return chamar("NotifyPointerAxisDiscrete",
                g_variant_new("(o@a{sv}ui)", sessao_aberta().c_str(), vazio(), 0u, passos));
}

rt::Result<void> tecla(std::uint32_t keysym, bool pressionada) {
  return chamar("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", sessao_aberta().c_str(), vazio(),
                                                      static_cast<gint32>(keysym), pressionada ? 1u : 0u));
}

}  // namespace tarvonic::portal
