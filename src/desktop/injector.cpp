#include "src/desktop/injector.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "src/util/utf8.hpp"

namespace tarvonic::injector {

namespace {

// One dodge step that was asked of the bar; shared with the bar's `feito`, which may come late.
struct Pedido {
  std::mutex mutex;
  std::condition_variable cv;
  bool feito = false;
};

struct Barra {
  std::mutex mutex;
  Desvio desvio;
  std::shared_ptr<Pedido> pendente;  // the last step asked for, until it has run
};

Barra& barra() {
  static Barra b;
  return b;
}

}  // namespace

void definir_desvio(Desvio d) {
  Barra& b = barra();
  std::lock_guard lock(b.mutex);
  b.desvio = std::move(d);
  b.pendente.reset();
}

void desviar(std::chrono::milliseconds limite) {
  Barra& b = barra();
  Desvio desvio;
  auto pedido = std::make_shared<Pedido>();
  {
    std::lock_guard lock(b.mutex);
    if (!b.desvio) return;
    if (b.pendente) {
      std::lock_guard l(b.pendente->mutex);
      // The main thread has not run the previous step yet: asking again would only pile up
      // steps there and make every click wait out the bound.
      if (!b.pendente->feito) return;
    }
    b.pendente = pedido;
    desvio = b.desvio;
  }
  desvio([pedido] {
    std::lock_guard l(pedido->mutex);
    pedido->feito = true;
    pedido->cv.notify_all();
  });
  std::unique_lock l(pedido->mutex);
  pedido->cv.wait_for(l, limite, [&] { return pedido->feito; });
}

std::int32_t coordenada(double fracao, std::int32_t extensao) {
  if (extensao <= 0) return 0;
  if (!(fracao >= 0)) fracao = 0;  // NaN too
  fracao = std::min(fracao, 1.0);
  const double v = std::round(fracao * extensao);
  const double teto = static_cast<double>(extensao) - 1;
  return static_cast<std::int32_t>(std::min(v, teto));
}

int cliques_preliminares(std::uint8_t clicks) {
  const int k = std::min<int>(clicks, 3);
  return clicks >= 2 ? k - 1 : 0;
}

std::vector<char32_t> caracteres(std::string_view texto) {
  std::vector<char32_t> cs;
  cs.reserve(texto.size());
  const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t ruim = 0;
    const std::size_t n = utf8::sequence_length(p + i, texto.size() - i, ruim);
    if (n == 0) {
      cs.push_back(U'\uFFFD');
      i += ruim;
      continue;
    }
    char32_t c = n == 1 ? p[i] : n == 2 ? p[i] & 0x1F : n == 3 ? p[i] & 0x0F : p[i] & 0x07;
    for (std::size_t j = 1; j < n; ++j) c = (c << 6) | (p[i + j] & 0x3F);
    cs.push_back(c);
    i += n;
  }
  return cs;
}

rt::Result<TeclaDeAtalho> tecla_de_atalho(std::string_view texto) {
  const auto cs = caracteres(texto);
  if (cs.size() == 1 && utf8::is_valid(texto)) return TeclaDeAtalho(cs[0]);
  if (auto k = input::special_key_from_name(texto)) return TeclaDeAtalho(*k);
  return rt::fail("tecla de atalho desconhecida: " + std::string(texto));
}

rt::Result<void> checar_texto(std::size_t caracteres) {
  if (caracteres <= kMaxCaracteres) return {};
  return rt::fail("texto longo demais para digitar: " + std::to_string(caracteres) +
                  " caracteres (o máximo é " + std::to_string(kMaxCaracteres) + " por mensagem)");
}

rt::Result<void> checar_rolagem(std::int32_t dy) {
  const std::uint32_t cliques = dy < 0 ? 0u - static_cast<std::uint32_t>(dy) : static_cast<std::uint32_t>(dy);
  if (cliques <= kMaxCliquesDeRolagem) return {};
  return rt::fail("rolagem grande demais: " + std::to_string(dy) + " linhas (o máximo é " +
                  std::to_string(kMaxCliquesDeRolagem) + " por mensagem)");
}

std::uint32_t keysym_de(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return 0xff0d;  // Return
    case U'\t':
      return 0xff09;  // Tab
    case U'\b':
      return 0xff08;  // BackSpace
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;  // Latin-1 keysyms are the code points
  return 0x01000000 | c;
}

std::unique_ptr<InputInjector> imp::controller() { return controller(TemposDoInjetor{}); }

}  // namespace tarvonic::injector
