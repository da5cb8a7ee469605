#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/util/texto.hpp"

namespace tarvonic {
namespace {

TEST(Texto, CaseMappingCoversAccentedLettersAndFoldsInvalidTextInAsciiOnly) {
  struct Caso {
    std::string entrada, minusculas, maiusculas;
  };
  const Caso casos[] = {
      {"Área de Transferência", "área de transferência", "ÁREA DE TRANSFERÊNCIA"},
      {"ÇÃO straße", "ção straße", "ÇÃO STRASSE"},
      {"Ab\xff\xc3", "ab\xff\xc3", "AB\xff\xc3"},  // not UTF-8: its bytes above 0x7F stay as they are
      {"", "", ""},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(minusculas(c.entrada), c.minusculas) << c.entrada;
    EXPECT_EQ(maiusculas(c.entrada), c.maiusculas) << c.entrada;
  }
}

TEST(Texto, DividirKeepsEveryPieceBetweenSeparatorsEmptyOnesIncluded) {
  using V = std::vector<std::string_view>;
  struct Caso {
    std::string_view texto, separador;
    V pecas;
  };
  const Caso casos[] = {
      {"a,,b,", ",", V{"a", "", "b", ""}},
      {"", ",", V{""}},
      {"sem separador", ",", V{"sem separador"}},
      {"HTTP/1.1 200\r\nA: 1\r\n\r", "\r\n", V{"HTTP/1.1 200", "A: 1", "\r"}},
      {"\r\n", "\r\n", V{"", ""}},
  };
  for (const auto& c : casos) EXPECT_EQ(dividir(c.texto, c.separador), c.pecas) << c.texto;
  EXPECT_EQ(dividir("/usr/bin::/bin", ':'), (V{"/usr/bin", "", "/bin"}));
}

}  // namespace
}  // namespace tarvonic
