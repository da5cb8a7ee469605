// The JSON writer's value forms: strings (escapes, invalid UTF-8), numbers, Base64.
#include "src/util/base64.hpp"
#include "src/util/json_writer.hpp"
#include "src/util/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace tarvonic {
namespace {

std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

std::string f32_text(float v) {
  std::string out;
  json::Writer(out).f32(v);
  return out;
}

std::string f64_text(double v) {
  std::string out;
  json::Writer(out).f64(v);
  return out;
}

struct TextCase {
  std::string in;
  std::string out;
};

TEST(JsonWriterString, EscapesQuotesBackslashesAndControlCharacters) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x1a\x1b", R"("\u001a\u001b")"},  // hex digits in lower case
      {"\x7f", "\"\x7f\""},                // DEL is no control character for JSON
      {"é ã / ü", "\"é ã / ü\""},          // non-ASCII and "/" as they are
      {"linha 1\nlinha 2\t\"x\"", R"("linha 1\nlinha 2\t\"x\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.in), c.out) << c.in;
}

// Invalid bytes become U+FFFD, one per maximal ill-formed subpart.
const TextCase kInvalidUtf8[] = {
    {"a\xff" "b", "a\uFFFD" "b"},
    {"\x80", "\uFFFD"},                                       // lone continuation byte
    {"\xc3", "\uFFFD"},                                       // cut at the end
    {"\xe2\x82" "x", "\uFFFD" "x"},                           // truncated 3-byte sequence: one U+FFFD
    {"\xf0\x9f\x98" "x", "\uFFFD" "x"},                       // truncated 4-byte sequence: one U+FFFD
    {"\xc0\xaf", "\uFFFD\uFFFD"},                             // overlong "/"
    {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},                   // overlong 3-byte
    {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},                   // UTF-16 surrogate D800
    {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},         // above U+10FFFF
    {"\xf5\xbf", "\uFFFD\uFFFD"},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                 // U+1F600 kept
    {"\xef\xbf\xbf\xed\x9f\xbf", "\xef\xbf\xbf\xed\x9f\xbf"},  // U+FFFF, U+D7FF kept
    {"Relat\xf3rio.txt", "Relat\uFFFDrio.txt"},               // Latin-1 file name
};

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  for (const auto& c : kInvalidUtf8) {
    EXPECT_EQ(utf8::make_valid(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(utf8::is_valid(c.out));
  }
}

TEST(JsonWriterString, WritesInvalidUtf8AsReplacementCharacters) {
  for (const auto& c : kInvalidUtf8) EXPECT_EQ(json_text(c.in), "\"" + c.out + "\"") << c.in;
  EXPECT_EQ(json_text("\xff\n\"\xc3"), "\"\uFFFD\\n\\\"\uFFFD\"");
}

// Long ASCII runs are skipped eight bytes at a time: a special byte anywhere must still be seen.
TEST(JsonWriterString, FindsSpecialBytesAtEveryPositionOfLongRuns) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
      {"\x80", "\uFFFD"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x19", "\\u0019"}, {"\x7f", "\x7f"}, {" ", " "},
  };
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t pos = 0; pos < 24; ++pos) {
      std::string in(24, 'a'), want = "\"" + std::string(pos, 'a') + escaped + std::string(24 - pos - 1, 'a') + "\"";
      in.replace(pos, 1, raw);
      EXPECT_EQ(json_text(in), want) << pos;
    }
  }
}

TEST(JsonWriterNumber, Float32IsShortestRoundTripText) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {12.3f, "12.3"},
      {45.0f, "45.0"},
      {100.0f, "100.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {99.9f, "99.9"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},  // smallest subnormal
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.v), c.text);
}

TEST(JsonWriterNumber, NonFiniteFloatsAreNull) {
  EXPECT_EQ(f32_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(f32_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f32_text(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f64_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(f64_text(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterNumber, Float32TextReadsBackToTheSameBits) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  while (checked < 20000) {
    std::uint32_t b = bits(rng);
    float v;
    std::memcpy(&v, &b, 4);
    if (!std::isfinite(v)) continue;
    std::string t = f32_text(v);
    float back = std::strtof(t.c_str(), nullptr);
    std::uint32_t bb;
    std::memcpy(&bb, &back, 4);
    ASSERT_EQ(bb, b) << t;
    ++checked;
  }
}

TEST(JsonWriterNumber, Float64KeepsWidenedDigitsAndDotZero) {
  EXPECT_EQ(f64_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(f64_text(static_cast<double>(12.3f)), "12.300000190734863");
  EXPECT_EQ(f64_text(12.0), "12.0");
  EXPECT_EQ(f64_text(0.5), "0.5");
  EXPECT_EQ(f64_text(1e15), "1000000000000000.0");
  EXPECT_EQ(f64_text(1e16), "1e16");
  EXPECT_EQ(f64_text(1e100), "1e100");
  EXPECT_EQ(f64_text(-1.25e-9), "-1.25e-9");
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t b = rng();
    double v;
    std::memcpy(&v, &b, 8);
    if (!std::isfinite(v)) continue;
    std::string t = f64_text(v);
    ASSERT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
  }
}

TEST(JsonWriterNumber, IntegersCoverTheFullRange) {
  std::string out;
  json::Writer w(out);
  w.begin_array().u64(0).u64(std::numeric_limits<std::uint64_t>::max()).i64(-1);
  w.i64(std::numeric_limits<std::int64_t>::min()).end_array();
  EXPECT_EQ(out, "[0,18446744073709551615,-1,-9223372036854775808]");
}

TEST(JsonWriter, PlacesCommasBetweenMembersAndElementsOnly) {
  std::string out = "prefix:";  // the writer separates only what it wrote itself
  json::Writer w(out);
  w.begin_object().key("a").begin_array().end_array().key("b").begin_array().u64(1).begin_object().end_object();
  w.begin_array().boolean(true).null().end_array().string("x").end_array().key("c").begin_object().key("d");
  w.boolean(false).end_object().end_object();
  EXPECT_EQ(out, R"(prefix:{"a":[],"b":[1,{},[true,null],"x"],"c":{"d":false}})");
}

TEST(Base64, EncodesRfc4648Vectors) {
  const TextCase cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(std::string_view(c.in)), c.out);
    auto back = base64::decode(c.out);
    ASSERT_TRUE(back) << c.out << ": " << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
  std::string out;
  json::Writer(out).base64(std::vector<std::uint8_t>{0xfb, 0xff, 0x00});
  EXPECT_EQ(out, "\"+/8A\"");
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(3);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = base64::encode(bytes);
    ASSERT_EQ(text.size(), base64::encoded_size(n));
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesTextThatIsNotCanonical) {
  const char* bad[] = {
      "Zg=",       // length not a multiple of 4
      "Zg",        // padding missing
      "Zh==",      // unused bits set: would decode like "Zg=="
      "Zm9=",      // likewise for one "="
      "Zg==Zg==",  // padding in the middle
      "====",  "Z===", "Zm9v\n",  "Zm 9v", "Zm-v", "Zm_v",
  };
  for (const char* t : bad) EXPECT_FALSE(base64::decode(t)) << t;
  auto r = base64::decode("Zm$v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "símbolo inválido '$' na posição 2");
}

}  // namespace
}  // namespace tarvonic
