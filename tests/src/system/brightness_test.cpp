#include "src/system/brightness.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "tools/testkit/child.hpp"
#include "processo.hpp"

extern char** environ;

namespace tarvonic {
namespace {

namespace fs = std::filesystem;
using teste::PastaTemporaria;

constexpr const char* kSemAjuste =
    "este computador não deixa ajustar o brilho por software (só telas com luz de fundo ajustável, como a de "
    "notebooks)";

TEST(Brilho, ContaDoAjuste) {
  const struct {
    std::optional<std::uint8_t> level;
    std::optional<std::int16_t> delta;
    std::uint8_t atual;
    std::optional<std::uint8_t> definido;  // nothing: the display is not set
    bool leu;
  } casos[] = {
      {150, std::nullopt, 50, 100, false},
      {255, std::nullopt, 50, 100, false},
      {0, std::nullopt, 50, 0, false},
      {40, 10, 50, 40, false},  // a level wins; the delta is not even looked at
      {std::nullopt, -20, 10, 5, true},
      {std::nullopt, 30, 90, 100, true},
      {std::nullopt, 0, 3, 5, true},  // a dim display brought back to the floor
      {std::nullopt, -32768, 100, 5, true},
      {std::nullopt, 32767, 0, 100, true},
      {std::nullopt, -7, 47, 40, true},
  };
  for (const auto& c : casos) {
    bool leu = false;
    std::optional<std::uint8_t> definido;
    auto r = brightness::ajustar_com(
        c.level, c.delta,
        [&]() -> rt::Result<std::uint8_t> {
          leu = true;
          return c.atual;
        },
        [&](std::uint8_t n) -> rt::Result<void> {
          definido = n;
          return {};
        });
    const std::string caso = "level " + (c.level ? std::to_string(*c.level) : "-") + " delta " +
                             (c.delta ? std::to_string(*c.delta) : "-") + " atual " + std::to_string(c.atual);
    ASSERT_TRUE(r) << caso << ": " << r.error();
    EXPECT_EQ(*r, *c.definido) << caso;
    EXPECT_EQ(definido, c.definido) << caso;
    EXPECT_EQ(leu, c.leu) << caso;
  }
}

TEST(Brilho, FalhasPassamSemTocarNaTela) {
  int leituras = 0;
  int gravacoes = 0;
  auto ler_ok = [&]() -> rt::Result<std::uint8_t> {
    ++leituras;
    return std::uint8_t{50};
  };
  auto ler_falha = [&]() -> rt::Result<std::uint8_t> {
    ++leituras;
    return rt::fail("sem leitura");
  };
  auto definir_ok = [&](std::uint8_t) -> rt::Result<void> {
    ++gravacoes;
    return {};
  };
  auto definir_falha = [&](std::uint8_t) -> rt::Result<void> { return rt::fail("sem gravação"); };

  auto r = brightness::ajustar_com(std::nullopt, std::nullopt, ler_ok, definir_ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nenhum brilho pedido");
  EXPECT_EQ(leituras + gravacoes, 0);

  r = brightness::ajustar_com(std::nullopt, 10, ler_falha, definir_ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sem leitura");
  EXPECT_EQ(gravacoes, 0);

  r = brightness::ajustar_com(20, std::nullopt, ler_ok, definir_falha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sem gravação");

  // The real entry point refuses the empty request before it looks for any display.
  r = brightness::ajustar(std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nenhum brilho pedido");
}

class Backlight : public ::testing::Test {
 protected:
  // One device under <raiz>/sys/class/backlight; an absent value leaves its file out.
  fs::path dispositivo(const std::string& nome, const std::string& tipo, const std::string& maximo,
                       const std::string& nivel, std::optional<std::string> real = std::nullopt) {
    const fs::path d = raiz / "sys/class/backlight" / nome;
    fs::create_directories(d);
    std::ofstream(d / "type") << tipo << "\n";
    std::ofstream(d / "max_brightness") << maximo << "\n";
    std::ofstream(d / "brightness") << nivel << "\n";
    if (real) std::ofstream(d / "actual_brightness") << *real << "\n";
    return d;
  }
  static std::string ler(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  rt::Result<std::uint8_t> ajustar(std::optional<std::uint8_t> level, std::optional<std::int16_t> delta) {
    return brightness::ajustar_com(
        level, delta, [&] { return brightness::imp::ler_em(raiz.caminho()); },
        [&](std::uint8_t n) { return brightness::imp::definir_em(raiz.caminho(), n); });
  }

  PastaTemporaria raiz;
};

TEST_F(Backlight, LeEGravaNaEscalaDoDispositivo) {
  // The firmware interface is the main display's, whatever the names say.
  const fs::path intel = dispositivo("intel_backlight", "raw", "96000", "48000", "48000");
  const fs::path acpi = dispositivo("acpi_video0", "firmware", "15", "99", "7");

  auto nivel = brightness::imp::ler_em(raiz.caminho());
  ASSERT_TRUE(nivel) << nivel.error();
  EXPECT_EQ(*nivel, 47);  // 7/15, from the level the hardware reports, not the one asked for

  auto r = ajustar(std::nullopt, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 57);
  EXPECT_EQ(ler(acpi / "brightness"), "9\n");  // 8.55 rounded
  EXPECT_EQ(ler(intel / "brightness"), "48000\n");

  const struct {
    std::uint8_t level;
    const char* bruto;
  } casos[] = {{150, "15\n"}, {0, "0\n"}, {1, "1\n"}, {50, "8\n"}, {100, "15\n"}};
  for (const auto& c : casos) {
    r = ajustar(c.level, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ler(acpi / "brightness"), c.bruto) << int(c.level);
  }
}

TEST_F(Backlight, SemActualBrightnessLeOPedido) {
  const fs::path d = dispositivo("amdgpu_bl0", "raw", "255", "128");
  auto nivel = brightness::imp::ler_em(raiz.caminho());
  ASSERT_TRUE(nivel) << nivel.error();
  EXPECT_EQ(*nivel, 50);
  ASSERT_TRUE(ajustar(std::nullopt, -100));
  EXPECT_EQ(ler(d / "brightness"), "13\n");  // the 5 % floor: 12.75 rounded
}

TEST_F(Backlight, SemTelaAjustavel) {
  // Nothing at all, an empty class folder, devices without a usable scale, a level that cannot be
  // written: the same text, and nothing else on disk changes.
  auto r = ajustar(50, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSemAjuste);
  fs::create_directories(raiz / "sys/class/backlight");
  EXPECT_EQ(brightness::imp::ler_em(raiz.caminho()).error(), kSemAjuste);
  dispositivo("zero", "raw", "0", "0");
  dispositivo("texto", "raw", "muito", "3");
  dispositivo("negativo", "raw", "-5", "3");
  r = ajustar(std::nullopt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSemAjuste);
  EXPECT_EQ(ler(raiz / "sys/class/backlight/texto/brightness"), "3\n");

  // /dev/full refuses every write with ENOSPC, as a driver refusing the value would.
  const fs::path cheio = dispositivo("cheio", "raw", "100", "30", "30");
  fs::remove(cheio / "brightness");
  fs::create_symlink("/dev/full", cheio / "brightness");
  EXPECT_EQ(*brightness::imp::ler_em(raiz.caminho()), 30);
  r = ajustar(60, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSemAjuste);
}

TEST_F(Backlight, EscalaCurtaNaoApagaATela) {
  const fs::path d = dispositivo("acpi_video0", "firmware", "7", "4", "4");
  const struct {
    std::optional<std::uint8_t> level;
    std::optional<std::int16_t> delta;
    const char* bruto;
  } casos[] = {
      {5, std::nullopt, "1\n"},      // 0.35 would switch the backlight off
      {std::nullopt, -90, "1\n"},    // the 5 % floor of a relative step
      {0, std::nullopt, "0\n"},      // an explicit 0 is the user's choice
  };
  for (const auto& c : casos) {
    auto r = ajustar(c.level, c.delta);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ler(d / "brightness"), c.bruto);
    std::ofstream(d / "actual_brightness") << "4\n";
  }
}

// A bus of its own: dbus-daemon on a socket in `pasta`, stopped by its pid.
class Barramento {
 public:
  explicit Barramento(const fs::path& pasta) : socket_(pasta / "bus") {
    pid_ = teste::iniciar_calado(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_.string()});
  }
  ~Barramento() { testkit::stop_child(pid_); }
  bool pronto() const { return pid_ > 0 && teste::esperar([&] { return fs::exists(socket_); }); }
  std::string endereco() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// logind's session object on that bus, answering SetBrightness on a thread of its own: it notes each
// call, and refuses them all when asked to.
class LogindFalso {
 public:
  LogindFalso(std::string endereco, bool recusar) : recusar_(recusar), t_([this, endereco] { rodar(endereco); }) {
    teste::esperar([&] { return pronto_.load() || !falha().empty(); });
  }
  ~LogindFalso() {
    parar_ = true;
    t_.join();
  }
  bool pronto() const { return pronto_; }
  std::string falha() const {
    std::lock_guard l(m_);
    return falha_;
  }
  std::vector<std::string> pedidos() const {
    std::lock_guard l(m_);
    return pedidos_;
  }

 private:
  void rodar(const std::string& endereco) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* erro = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        endereco.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &erro);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Session'><method name='SetBrightness'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vt{&LogindFalso::metodo, nullptr, nullptr, {}};
    GVariant* r = nullptr;
    if (c != nullptr) {
      g_dbus_connection_register_object(c, "/org/freedesktop/login1/session/auto", info->interfaces[0], &vt, this,
                                        nullptr, nullptr);
      r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erro);
    }
    if (r == nullptr) {
      std::lock_guard l(m_);
      falha_ = erro != nullptr ? erro->message : "?";
      g_clear_error(&erro);
    } else {
      g_variant_unref(r);
      pronto_ = true;
      while (!parar_) {
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (c != nullptr) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void metodo(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer dados) {
    auto* self = static_cast<LogindFalso*>(dados);
    const gchar* subsistema = nullptr;
    const gchar* nome = nullptr;
    guint32 valor = 0;
    g_variant_get(params, "(&s&su)", &subsistema, &nome, &valor);
    {
      std::lock_guard l(self->m_);
      self->pedidos_.push_back(std::string(subsistema) + " " + nome + " " + std::to_string(valor));
    }
    if (self->recusar_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied", "recusado");
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  const bool recusar_;
  std::atomic<bool> pronto_{false}, parar_{false};
  mutable std::mutex m_;
  std::string falha_;
  std::vector<std::string> pedidos_;
  std::thread t_;
};

// A normal user may not write the backlight's level, but logind sets it for the session's user:
// it is asked first, with the device's own scale; its refusal, or no logind at all, leaves the
// file's write as before.
TEST_F(Backlight, PeloLogindDaSessaoAntesDoArquivo) {
  const fs::path acpi = dispositivo("acpi_video0", "firmware", "15", "7", "7");
  dispositivo("intel_backlight", "raw", "96000", "48000", "48000");
  PastaTemporaria pasta;
  Barramento bus(pasta.caminho());
  ASSERT_TRUE(bus.pronto()) << "dbus-daemon did not start (apt-get install dbus)";
  teste::Variavel sistema("DBUS_SYSTEM_BUS_ADDRESS", bus.endereco());
  const auto definir = [&](std::uint8_t n) {
    return brightness::imp::definir_em(raiz.caminho(), n, brightness::imp::pelo_logind);
  };
  {
    LogindFalso logind(bus.endereco(), false);
    ASSERT_TRUE(logind.pronto()) << logind.falha();
    auto r = definir(40);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(logind.pedidos(), std::vector<std::string>{"backlight acpi_video0 6"});
    EXPECT_EQ(ler(acpi / "brightness"), "7\n") << "logind set it: the file is left alone";
  }
  {
    LogindFalso logind(bus.endereco(), true);
    ASSERT_TRUE(logind.pronto()) << logind.falha();
    auto r = definir(100);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(logind.pedidos(), std::vector<std::string>{"backlight acpi_video0 15"});
    EXPECT_EQ(ler(acpi / "brightness"), "15\n");
  }
  auto r = definir(0);  // nobody owns logind's name on the bus
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ler(acpi / "brightness"), "0\n");
}

}  // namespace
}  // namespace tarvonic
