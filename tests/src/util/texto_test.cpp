#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tarvonic
