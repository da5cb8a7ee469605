// The JSON value and the whole-text reader: syntax errors with their places, numbers as the
// text wrote them, members in document order.
#include <gtest/gtest.h>

#include <string>

#include "src/util/json.hpp"
#include "src/util/json_reader.hpp"

namespace tarvonic {
namespace {

std::string nest(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonParse, RefusesWithTextAndPlace) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {nest(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonParse, ReadsValuesAsWritten) {
  EXPECT_TRUE(json::parse(nest(127)).ok());

  auto r = json::parse(" {\"a\":[1,-2,3.5,\"x\\u00e9\\ud83d\\ude00\",true,null],\"b\":{},\"a\":0} ");
  ASSERT_TRUE(r.ok()) << r.error();
  const json::Object& o = r->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[1].key, "b");
  const json::Array& a = o[0].value.as_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].as_number().as_u64(), 1u);
  EXPECT_EQ(a[1].as_number().as_i64(), -2);
  EXPECT_EQ(a[2].as_number().as_double(), 3.5);
  EXPECT_EQ(a[3].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(a[4].as_bool());
  EXPECT_TRUE(a[5].is_null());
  // The last member of a name wins, as in a map built from the text.
  EXPECT_EQ(*r->find("a"), json::Value(0));

  struct Num {
    const char* text;
    json::Number::Kind kind;
  } nums[] = {
      {"18446744073709551615", json::Number::Kind::unsigned_integer},
      {"18446744073709551616", json::Number::Kind::floating},
      {"-9223372036854775808", json::Number::Kind::signed_integer},
      {"-9223372036854775809", json::Number::Kind::floating},
      {"-0", json::Number::Kind::floating},
      {"7.0", json::Number::Kind::floating},
      {"7e0", json::Number::Kind::floating},
  };
  for (const auto& n : nums) {
    auto v = json::parse(n.text);
    ASSERT_TRUE(v.ok()) << n.text;
    EXPECT_EQ(v->as_number().kind(), n.kind) << n.text;
  }
  EXPECT_EQ(json::parse("1e-400")->as_number().f64(), 0.0);
}

TEST(JsonValue, HoldsNoNumberThatIsNotFinite) {
  EXPECT_TRUE(json::Value(1.0 / 0.0).is_null());
  EXPECT_TRUE(json::Value(std::nanf("")).is_null());
  EXPECT_EQ(json::Value(0.1f).as_number().f64(), static_cast<double>(0.1f));
  EXPECT_EQ(json::Value(-3).as_number().kind(), json::Number::Kind::signed_integer);
  EXPECT_EQ(json::Value(3), json::Value(std::uint64_t{3}));
  json::Value o = json::Value::object();
  o.push_back("k", json::Value::array()).push_back(json::Value("x"));
  EXPECT_EQ(o.find("k")->as_array().size(), 1u);
}

TEST(JsonFormat, ShortestNumberText) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{2.0, "2.0"},   {0.5, "0.5"},         {1e100, "1e100"},   {30.0, "30.0"},
               {1e15, "1000000000000000.0"},          {1e16, "1e16"},     {1e-7, "1e-7"},
               {0.0001, "0.0001"}, {-1.5, "-1.5"}, {1.8446744073709552e19, "1.8446744073709552e19"},
               {600.5, "600.5"}, {-0.0, "-0.0"}};
  for (const auto& c : cases) EXPECT_EQ(json::rd::format_double(c.d), c.text);
}

}  // namespace
}  // namespace tarvonic
