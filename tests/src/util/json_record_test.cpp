// One record table, two walkers: the typed reading of a checked value and the reading straight
// from text agree on what a text holds and on the refusal, the text walker adding its place.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/util/json.hpp"
#include "src/util/json_reader.hpp"

namespace tarvonic {
namespace {

enum class Cor : std::uint8_t { azul, verde };

struct Amostra {
  std::uint64_t id = 0;
  Cor cor = Cor::azul;
  std::uint64_t peso = 7;
};

}  // namespace

namespace json::rd {

template <>
struct EnumNames<Cor> {
  static constexpr std::array<std::string_view, 2> names = {"azul", "verde"};
};

TARVONIC_JSON_RECORD(Amostra, "struct Amostra",
                     field<&R::id>("id", req),
                     field<&R::cor>("cor", req),
                     field<&R::peso>("peso", def));

}  // namespace json::rd

namespace {

TEST(JsonRecord, CheckedValueAndTextReadTheSameTable) {
  struct Case {
    std::string text;
    std::string refusal;       // from a checked value; empty: read
    std::string text_refusal;  // straight from text
    Amostra read = {};
  } cases[] = {
      {"{\"cor\":\"verde\",\"x\":[1],\"id\":3}", "", "", {3, Cor::verde, 7}},
      {"{\"id\":3,\"cor\":{\"verde\":null},\"peso\":0}", "", "", {3, Cor::verde, 0}},
      {"[3,\"verde\"]", "", "", {3, Cor::verde, 7}},
      {"[3,\"azul\",9]", "", "", {3, Cor::azul, 9}},
      {"{\"id\":3}", "missing field `cor`", "missing field `cor` at line 1 column 8"},
      {"{\"id\":3,\"id\":3,\"cor\":\"azul\"}", "duplicate field `id`", "duplicate field `id` at line 1 column 12"},
      {"[3]", "invalid length 1, expected struct Amostra with 3 elements",
       "invalid length 1, expected struct Amostra with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Amostra with 3 elements",
       "invalid length 0, expected struct Amostra with 3 elements at line 1 column 2"},
      {"{\"id\":3,\"cor\":\"roxo\"}", "unknown variant `roxo`, expected one of `azul`, `verde`",
       "unknown variant `roxo`, expected one of `azul`, `verde` at line 1 column 20"},
      {"{\"id\":-3,\"cor\":\"azul\"}", "invalid value: integer `-3`, expected u64",
       "invalid value: integer `-3`, expected u64 at line 1 column 8"},
      {"\"x\"", "invalid type: string \"x\", expected struct Amostra",
       "invalid type: string \"x\", expected struct Amostra at line 1 column 3"},
      // The array form read from text takes nothing after the fields.
      {"[3,\"azul\",9,1]", "invalid length 4, expected 3 elements in sequence",
       "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(json::parse(c.text).ok());
    Amostra typed;
    json::rd::Ctx ctx;
    bool typed_ok = json::rd::Conv<Amostra>::read({c.text.data(), c.text.data() + c.text.size()}, typed, ctx);
    Amostra from_text;
    json::rd::Cursor cur(c.text);
    bool text_ok = json::rd::read_record(cur, from_text) && cur.ws() < 0;
    if (c.refusal.empty()) {
      ASSERT_TRUE(typed_ok) << ctx.err;
      ASSERT_TRUE(text_ok) << cur.message();
      for (const Amostra& a : {typed, from_text}) {
        EXPECT_EQ(a.id, c.read.id);
        EXPECT_EQ(a.cor, c.read.cor);
        EXPECT_EQ(a.peso, c.read.peso);
      }
    } else {
      EXPECT_FALSE(typed_ok);
      EXPECT_EQ(ctx.err, c.refusal);
      ASSERT_FALSE(text_ok);
      EXPECT_EQ(cur.message(), c.text_refusal);
    }
  }
}

}  // namespace
}  // namespace tarvonic
