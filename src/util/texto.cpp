#include "src/util/texto.hpp"

#include "src/util/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace tarvonic {

namespace {

// Decodes one UTF-8 sequence at s[i]; nothing when it is not a valid sequence.
std::optional<char32_t> decodificar(std::string_view s, std::size_t i, std::size_t& tamanho) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    tamanho = 1;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  tamanho = n;
  return cp;
}

bool espaco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

locale_t locale_utf8() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return l;
}

}  // namespace

std::string_view aparar(std::string_view s) {
  std::size_t inicio = 0;
  while (inicio < s.size()) {
    std::size_t n = 0;
    auto cp = decodificar(s, inicio, n);
    if (!cp || !espaco(*cp)) break;
    inicio += n;
  }
  std::size_t fim = s.size();
  while (fim > inicio) {
    // Step back to the start of the last sequence.
    std::size_t k = fim - 1;
    while (k > inicio && fim - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t n = 0;
    auto cp = decodificar(s, k, n);
    if (!cp || k + n != fim || !espaco(*cp)) break;
    fim = k;
  }
  return s.substr(inicio, fim - inicio);
}

std::string minusculas_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = ascii_minuscula(c);
  return r;
}

namespace {

// Invalid UTF-8 is mapped in its ASCII letters only. Without a UTF-8 locale only the ASCII letters
// change, and ß (which needs none).
std::string mudar_caixa(std::string_view s, bool maiuscula) {
  char (*const ascii)(char) = maiuscula ? ascii_maiuscula : ascii_minuscula;
  std::string r;
  r.reserve(s.size());
  if (!utf8_valido(s)) {
    for (char c : s) r += ascii(c);
    return r;
  }
  const locale_t l = locale_utf8();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t cp = *decodificar(s, i, n);
    i += n;
    if (cp < 0x80) {
      r += ascii(static_cast<char>(cp));
    } else if (maiuscula && cp == 0xDF) {  // ß has no single upper-case letter
      r += "SS";
    } else if (l != static_cast<locale_t>(0)) {
      const auto w = static_cast<wint_t>(cp);
      utf8::append_code_point(r, static_cast<char32_t>(maiuscula ? towupper_l(w, l) : towlower_l(w, l)));
    } else {
      utf8::append_code_point(r, cp);
    }
  }
  return r;
}

}  // namespace

std::string maiusculas(std::string_view s) { return mudar_caixa(s, true); }

std::string minusculas(std::string_view s) { return mudar_caixa(s, false); }

bool utf8_valido(std::string_view s) { return utf8::is_valid(s); }

std::vector<std::string_view> dividir(std::string_view texto, std::string_view separador) {
  std::vector<std::string_view> r;
  for (;;) {
    const std::size_t fim = texto.find(separador);
    r.push_back(texto.substr(0, fim));
    if (fim == std::string_view::npos) return r;
    texto.remove_prefix(fim + separador.size());
  }
}

std::vector<std::string_view> dividir(std::string_view texto, char separador) {
  return dividir(texto, std::string_view(&separador, 1));
}

std::string utf8_com_substituicao(std::string_view s) { return utf8::make_valid(s); }

std::string entre_aspas(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          r += buf;
        } else {
          r += c;
        }
    }
  }
  r += '"';
  return r;
}

namespace {

// U+202A to U+202E and U+2066 to U+2069, which start at these three-byte sequences.
bool controle_bidi(const unsigned char* p, std::size_t n) {
  if (n != 3 || p[0] != 0xE2) return false;
  if (p[1] == 0x80) return p[2] >= 0xAA && p[2] <= 0xAE;
  if (p[1] == 0x81) return p[2] >= 0xA6 && p[2] <= 0xA9;
  return false;
}

constexpr std::string_view kCortado = "… (mais ";
// The longest ending: the text above, twenty digits and " bytes)".
constexpr std::size_t kReservaDoCorte = kCortado.size() + 20 + 7;
// A cut in the middle ends its marker with " …" as well.
constexpr std::string_view kRetomado = " …";

// Appends the escaped form of the piece (a character, or the bytes of an invalid sequence) that
// starts at `i`, and returns where the next one starts.
std::size_t escapar_pedaco(std::string_view s, std::size_t i, std::string& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // \x1b for a byte, \u0085 for a code point: an invalid byte and a control never read alike.
  const auto escape = [&r](std::string_view prefixo, unsigned valor, int digitos) {
    constexpr char kHex[] = "0123456789abcdef";
    r += prefixo;
    for (int d = digitos - 1; d >= 0; --d) r += kHex[(valor >> (4 * d)) & 0xF];
  };
  const unsigned char c = p[i];
  if (c < 0x80) {
    if (c == '\n') {
      r += "\\n";
    } else if (c == '\r') {
      r += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      escape("\\x", c, 2);
    } else {
      r += static_cast<char>(c);
    }
    return i + 1;
  }
  std::size_t ruim = 0;
  const std::size_t n = utf8::sequence_length(p + i, s.size() - i, ruim);
  if (n == 0) {
    for (std::size_t k = 0; k < ruim; ++k) escape("\\x", p[i + k], 2);
    return i + ruim;
  }
  if (c == 0xC2 && p[i + 1] < 0xA0) {
    escape("\\u", p[i + 1], 4);
  } else if (controle_bidi(p + i, n)) {
    escape("\\u", 0x2000u | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu), 4);
  } else {
    r.append(s.substr(i, n));
  }
  return i + n;
}

// The escaped start of `s`, up to where it passes `limite`; `corte_r` and `corte_s` get the last
// piece boundary (in the result and in `s`) that leaves the result at most `cabe` bytes long.
// Only the bytes that fit are looked at.
std::string escapar_inicio(std::string_view s, std::size_t limite, std::size_t cabe, std::size_t& corte_r,
                           std::size_t& corte_s) {
  std::string r;
  r.reserve(std::min(s.size(), limite));
  corte_r = 0;
  corte_s = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (r.size() <= cabe) {
      corte_r = r.size();
      corte_s = i;
    }
    if (r.size() > limite) break;
    i = escapar_pedaco(s, i, r);
  }
  return r;
}

// The escaped end of `s`, at most `cabe` bytes long and never reaching before `desde`; `inicio` gets
// where it starts in `s`. Only the last `cabe` bytes are looked at: an escape is never shorter than
// what it stands for.
std::string escapar_fim(std::string_view s, std::size_t desde, std::size_t cabe, std::size_t& inicio) {
  std::size_t i = std::max(desde, s.size() > cabe ? s.size() - cabe : 0);
  // A piece starts at a byte that is not a continuation byte, or after three of them at most.
  const auto continuacao = [&](std::size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  for (int k = 0; k < 3 && i > desde && i < s.size() && continuacao(i); ++k) ++i;
  std::string r;
  std::vector<std::pair<std::size_t, std::size_t>> pedacos;  // (offset in r, offset in s) of each piece
  while (i < s.size()) {
    pedacos.emplace_back(r.size(), i);
    i = escapar_pedaco(s, i, r);
  }
  for (const auto& [em_r, em_s] : pedacos) {
    if (r.size() - em_r <= cabe) {
      inicio = em_s;
      return r.substr(em_r);
    }
  }
  inicio = s.size();
  return {};
}

}  // namespace

std::string escapar_controles(std::string_view s) { return escapar_controles(s, std::string::npos); }

std::string escapar_controles(std::string_view s, std::size_t limite, Corte corte) {
  // Where the text is cut when it turns out too long: the last piece boundary that leaves room
  // for the ending.
  const std::size_t reserva = kReservaDoCorte + (corte == Corte::meio ? kRetomado.size() : 0);
  const std::size_t cauda = corte == Corte::meio ? limite / 4 : 0;
  const std::size_t cabe = limite > reserva + cauda ? limite - reserva - cauda : 0;
  std::size_t corte_r = 0;
  std::size_t corte_s = 0;
  std::string r = escapar_inicio(s, limite, cabe, corte_r, corte_s);
  // The loop above stops only once the result has passed the limit.
  if (r.size() <= limite) return r;
  r.resize(corte_r);
  std::size_t retomado = s.size();
  std::string fim;
  if (corte == Corte::meio) fim = escapar_fim(s, corte_s, cauda, retomado);
  r += kCortado;
  r += std::to_string(retomado - corte_s);
  r += " bytes)";
  if (corte == Corte::meio) {
    r += kRetomado;
    r += fim;
  }
  return r;
}

}  // namespace tarvonic
