// Console lines: whatever a backend or phone text holds, one call prints one harmless line.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "src/util/console.hpp"

namespace tarvonic {
namespace {

// What `linha` writes to a file for `texto`.
std::string printed(std::string_view texto) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), &std::fclose);
  if (!f) return "<no temporary file>";
  linha(f.get(), texto);
  std::rewind(f.get());
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.append(buf, n);
  return out;
}

TEST(Console, ControlCharactersAndInvalidBytesAreEscaped) {
  struct Case {
    std::string texto;
    std::string linha;
  } cases[] = {
      {"Erro do backend: \x1b[2J\x1b]0;titulo\x07", "Erro do backend: \\x1b[2J\\x1b]0;titulo\\x07\n"},
      {std::string("a\0b", 3), "a\\x00b\n"},
      {"um\r\n[+0.0s] forjada", "um\\r\\n[+0.0s] forjada\n"},
      {"del\x7f tab\tfica", "del\\x7f tab\tfica\n"},
      // C1 controls (CSI U+009B, NEL U+0085) as code points; bytes that are not UTF-8 one by one.
      {"\xC2\x9B" "31m \xC2\x85", "\\u009b31m \\u0085\n"},
      {"\xff\xfe x \xC3 \xE2\x82", "\\xff\\xfe x \\xc3 \\xe2\\x82\n"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80\n"},
      // Bidirectional embeddings, overrides and isolates would show a name in another order
      // ("fotoexe.jpg" for "foto\u202egpj.exe").
      {"foto\u202Egpj.exe", "foto\\u202egpj.exe\n"},
      {"\u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069",
       "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069\n"},
      // Their neighbours are ordinary characters.
      {"\u2029\u202F\u2065\u206A\u200F", "\u2029\u202F\u2065\u206A\u200F\n"},
      // The agent's own texts pass as they are.
      {"Código de pareamento: ÇÃO — conexão ● • › \xC2\xA0\xF0\x9F\x93\xB1 \\n é texto",
       "Código de pareamento: ÇÃO — conexão ● • › \xC2\xA0\xF0\x9F\x93\xB1 \\n é texto\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.texto), c.linha) << c.texto;
}

// A backend's text can be megabytes long; its line loses its middle, never inside a character or an
// escape, says how much was left out, and keeps its end, where a reason stands.
TEST(Console, LongTextsAreCutInTheMiddle) {
  const std::size_t L = LIMITE_DA_LINHA;
  const auto vezes = [](std::string_view unidade, std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += unidade;
    return t;
  };
  struct Case {
    const char* nome;
    std::string unidade;  // the text is this, repeated
    std::size_t vezes;
    std::string escrita;  // how one unit is printed
  };
  const Case cases[] = {
      {"cabe exato", "a", L, "a"},
      {"um byte a mais", "a", L + 1, "a"},
      {"oito megabytes", "a", 8 << 20, "a"},
      {"letras de dois bytes", "é", 5000, "é"},
      {"escapes", "\x01", 3000, "\\x01"},
      {"controles bidi", "\u202E", 3000, "\\u202e"},
      {"bytes inválidos", "\xff", 3000, "\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nome);
    const std::string texto = vezes(c.unidade, c.vezes);
    const std::string p = printed(texto);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.find('\n'), p.size() - 1);
    const std::string corpo = p.substr(0, p.size() - 1);
    EXPECT_LE(corpo.size(), L);
    if (c.vezes * c.escrita.size() <= L) {
      EXPECT_EQ(corpo, vezes(c.escrita, c.vezes));
      continue;
    }
    const auto marca = corpo.find("… (mais ");
    ASSERT_NE(marca, std::string::npos) << corpo.substr(0, 200);
    const auto volta = corpo.find(" bytes) …", marca);
    ASSERT_NE(volta, std::string::npos) << corpo.substr(marca, 100);
    const std::string cauda = corpo.substr(volta + std::string_view(" bytes) …").size());
    ASSERT_EQ(marca % c.escrita.size(), 0u);
    ASSERT_EQ(cauda.size() % c.escrita.size(), 0u);
    const std::size_t inicio = marca / c.escrita.size(), fim = cauda.size() / c.escrita.size();
    EXPECT_GT(marca, L / 2);
    EXPECT_GT(cauda.size(), L / 8);
    EXPECT_LE(cauda.size(), L / 4);
    EXPECT_EQ(corpo.substr(0, marca), vezes(c.escrita, inicio));
    EXPECT_EQ(cauda, vezes(c.escrita, fim));
    EXPECT_EQ(corpo.substr(marca, volta - marca),
              "… (mais " + std::to_string((c.vezes - inicio - fim) * c.unidade.size()));
  }
  // What ends a line, as the reason after a quoted text, shows however long the text.
  const std::string p = printed("Mensagem recusada: " + std::string(8 << 20, '{') + " (limite de aninhamento)");
  EXPECT_EQ(p.rfind("Mensagem recusada: {{{", 0), 0u);
  EXPECT_EQ(p.substr(p.size() - 27), "{{ (limite de aninhamento)\n");
}

}  // namespace
}  // namespace tarvonic
