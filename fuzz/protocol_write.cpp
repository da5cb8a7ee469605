// Base64 decoding (chunks and clipboard images arrive as Base64 from the backend), UTF-8 repair
// and the writer's strings: whatever the bytes, the writer's text reads back as a JSON string
// holding the repaired bytes, and only canonical Base64 decodes.
#include "src/util/base64.hpp"
#include "src/util/json_writer.hpp"
#include "src/util/utf8.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using namespace tarvonic;

namespace {

// Reads back one JSON string as the writer forms it (RFC 8259 §7); empty when it is malformed.
std::optional<std::string> unquote(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    unsigned char c = t[i];
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i + 1 >= t.size()) return std::nullopt;
    switch (t[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        if (i + 5 >= t.size() || t.substr(i + 1, 2) != "00") return std::nullopt;
        unsigned v = std::stoul(std::string(t.substr(i + 3, 2)), nullptr, 16);
        if (v >= 0x20 || std::isupper(static_cast<unsigned char>(t[i + 3])) || std::isupper(static_cast<unsigned char>(t[i + 4]))) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64::decode(bytes)) {
    if (base64::encode(*decoded) != bytes) std::abort();  // two texts must never decode alike
  }

  std::string valid = utf8::make_valid(bytes);
  if (!utf8::is_valid(valid) || utf8::make_valid(valid) != valid) std::abort();
  if (utf8::is_valid(bytes) != (valid == bytes)) std::abort();

  std::string text;
  json::Writer(text).string(bytes);
  auto back = unquote(text);
  if (!back || *back != valid) std::abort();

  if (size >= 4) {
    float f;
    std::memcpy(&f, data, 4);
    std::string t;
    json::Writer(t).f32(f);
    if (std::isfinite(f)) {
      float r = std::strtof(t.c_str(), nullptr);
      if (std::memcmp(&r, &f, 4) != 0) std::abort();
    } else if (t != "null") {
      std::abort();
    }
  }
  return 0;
}
