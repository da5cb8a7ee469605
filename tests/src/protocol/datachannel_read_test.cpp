// The "input" and "perguntas" data-channel readers (every error placed in the payload), the
// input-order gate and the lenient key-name lookup.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "src/protocol/datachannel.hpp"

namespace tarvonic {
namespace {

using datachannel::InputEnvelope;
using datachannel::Pergunta;
using datachannel::Tipo;
using input::InputAction;

const std::string tipos = "one of `primeiro_plano`, `programas_abertos`, `metricas`";
const std::string kinds =
    "one of `mouse_move`, `mouse_move_to`, `mouse_click`, `mouse_press`, `mouse_release`, `mouse_scroll`, "
    "`key_text`, `key_press`, `key_combo`, `key_replace`";

TEST(DataChannelRead, Perguntas) {
  struct Case {
    std::string payload;
    std::string error;  // empty: read as {id, tipo}
    std::uint64_t id = 0;
    Tipo tipo = Tipo::primeiro_plano;
  } cases[] = {
      {"{\"id\":7,\"tipo\":\"metricas\",\"extra\":true}", "", 7, Tipo::metricas},
      {" [7,\"programas_abertos\"]\n", "", 7, Tipo::programas_abertos},
      {"{\"tipo\":{\"primeiro_plano\":null},\"id\":18446744073709551615}", "", UINT64_MAX, Tipo::primeiro_plano},
      {"{\"id\":1,\"tipo\":\"x\"}", "unknown variant `x`, expected " + tipos + " at line 1 column 18"},
      {"{\"id\":7,\"tipo\":\"Metricas\"}", "unknown variant `Metricas`, expected " + tipos + " at line 1 column 25"},
      {"{\"tipo\":\"metricas\"}", "missing field `id` at line 1 column 19"},
      {"{\"id\":7}", "missing field `tipo` at line 1 column 8"},
      {"{\"id\":7,\"id\":7,\"tipo\":\"metricas\"}", "duplicate field `id` at line 1 column 12"},
      {"[7]", "invalid length 1, expected struct Pergunta with 2 elements at line 1 column 3"},
      {"[7,\"metricas\",1]", "trailing characters at line 1 column 15"},
      {"{\"id\":1,\"tipo\":\"metricas\"} {}", "trailing characters at line 1 column 28"},
      {"{\"id\":7,\"tipo\":{}}", "expected value at line 1 column 17"},
      {"{\"id\":7,\"tipo\":5}", "expected value at line 1 column 16"},
      {"{\"id\":7,\"tipo\":{5:null}}", "key must be a string at line 1 column 17"},
      {"{\"id\":7,\"tipo\":{\"metricas\":1}}", "invalid type: integer `1`, expected unit at line 1 column 28"},
      {"{\"id\":7,\"tipo\":{\"metricas\":null,\"x\":null}}", "expected value at line 1 column 31"},
      {"{\"id\":-1,\"tipo\":\"metricas\"}", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"{\"id\":1.5,\"tipo\":\"metricas\"}", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {"{\"id\":18446744073709551616,\"tipo\":\"metricas\"}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {"{\"id\":null,\"tipo\":\"metricas\"}", "invalid type: null, expected u64 at line 1 column 10"},
      {"{\"id\":[1],\"tipo\":\"metricas\"}", "invalid type: sequence, expected u64 at line 1 column 6"},
      {"\"x\"", "invalid type: string \"x\", expected struct Pergunta at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":1,\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"tipo\":\"metricas\"}", "", 1,
       Tipo::metricas},
      {"{\"id\":1,\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"tipo\":\"metricas\"}",
       "recursion limit exceeded at line 1 column 139"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = datachannel::parse_pergunta(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->tipo, c.tipo);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(DataChannelRead, IdForTheErrorAnswer) {
  EXPECT_EQ(datachannel::id_da_pergunta("{\"id\":7,\"tipo\":\"Metricas\"}"), 7u);
  EXPECT_EQ(datachannel::id_da_pergunta("{\"tipo\":\"metricas\"}"), std::nullopt);
  EXPECT_EQ(datachannel::id_da_pergunta("{\"id\":-1}"), std::nullopt);
  EXPECT_EQ(datachannel::id_da_pergunta("{\"id\":7"), std::nullopt);
  EXPECT_EQ(datachannel::id_da_pergunta("[7,\"metricas\"]"), std::nullopt);
}

TEST(DataChannelRead, InputEnvelopes) {
  using Check = void (*)(const InputEnvelope&);
  struct Case {
    std::string payload;
    std::string error;
    Check check = nullptr;
  } cases[] = {
      {"{\"seq\":17,\"action\":{\"kind\":\"mouse_move\",\"dx\":3,\"dy\":-1}}", "",
       [](const InputEnvelope& e) {
         EXPECT_EQ(e.seq, 17u);
         EXPECT_EQ(std::get<InputAction::MouseMove>(e.action.value).dy, -1);
       }},
      {"[17,[\"mouse_press\",\"right\"]]", "",
       [](const InputEnvelope& e) {
         const auto& p = std::get<InputAction::MousePress>(e.action.value);
         EXPECT_EQ(p.button, input::MouseButton::right);
         EXPECT_EQ(p.clicks, 1);
       }},
      {"{\"action\":{\"text\":\"\",\"kind\":\"key_text\"},\"seq\":18446744073709551615}", "",
       [](const InputEnvelope& e) { EXPECT_EQ(e.seq, UINT64_MAX); }},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_click\",\"button\":{\"left\":null}}}", "",
       [](const InputEnvelope& e) { EXPECT_EQ(std::get<InputAction::MouseClick>(e.action.value).button, input::MouseButton::left); }},
      {"{\"seq\":1,\"action\":{\"kind\":\"key_combo\",\"modifiers\":[],\"key\":\"Enter\"}}", "",
       [](const InputEnvelope& e) { EXPECT_EQ(std::get<InputAction::KeyCombo>(e.action.value).key, "Enter"); }},
      {"{\"seq\":1,\"action\":{\"kind\":\"key_replace\",\"backspaces\":4000000,\"text\":\"x\"}}", "",
       [](const InputEnvelope& e) { EXPECT_EQ(std::get<InputAction::KeyReplace>(e.action.value).backspaces, 4000000u); }},
      // From text the tag must be a name.
      {"{\"seq\":1,\"action\":{\"kind\":3,\"button\":\"left\"}}",
       "invalid type: integer `3`, expected variant identifier at line 1 column 27"},
      {"{\"seq\":1,\"action\":{\"kind\":\"Mouse_move\"}}",
       "unknown variant `Mouse_move`, expected " + kinds + " at line 1 column 38"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_move\"}}", "missing field `dx` at line 1 column 40"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_move\"},\"x\":1}", "missing field `dx` at line 1 column 39"},
      {"{\"seq\":1,\"action\":{\"dx\":1}}", "missing field `kind` at line 1 column 26"},
      {"{\"seq\":1,\"action\":{\"kind\":\"key_text\",\"kind\":\"key_text\"}}", "duplicate field `kind` at line 1 column 43"},
      {"{\"seq\":1,\"action\":\"x\"}", "invalid type: string \"x\", expected internally tagged enum InputAction at line 1 column 21"},
      {"{\"seq\":-1,\"action\":{\"kind\":\"mouse_click\",\"button\":\"left\"}}",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"{\"seq\":1.5,\"action\":{\"kind\":\"mouse_click\",\"button\":\"left\"}}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_press\",\"button\":\"left\",\"clicks\":256}}",
       "invalid value: integer `256`, expected u8 at line 1 column 70"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_press\",\"button\":\"left\",\"clicks\":2.0}}",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 70"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_press\",\"button\":\"left\",\"clicks\":-1}}",
       "invalid value: integer `-1`, expected u8 at line 1 column 69"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_move\",\"dx\":2147483648,\"dy\":0}}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 63"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_click\",\"button\":\"left\",\"button\":\"right\"}}",
       "duplicate field `button` at line 1 column 74"},
      {"{\"seq\":1,\"action\":{\"kind\":\"key_press\",\"key\":\"Enter\"}}",
       "unknown variant `Enter`, expected one of `enter`, `backspace`, `tab`, `escape`, `space`, `delete`, `up`, "
       "`down`, `left`, `right`, `home`, `end`, `page_up`, `page_down`, `f1`, `f2`, `f3`, `f4`, `f5`, `f6`, `f7`, "
       "`f8`, `f9`, `f10`, `f11`, `f12` at line 1 column 53"},
      {"{\"seq\":1,\"action\":{\"kind\":\"key_combo\",\"key\":\"s\"}}", "missing field `modifiers` at line 1 column 49"},
      {"{\"seq\":1,\"action\":[\"mouse_press\",\"right\",2,3]}",
       "invalid length 3, expected 2 elements in sequence at line 1 column 46"},
      {"{\"seq\":1,\"action\":[\"mouse_click\"]}",
       "invalid length 0, expected struct variant InputAction::MouseClick with 1 element at line 1 column 34"},
      {"{\"seq\":1,\"action\":[]}", "missing field `kind` at line 1 column 20"},
      {"[1,{\"kind\":\"key_text\",\"text\":\"a\"},3]", "trailing characters at line 1 column 35"},
      {"[1]", "invalid length 1, expected struct InputEnvelope with 2 elements at line 1 column 3"},
      {"{\"action\":{\"kind\":\"key_text\",\"text\":\"a\"}}", "missing field `seq` at line 1 column 41"},
      {"{\"seq\":1}", "missing field `action` at line 1 column 9"},
      {"5", "invalid type: integer `5`, expected struct InputEnvelope at line 1 column 1"},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_scroll\",\"dy\":1,\"deep\":" + std::string(125, '[') +
           std::string(125, ']') + "}}",
       ""},
      {"{\"seq\":1,\"action\":{\"kind\":\"mouse_scroll\",\"dy\":1,\"deep\":" + std::string(126, '[') +
           std::string(126, ']') + "}}",
       "recursion limit exceeded at line 1 column 181"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = datachannel::parse_input_envelope(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

InputEnvelope env(std::uint64_t seq, InputAction::MouseMove m) { return {seq, InputAction{m}}; }
InputEnvelope click(std::uint64_t seq) { return {seq, InputAction{InputAction::MouseClick{}}}; }

TEST(InputOrder, DropsOnlyStalePointerMoves) {
  datachannel::InputOrder gate;
  EXPECT_FALSE(gate.accept(env(0, {})));
  EXPECT_TRUE(gate.accept(click(0)));
  EXPECT_EQ(gate.last_seq, 0u);
  EXPECT_TRUE(gate.accept(env(10, {})));
  EXPECT_FALSE(gate.accept(env(10, {})));
  EXPECT_FALSE(gate.accept({9, InputAction{InputAction::MouseMoveTo{}}}));
  EXPECT_TRUE(gate.accept({9, InputAction{InputAction::KeyText{"a"}}}));
  EXPECT_EQ(gate.last_seq, 10u);
  EXPECT_TRUE(gate.accept(click(12)));
  EXPECT_EQ(gate.last_seq, 12u);
  EXPECT_FALSE(gate.accept(env(11, {})));
  gate.reset();
  EXPECT_TRUE(gate.accept(env(1, {})));
}

TEST(SpecialKeyFromName, IsLenientAboutCaseAndAliases) {
  using input::SpecialKey;
  EXPECT_EQ(input::special_key_from_name("PgDn"), SpecialKey::page_down);
  EXPECT_EQ(input::special_key_from_name("pgdn"), SpecialKey::page_down);
  EXPECT_EQ(input::special_key_from_name("F12"), SpecialKey::f12);
  EXPECT_EQ(input::special_key_from_name("Return"), SpecialKey::enter);
  EXPECT_EQ(input::special_key_from_name("ESC"), SpecialKey::escape);
  EXPECT_EQ(input::special_key_from_name("delete"), SpecialKey::delete_);
  EXPECT_EQ(input::special_key_from_name("f13"), std::nullopt);
  EXPECT_EQ(input::special_key_from_name(""), std::nullopt);
  EXPECT_EQ(input::special_key_from_name(" enter"), std::nullopt);
  EXPECT_EQ(input::special_key_from_name("enter "), std::nullopt);
  EXPECT_EQ(input::special_key_from_name("\xc3\x89nter"), std::nullopt);
}

}  // namespace
}  // namespace tarvonic
