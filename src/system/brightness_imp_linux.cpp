// The Linux side of brightness: the kernel's backlight devices under /sys/class/backlight.
//
// Each device has `max_brightness` (its own scale), `brightness` (the level asked for, writable)
// and usually `actual_brightness` (the level the hardware reports). The main display's device is
// the first by kind, firmware before platform before raw (the kernel's own preference order),
// then by name. logind sets it for the user of the session; without logind, it is the first of
// those whose level this process can write.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "src/core/diario.hpp"
#include "src/system/brightness.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

#include <gio/gio.h>

namespace tarvonic::brightness::imp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSemAjuste =
    "este computador não deixa ajustar o brilho por software (só telas com luz de fundo ajustável, como a de "
    "notebooks)";

// Attribute files hold a number or a word; anything longer is not one of them.
constexpr std::size_t kLimite = 256;

std::optional<std::string> ler_atributo(const fs::path& caminho) {
  auto dados = ler_ate(caminho, kLimite);
  if (!dados) return std::nullopt;
  return std::string(aparar(*dados));
}

std::optional<std::uint64_t> ler_numero(const fs::path& caminho) {
  const auto texto = ler_atributo(caminho);
  if (!texto || texto->empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [fim, ec] = std::from_chars(texto->data(), texto->data() + texto->size(), v);
  if (ec != std::errc() || fim != texto->data() + texto->size()) return std::nullopt;
  return v;
}

struct Dispositivo {
  fs::path pasta;
  int ordem = 0;
  std::uint64_t maximo = 0;
};

int ordem_do_tipo(const std::optional<std::string>& tipo) {
  if (tipo == "firmware") return 0;
  if (tipo == "platform") return 1;
  if (tipo == "raw") return 2;
  return 3;
}

// The main display's backlight, or nothing when no device can be read (and, with `gravavel`, written).
std::optional<Dispositivo> escolher(const fs::path& raiz, bool gravavel) {
  std::vector<Dispositivo> achados;
  std::error_code ec;
  for (fs::directory_iterator it(raiz / "sys/class/backlight", ec), fim; !ec && it != fim; it.increment(ec)) {
    Dispositivo d{it->path(), ordem_do_tipo(ler_atributo(it->path() / "type")), 0};
    const auto maximo = ler_numero(d.pasta / "max_brightness");
    if (!maximo || *maximo == 0) continue;
    d.maximo = *maximo;
    if (gravavel && ::access((d.pasta / "brightness").c_str(), W_OK) != 0) continue;
    achados.push_back(std::move(d));
  }
  if (achados.empty()) return std::nullopt;
  return *std::min_element(achados.begin(), achados.end(), [](const Dispositivo& a, const Dispositivo& b) {
    return a.ordem != b.ordem ? a.ordem < b.ordem : a.pasta.filename() < b.pasta.filename();
  });
}

bool gravar(const fs::path& caminho, const std::string& texto) {
  const int fd = ::open(caminho.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    diario("brilho: não consegui abrir " + entre_aspas(caminho.string()) + ": " + std::strerror(errno));
    return false;
  }
  std::size_t feito = 0;
  while (feito < texto.size()) {
    const ssize_t n = ::write(fd, texto.data() + feito, texto.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      diario("brilho: não consegui gravar " + entre_aspas(caminho.string()) + ": " +
             (n < 0 ? std::strerror(errno) : "nada foi gravado"));
      ::close(fd);
      return false;
    }
    feito += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    diario("brilho: não consegui gravar " + entre_aspas(caminho.string()) + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// The device's value for a level 0..100.
std::uint64_t valor_bruto(const Dispositivo& d, std::uint8_t nivel) {
  const std::uint8_t pct = std::min<std::uint8_t>(nivel, 100);
  auto bruto = static_cast<std::uint64_t>(
      std::llround(static_cast<long double>(pct) / 100.0L * static_cast<long double>(d.maximo)));
  // On a coarse scale (some panels have 7 or 15 steps) a low level rounds to 0, which switches
  // the backlight off: only an explicit 0 may do that.
  if (pct > 0 && bruto == 0) bruto = 1;
  return std::min(bruto, d.maximo);
}

}  // namespace

rt::Result<std::uint8_t> ler_em(const fs::path& raiz) {
  const auto d = escolher(raiz, false);
  if (!d) return rt::fail(kSemAjuste);
  auto valor = ler_numero(d->pasta / "actual_brightness");
  if (!valor) valor = ler_numero(d->pasta / "brightness");
  if (!valor) return rt::fail(kSemAjuste);
  const double fracao = std::clamp(static_cast<double>(*valor) / static_cast<double>(d->maximo), 0.0, 1.0);
  return static_cast<std::uint8_t>(std::lround(fracao * 100.0));
}

rt::Result<void> definir_em(const fs::path& raiz, std::uint8_t nivel, const Definidor& sessao) {
  if (sessao) {
    // logind writes the device for the session's user, whose own write the kernel refuses.
    if (const auto d = escolher(raiz, false); d && d->maximo <= UINT32_MAX) {
      auto r = sessao(d->pasta.filename().string(), static_cast<std::uint32_t>(valor_bruto(*d, nivel)));
      if (r) return {};
      diario("brilho: o logind não ajustou " + entre_aspas(d->pasta.filename().string()) + ": " + r.error());
    }
  }
  const auto d = escolher(raiz, true);
  if (!d) return rt::fail(kSemAjuste);
  if (!gravar(d->pasta / "brightness", std::to_string(valor_bruto(*d, nivel)) + "\n")) return rt::fail(kSemAjuste);
  return {};
}

rt::Result<void> pelo_logind(const std::string& dispositivo, std::uint32_t valor) {
  GError* erro = nullptr;
  // A connection of its own for each call: the shared one would keep the first bus address for
  // the life of the process, and the call is rare.
  gchar* endereco = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &erro);
  GDBusConnection* bus = nullptr;
  if (endereco != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        endereco,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &erro);
    g_free(endereco);
  }
  GVariant* resposta = nullptr;
  if (bus != nullptr) {
    // "auto": the caller's session, or the user's graphical session when the caller runs outside
    // one (a program started by the user's service manager).
    resposta = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                           "org.freedesktop.login1.Session", "SetBrightness",
                                           g_variant_new("(ssu)", "backlight", dispositivo.c_str(), valor),
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erro);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (resposta != nullptr) {
    g_variant_unref(resposta);
    return {};
  }
  std::string texto = erro != nullptr && erro->message != nullptr ? erro->message : "sem resposta";
  if (erro != nullptr) g_error_free(erro);
  return rt::fail(utf8_com_substituicao(texto));
}

rt::Result<std::uint8_t> ler() { return ler_em("/"); }

rt::Result<void> definir(std::uint8_t nivel) { return definir_em("/", nivel, pelo_logind); }

}  // namespace tarvonic::brightness::imp
