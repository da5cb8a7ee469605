// The menu's workers with fakes for every step that leaves the process: the uninstall road, the
// update check's outcomes, the menu handler, the notice watcher; and the tray in sessions without one.
#include "src/ui/bandeja.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "laco_de_teste.hpp"
#include "src/core/config_dir.hpp"
#include "src/ui/dialogos.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/ui/laco.hpp"
#include "src/util/arquivo.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/xvfb.hpp"
#include "processo.hpp"

extern char** environ;

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using Vetor = std::vector<std::string>;

using tarvonic::teste::esperar;
using teste_ui::LacoDeTeste;

// Records every step the workers take, in order, from any thread.
class Registro {
 public:
  void anotar(std::string s) {
    std::lock_guard lock(m_);
    passos_.push_back(std::move(s));
  }
  Vetor passos() const {
    std::lock_guard lock(m_);
    return passos_;
  }
  bool tem(std::size_t n) const { return passos().size() >= n; }

 private:
  mutable std::mutex m_;
  Vetor passos_;
};

struct Falsos {
  Registro r;
  bool confirmar = false;
  rt::Result<bandeja::Consulta> consulta = bandeja::Consulta{bandeja::Consulta::EmDia{}};
  std::string falha_ao_aplicar = "já há uma atualização em andamento";

  bandeja::Acoes acoes() {
    return bandeja::Acoes{
        .mostrar = [this] { r.anotar("mostrar"); },
        .avisar = [this] { r.anotar("avisar"); },
        .pergunta =
            [this](const std::string& m, const std::string& c, const std::string& p) {
              r.anotar("pergunta: " + m + " | " + c + " | " + p);
              return confirmar;
            },
        .caixa = [this](const std::string& m) { r.anotar("caixa: " + m); },
        .desinstalar_tudo = [this] { r.anotar("desinstalar_tudo"); },
        .sair = [this](int s) { r.anotar("sair " + std::to_string(s)); },
        .consultar =
            [this](const std::string& servidor) {
              r.anotar("consultar " + servidor);
              return consulta;
            },
        .aplicar_e_sair = [this](const gui::Compartilhado&) -> rt::Result<void> {
          r.anotar("aplicar");
          return rt::fail(falha_ao_aplicar);
        },
    };
  }
};

gui::Compartilhado estado_novo() {
  gui::Estado e;
  e.servidor = "wss://exemplo.test/ws/agent";
  e.pasta_do_programa = "/home/u/Tarvonic";
  return gui::compartilhar(std::move(e));
}

TEST(Desinstalar, EsperaODesvinculoERemoveAntesDeSair) {
  Falsos f;
  auto estado = estado_novo();
  // The backend connection's part: answer the request with the acknowledgement.
  std::jthread backend([estado](std::stop_token parar) {
    while (!parar.stop_requested()) {
      if (estado->com([](gui::Estado& e) { return e.desinstalar_pedido ? (e.desvinculado = true) : false; }))
        return;
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto inicio = Relogio::now();
  bandeja::desinstalar(estado, f.acoes(), {.espera_do_desvinculo = 60s, .olhar_desvinculo = 20ms});
  EXPECT_LT(Relogio::now() - inicio, 30s);  // it went on at the acknowledgement, not at the deadline
  EXPECT_EQ(f.r.passos(), (Vetor{"desinstalar_tudo", "sair 0"}));
  const auto e = estado->copia();
  EXPECT_TRUE(e.desinstalar_pedido);
  EXPECT_TRUE(e.desvinculado);
}

TEST(Desinstalar, SemRespostaDoBackendDesinstalaNoPrazo) {
  Falsos f;
  auto estado = estado_novo();
  const auto inicio = Relogio::now();
  bandeja::desinstalar(estado, f.acoes(), {.espera_do_desvinculo = 300ms, .olhar_desvinculo = 20ms});
  EXPECT_GE(Relogio::now() - inicio, 300ms);
  EXPECT_EQ(f.r.passos(), (Vetor{"desinstalar_tudo", "sair 0"}));
  EXPECT_TRUE(estado->copia().desinstalar_pedido);
  EXPECT_FALSE(estado->copia().desvinculado);
}

TEST(ProcurarAtualizacao, CadaDesfechoComSeuDialogoEEstado) {
  using A = gui::Atualizacao;
  using C = bandeja::Consulta;
  const std::string servidor = "consultar wss://exemplo.test/ws/agent";
  const std::string pergunta = "pergunta: " + dialogos::pergunta_de_atualizar() + " | Atualizar | Atualizar";
  struct Caso {
    const char* nome;
    rt::Result<C> consulta;
    bool confirmar;
    A antes, depois;
    Vetor passos;
  };
  const Caso casos[] = {
      {"erro",
       rt::fail("sem rede"),
       false,
       A{A::Falhou{"x"}},
       A{A::Falhou{"x"}},
       {servidor, "caixa: Não consegui verificar agora.\n\nsem rede"}},
      {"em dia",
       C{C::EmDia{}},
       false,
       A{A::Disponivel{}},
       A{A::Nenhuma{}},
       {servidor, "caixa: " + dialogos::em_dia()}},
      {"em dia após falha",
       C{C::EmDia{}},
       false,
       A{A::Falhou{"x"}},
       A{A::Nenhuma{}},
       {servidor, "caixa: " + dialogos::em_dia()}},
      {"em dia aplicando",
       C{C::EmDia{}},
       false,
       A{A::Aplicando{}},
       A{A::Aplicando{}},
       {servidor, "caixa: " + dialogos::em_dia()}},
      {"nova recusada", C{C::Nova{}}, false, A{A::Nenhuma{}}, A{A::Disponivel{}}, {servidor, pergunta}},
      {"nova aceita, falha",
       C{C::Nova{}},
       true,
       A{A::Falhou{"x"}},
       A{A::Disponivel{}},
       {servidor, pergunta, "aplicar",
        "caixa: Não deu para atualizar.\n\njá há uma atualização em andamento"}},
      {"nova aplicando",
       C{C::Nova{}},
       true,
       A{A::Aplicando{}},
       A{A::Aplicando{}},
       {servidor, pergunta, "aplicar",
        "caixa: Não deu para atualizar.\n\njá há uma atualização em andamento"}},
      {"desligada",
       C{C::Desligada{"cópia fora da pasta"}},
       false,
       A{A::Nenhuma{}},
       A{A::Nenhuma{}},
       {servidor, "caixa: Este Tarvonic não se atualiza sozinho: cópia fora da pasta."}},
  };
  for (const auto& c : casos) {
    Falsos f;
    f.consulta = c.consulta;
    f.confirmar = c.confirmar;
    auto estado = estado_novo();
    estado->com([&](gui::Estado& e) { e.estado_atualizacao = c.antes; });
    bandeja::verificar_atualizacao(estado, f.acoes());
    EXPECT_EQ(f.r.passos(), c.passos) << c.nome;
    EXPECT_EQ(estado->copia().estado_atualizacao, c.depois) << c.nome;
  }
}

TEST(ProcurarAtualizacao, OSubstitutoDizQueNaoHaAtualizacaoAqui) {
  auto r = bandeja::acoes().consultar("wss://exemplo.test/ws/agent");
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<bandeja::Consulta::Desligada>(r.value().valor));
  EXPECT_FALSE(std::get<bandeja::Consulta::Desligada>(r.value().valor).motivo.empty());
}

TEST(Menu, CadaEntradaFazOSeu) {
  ASSERT_EQ(std::size(bandeja::ITENS_DO_MENU), 4u);
  EXPECT_EQ(bandeja::texto(bandeja::ItemDoMenu::abrir), "Abrir o Tarvonic");
  EXPECT_EQ(bandeja::texto(bandeja::ItemDoMenu::procurar), "Procurar atualização");
  EXPECT_EQ(bandeja::texto(bandeja::ItemDoMenu::desinstalar), "Desinstalar o Tarvonic");
  EXPECT_EQ(bandeja::texto(bandeja::ItemDoMenu::sair), "Sair");

  LacoDeTeste laco;
  const std::string pergunta =
      "pergunta: " + dialogos::pergunta_de_desinstalar("/home/u/Tarvonic") + " | Desinstalar | Agora não";
  // The question names the folder the user deletes afterwards.
  ASSERT_TRUE(pergunta.ends_with("\n\nDepois, apague a pasta /home/u/Tarvonic. | Desinstalar | Agora não"))
      << pergunta;
  {
    Falsos f;
    bandeja::escolher(bandeja::ItemDoMenu::abrir, estado_novo(), f.acoes());
    ASSERT_TRUE(esperar([&] { return f.r.tem(1); }));
    EXPECT_EQ(f.r.passos(), Vetor{"mostrar"});
  }
  {
    Falsos f;
    bandeja::escolher(bandeja::ItemDoMenu::sair, estado_novo(), f.acoes());
    EXPECT_EQ(f.r.passos(), Vetor{"sair 0"});
  }
  {
    Falsos f;
    f.consulta = bandeja::Consulta{bandeja::Consulta::EmDia{}};
    bandeja::escolher(bandeja::ItemDoMenu::procurar, estado_novo(), f.acoes());
    ASSERT_TRUE(esperar([&] { return f.r.tem(2); }));
    EXPECT_EQ(f.r.passos(), (Vetor{"consultar wss://exemplo.test/ws/agent", "caixa: " + dialogos::em_dia()}));
  }
  {
    // "Agora não": nothing is asked of the backend, nothing removed.
    Falsos f;
    auto estado = estado_novo();
    bandeja::escolher(bandeja::ItemDoMenu::desinstalar, estado, f.acoes());
    ASSERT_TRUE(esperar([&] { return f.r.tem(1); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.r.passos(), Vetor{pergunta});
    EXPECT_FALSE(estado->copia().desinstalar_pedido);
  }
  {
    Falsos f;
    f.confirmar = true;
    auto estado = estado_novo();
    estado->com([](gui::Estado& e) { e.desvinculado = true; });  // acknowledged at once
    bandeja::escolher(bandeja::ItemDoMenu::desinstalar, estado, f.acoes());
    ASSERT_TRUE(esperar([&] { return f.r.tem(3); }));
    EXPECT_EQ(f.r.passos(), (Vetor{pergunta, "desinstalar_tudo", "sair 0"}));
    EXPECT_TRUE(estado->copia().desinstalar_pedido);
  }
}

TEST(Menu, OPassoDeMostrarAchaAJanelaRegistradaDepois) {
  LacoDeTeste laco;
  std::atomic<int> vezes{0};
  bandeja::ao_mostrar([&] { ++vezes; });
  bandeja::mostrar_janela();
  EXPECT_TRUE(esperar([&] { return vezes == 1; }));
  bandeja::ao_mostrar({});
  bandeja::mostrar_janela();  // no window yet: nothing happens
  principal::executar([] {}, 20s);
  EXPECT_EQ(vezes, 1);
}

TEST(AvisoDeAgenda, TrazAJanelaUmaVezPorAviso) {
  LacoDeTeste laco;
  teste::PastaDeConfiguracao cfg;
  Falsos f;
  auto estado = estado_novo();
  auto avisar = [&](std::optional<std::string> id) {
    estado->com([&](gui::Estado& e) {
      e.aviso_agenda.reset();
      if (id) e.aviso_agenda = gui::AvisoDeAgenda{*id, "Backup", 600};
    });
  };
  auto vezes = [&] { return f.r.passos().size(); };
  const bandeja::TemposDaBandeja t{.olhar_aviso = 20ms};
  avisar("a");
  std::jthread vigia(
      [&, a = f.acoes()](std::stop_token parar) { bandeja::ao_surgir_aviso(estado, a, t, parar); });
  ASSERT_TRUE(esperar([&] { return vezes() == 1; }));
  std::this_thread::sleep_for(300ms);  // the same notice, looked at many times
  EXPECT_EQ(vezes(), 1u);
  avisar("b");
  ASSERT_TRUE(esperar([&] { return vezes() == 2; }));
  avisar(std::nullopt);
  std::this_thread::sleep_for(300ms);
  avisar("b");  // gone and back: forward again
  ASSERT_TRUE(esperar([&] { return vezes() == 3; }));
  vigia.request_stop();
  vigia.join();
  // A notice brings the window forward without taking the keyboard.
  EXPECT_EQ(f.r.passos(), (Vetor{"avisar", "avisar", "avisar"}));
  EXPECT_NE(ler_arquivo(cfg.dir() / "agent.log").value_or("").find("janela: pedida por automação agendada"),
            std::string::npos);
}

// A session bus without a tray: dbus-daemon on a socket of its own, stopped by its pid.
class BarramentoDeSessao {
 public:
  explicit BarramentoDeSessao(const std::filesystem::path& pasta) : socket_(pasta / "bus") {
    pid_ = teste::iniciar_calado(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_.string()});
  }
  ~BarramentoDeSessao() { testkit::stop_child(pid_); }
  bool pronto() const {
    return pid_ > 0 && esperar([&] { return std::filesystem::exists(socket_); });
  }
  std::string endereco() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

TEST(Bandeja, SemBandejaNaSessaoAnotaESegue) {
  teste::PastaTemporaria pasta;
  BarramentoDeSessao bus(pasta.caminho());
  ASSERT_TRUE(bus.pronto()) << "dbus-daemon não subiu (apt-get install dbus)";
  struct Caso {
    const char* nome;
    std::optional<std::string> endereco;
    std::string motivo;
  };
  const Caso casos[] = {
      {"sem barramento", std::nullopt, "não há barramento de sessão"},
      {"barramento sem vigia", bus.endereco(), "ninguém exibe ícones de status"},
      {"barramento que não atende", "unix:path=" + (pasta / "nada").string(),
       "o barramento de sessão não respondeu"},
  };
  bool primeiro = true;
  for (const auto& c : casos) {
    teste::PastaDeConfiguracao cfg;
    teste::Variavel endereco("DBUS_SESSION_BUS_ADDRESS", c.endereco);
    teste::Variavel runtime("XDG_RUNTIME_DIR", cfg.pasta.caminho().string());  // no bus socket there
    bandeja::imp::iniciar_item(estado_novo());
    std::string diario;
    EXPECT_TRUE(esperar([&] {
      diario = ler_arquivo(cfg.dir() / "agent.log").value_or("");
      return diario.find("bandeja: sem bandeja nesta sessão") != std::string::npos;
    })) << c.nome;
    EXPECT_NE(diario.find(c.motivo), std::string::npos) << c.nome << ": " << diario;
    EXPECT_FALSE(bandeja::imp::ativa());
    // The start-up line comes once per process: after the first answer.
    if (primeiro) {
      EXPECT_TRUE(esperar([&] {
        return ler_arquivo(cfg.dir() / "agent.log").value_or("").find("interface iniciada (bandeja: NÃO)") !=
               std::string::npos;
      })) << diario;
    }
    primeiro = false;
  }
}

TEST(Bandeja, OEnderecoDaSessao) {
  teste::PastaTemporaria pasta;
  {
    teste::Variavel a("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"),
        r("XDG_RUNTIME_DIR", pasta.caminho().string());
    EXPECT_EQ(bandeja::imp::endereco_da_sessao(), "unix:path=/x");
  }
  {
    teste::Variavel a("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
        r("XDG_RUNTIME_DIR", pasta.caminho().string());
    EXPECT_EQ(bandeja::imp::endereco_da_sessao(), std::nullopt);
    BarramentoDeSessao bus(pasta.caminho());
    ASSERT_TRUE(bus.pronto());
    EXPECT_EQ(bandeja::imp::endereco_da_sessao(), bus.endereco());
    auto tem = bandeja::imp::sessao_tem_bandeja();
    ASSERT_TRUE(tem) << tem.error();
    EXPECT_FALSE(tem.value());
  }
}

// The session's tray host, played on a private bus: it owns the watcher's name, takes the item's
// registration, and clicks menu entries the way a panel does (through the item's exported menu).
class HospedeiroDaBandeja {
 public:
  explicit HospedeiroDaBandeja(const std::string& endereco) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* erro = nullptr;
    c_ = g_dbus_connection_new_for_address_sync(
        endereco.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &erro);
    if (c_ == nullptr) {
      falha_ = erro->message;
      g_clear_error(&erro);
      return;
    }
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt{
        &HospedeiroDaBandeja::metodo, &HospedeiroDaBandeja::propriedade, nullptr, {}};
    g_dbus_connection_register_object(c_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this, nullptr,
                                      nullptr);
    GVariant* r = g_dbus_connection_call_sync(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erro);
    if (r == nullptr) {
      falha_ = erro->message;
      g_clear_error(&erro);
      return;
    }
    g_variant_unref(r);
  }
  ~HospedeiroDaBandeja() {
    if (c_ != nullptr) g_object_unref(c_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  const std::string& falha() const { return falha_; }

  // Runs this thread's bus work until the item registers; its bus name, or empty after the time-out.
  std::string esperar_item(std::chrono::seconds limite = 30s) {
    const auto ate = Relogio::now() + limite;
    while (item_.empty() && Relogio::now() < ate) {
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);
    }
    return item_;
  }

  // The menu's entries as (id, label or "-" for a separator), read from the item's exported menu.
  std::vector<std::pair<int, std::string>> entradas() {
    std::vector<std::pair<int, std::string>> saida;
    GVariant* menu = chamar(item_, caminho_, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (menu == nullptr) return saida;
    GVariant* v = nullptr;
    g_variant_get(menu, "(v)", &v);
    const std::string caminho_do_menu = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(menu);
    const char* nomes[] = {"label", "type", nullptr};
    GVariant* l = chamar(item_, caminho_do_menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, nomes));
    if (l == nullptr) return saida;
    guint32 revisao = 0;
    GVariant* raiz = nullptr;
    g_variant_get(l, "(u@(ia{sv}av))", &revisao, &raiz);
    GVariant* filhos = g_variant_get_child_value(raiz, 2);
    for (gsize i = 0; i < g_variant_n_children(filhos); ++i) {
      GVariant* fv = g_variant_get_child_value(filhos, i);
      GVariant* f = g_variant_get_variant(fv);
      gint32 id = 0;
      GVariant* props = g_variant_get_child_value(f, 1);
      const char* rotulo = nullptr;
      const char* tipo = nullptr;
      g_variant_lookup(props, "label", "&s", &rotulo);
      g_variant_lookup(props, "type", "&s", &tipo);
      g_variant_get_child(f, 0, "i", &id);
      saida.emplace_back(id,
                         tipo != nullptr && std::string(tipo) == "separator" ? "-" : (rotulo ? rotulo : ""));
      g_variant_unref(props);
      g_variant_unref(f);
      g_variant_unref(fv);
    }
    g_variant_unref(filhos);
    g_variant_unref(raiz);
    g_variant_unref(l);
    caminho_do_menu_ = caminho_do_menu;
    return saida;
  }

  bool clicar(int id) {
    GVariant* r = chamar(item_, caminho_do_menu_, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

 private:
  GVariant* chamar(const std::string& destino, const std::string& caminho, const char* interface,
                   const char* metodo, GVariant* args) {
    GError* erro = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c_, destino.c_str(), caminho.c_str(), interface, metodo, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &erro);
    if (r == nullptr) {
      falha_ = std::string(metodo) + ": " + erro->message;
      g_clear_error(&erro);
    }
    return r;
  }

  static void metodo(GDBusConnection*, const char* remetente, const char*, const char*, const char* nome,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer dado) {
    auto* h = static_cast<HospedeiroDaBandeja*>(dado);
    if (std::string(nome) == "RegisterStatusNotifierItem") {
      const char* servico = nullptr;
      g_variant_get(params, "(&s)", &servico);
      // An item names itself by its object path (its bus name is the caller) or by a bus name.
      if (servico != nullptr && servico[0] == '/') {
        h->caminho_ = servico;
      } else {
        h->caminho_ = "/StatusNotifierItem";
      }
      h->item_ = remetente;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* propriedade(GDBusConnection*, const char*, const char*, const char*, const char* nome,
                               GError**, gpointer) {
    const std::string n = nome;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GMainContext* ctx_ = nullptr;
  GDBusConnection* c_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::string falha_;
  std::string item_;
  std::string caminho_;
  std::string caminho_do_menu_;
};

// The toolkit and the main thread exist once per process, and GIO's bus threads do not survive a
// fork: the item lives in a fresh run of this test program (this same test, in the child's role)
// whose main thread runs the UI loop while the scenario runs on a second thread. The scenario's
// failures, or why it did not finish.
constexpr const char* PAPEL_DE_FILHO = "TARVONIC_TESTE_BANDEJA_RESULTADO";

std::string no_filho(const std::string& teste, std::chrono::seconds limite = 90s) {
  teste::PastaTemporaria pasta;
  const auto resultado = pasta / "resultado";
  teste::Variavel papel(PAPEL_DE_FILHO, resultado.string());
  teste::Variavel sem_acessibilidade("NO_AT_BRIDGE", "1");
  const std::string programa = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filtro = "--gtest_filter=" + teste;
  char* argv[] = {const_cast<char*>(programa.c_str()), filtro.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const auto diario_do_filho = pasta / "saida";
  posix_spawn_file_actions_addopen(&fa, 1, diario_do_filho.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, programa.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return "o processo filho não começou";
  int st = 0;
  if (!esperar([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limite)) {
    testkit::stop_child(pid);
    return "o processo filho não terminou a tempo: " + ler_arquivo(resultado).value_or("") +
           ler_arquivo(diario_do_filho).value_or("");
  }
  const auto saida = ler_arquivo(resultado);
  const std::string diario = "\n(saída do filho:\n" + ler_arquivo(diario_do_filho).value_or("") + ")";
  if (!saida) return "o processo filho terminou sem resultado" + diario;
  return saida->empty() ? "" : *saida + diario;
}

// In the child's role: runs the scenario beside the UI loop, writes its outcome and ends.
bool papel_de_filho(const std::function<std::string()>& cenario) {
  const char* resultado = std::getenv(PAPEL_DE_FILHO);
  if (resultado == nullptr) return false;
  std::thread([&cenario, caminho = std::string(resultado)] {
    const std::string saida = cenario();
    (void)substituir_arquivo(caminho, saida, 0600);
    std::fflush(stdout);
    ::_exit(0);
  }).detach();
  gui::imp::laco([] { return true; });
  ::_exit(3);
}

TEST(Bandeja, ComBandejaNaSessaoOMenuAbreAJanela) {
  const bool filho = papel_de_filho([]() -> std::string {
    HospedeiroDaBandeja host(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    if (!host.falha().empty()) return "hospedeiro: " + host.falha();
    std::atomic<int> mostrado{0};
    bandeja::ao_mostrar([&] { ++mostrado; });
    bandeja::imp::iniciar_item(estado_novo());
    if (host.esperar_item().empty()) return "o ícone não se registrou na bandeja";
    if (!esperar([] { return bandeja::imp::ativa(); })) return "ativa() não ficou verdadeira";
    std::vector<std::pair<int, std::string>> entradas;
    esperar([&] {
      entradas = host.entradas();
      return entradas.size() == 5;
    });
    std::string rotulos;
    for (const auto& [id, r] : entradas) rotulos += r + "|";
    if (rotulos != "Abrir o Tarvonic|Procurar atualização|-|Desinstalar o Tarvonic|Sair|") {
      return "menu: " + rotulos + " " + host.falha();
    }
    if (!host.clicar(entradas[0].first)) return "clique: " + host.falha();
    if (!esperar([&] { return mostrado == 1; })) return "\"Abrir o Tarvonic\" não mostrou a janela";
    if (!esperar([] {
          const std::string diario = ler_arquivo(config_dir() / "agent.log").value_or("");
          return diario.find("interface iniciada (bandeja: sim)") != std::string::npos;
        })) {
      return "diário sem \"interface iniciada (bandeja: sim)\"";
    }
    return "";
  });
  ASSERT_FALSE(filho);
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  teste::PastaTemporaria pasta;
  BarramentoDeSessao bus(pasta.caminho());
  ASSERT_TRUE(bus.pronto()) << "dbus-daemon não subiu (apt-get install dbus)";
  teste::Variavel endereco("DBUS_SESSION_BUS_ADDRESS", bus.endereco());
  EXPECT_EQ(no_filho("Bandeja.ComBandejaNaSessaoOMenuAbreAJanela"), "");
}

}  // namespace
}  // namespace tarvonic
