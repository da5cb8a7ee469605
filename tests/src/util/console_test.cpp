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
      // The agent's own texts pass as they are.
      {"Código de pareamento: ÇÃO — conexão ● • › \xC2\xA0\xF0\x9F\x93\xB1 \\n é texto",
       "Código de pareamento: ÇÃO — conexão ● • › \xC2\xA0\xF0\x9F\x93\xB1 \\n é texto\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.texto), c.linha) << c.texto;
}

}  // namespace
}  // namespace tarvonic
