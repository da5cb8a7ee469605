#include "src/core/cfg.hpp"

#include <gtest/gtest.h>

#include "ambiente.hpp"

namespace tarvonic {
namespace {

using teste::Variavel;

TEST(CfgU32, Table) {
  struct Caso {
    std::optional<std::string> ambiente;
    const char* arquivo;  // line in agent.conf, or nullptr
    std::uint32_t esperado;
  };
  const Caso casos[] = {
      {std::nullopt, nullptr, 7},
      {"42", nullptr, 42},
      {"+42", nullptr, 42},
      {" 42", nullptr, 7},  // the environment is not trimmed
      {"42 ", nullptr, 7},
      {"-1", nullptr, 7},
      {"4294967295", nullptr, 4294967295u},
      {"4294967296", nullptr, 7},
      {"99999999999999999999", nullptr, 7},
      {"+", nullptr, 7},
      {"1e3", nullptr, 7},
      {"   ", "TARVONIC_N= 12 ", 12},  // blank environment: the file wins; the file is trimmed
      {std::nullopt, "TARVONIC_N=", 7},
      {"5", "TARVONIC_N=12", 5},
  };
  for (const auto& c : casos) {
    Variavel v("TARVONIC_N", c.ambiente);
    const Config cfg = Config::parse(c.arquivo ? c.arquivo : "");
    EXPECT_EQ(cfg_u32(cfg, "TARVONIC_N", 7), c.esperado) << c.ambiente.value_or("<unset>") << " / "
                                                          << (c.arquivo ? c.arquivo : "");
  }
}

TEST(CfgBool, WordsAndWarning) {
  struct Caso {
    const char* valor;
    bool padrao;
    bool esperado;
    const char* aviso;  // expected line on standard error, or "" for none
  };
  const Caso casos[] = {
      {"1", false, true, ""},
      {" Sim ", false, true, ""},
      {"YES", false, true, ""},
      {"On", false, true, ""},
      {"TRUE", false, true, ""},
      {"0", true, false, ""},
      {"NAO", true, false, ""},
      {"Não", true, false, ""},
      {"no", true, false, ""},
      {"Off", true, false, ""},
      {"false", true, false, ""},
      {"NÃO", true, true, "TARVONIC_B: não entendi \"nÃo\"; mantendo o padrão (true)\n"},
      {"Verdadeiro", false, false, "TARVONIC_B: não entendi \"verdadeiro\"; mantendo o padrão (false)\n"},
  };
  for (const auto& c : casos) {
    Variavel v("TARVONIC_B", c.valor);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_bool(Config{}, "TARVONIC_B", c.padrao), c.esperado) << c.valor;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.aviso) << c.valor;
  }
  // An empty value in the file: the warning with nothing between the quotes.
  Variavel v("TARVONIC_B", std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(cfg_bool(Config::parse("TARVONIC_B="), "TARVONIC_B", true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "TARVONIC_B: não entendi \"\"; mantendo o padrão (true)\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(cfg_bool(Config{}, "TARVONIC_B", false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tarvonic
