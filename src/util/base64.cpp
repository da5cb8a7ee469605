#include "src/util/base64.hpp"

#include <array>

namespace tarvonic::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_reverse() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kReverse = make_reverse();

std::string describe_symbol(unsigned char c, std::size_t offset, bool last) {
  std::string s = last ? "símbolo final inválido " : "símbolo inválido ";
  if (c >= 0x21 && c < 0x7F) {
    s += '\'';
    s += static_cast<char>(c);
    s += '\'';
  } else {
    s += "byte " + std::to_string(c);
  }
  return s + " na posição " + std::to_string(offset);
}

}  // namespace

void encode_append(std::string& out, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  const std::size_t old = out.size();
  out.resize(old + encoded_size(size));
  char* o = out.data() + old;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (std::size_t rest = size - i) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_append(out, bytes.data(), bytes.size());
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_append(out, bytes.data(), bytes.size());
  return out;
}

rt::Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n % 4 != 0) return rt::fail("comprimento inválido: " + std::to_string(n));
  std::size_t pad = 0;
  if (n && in[n - 1] == '=') pad = (in[n - 2] == '=') ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.resize(n / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  const std::size_t full = pad ? n - 4 : n;  // groups without padding
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t d = kReverse[in[i + k]];
      if (d == kInvalid) {
        if (in[i + k] == '=') return rt::fail("preenchimento \"=\" fora do fim na posição " + std::to_string(i + k));
        return rt::fail(describe_symbol(in[i + k], i + k, false));
      }
      v = (v << 6) | d;
    }
    o[0] = std::uint8_t(v >> 16);
    o[1] = std::uint8_t(v >> 8);
    o[2] = std::uint8_t(v);
    o += 3;
  }
  if (pad) {
    const std::size_t i = n - 4;
    const std::size_t symbols = 4 - pad;  // 2 or 3
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < symbols; ++k) {
      std::uint8_t d = kReverse[in[i + k]];
      if (d == kInvalid) {
        if (in[i + k] == '=') return rt::fail("preenchimento \"=\" fora do fim na posição " + std::to_string(i + k));
        return rt::fail(describe_symbol(in[i + k], i + k, false));
      }
      v = (v << 6) | d;
    }
    // The unused low bits of the last symbol must be zero, or two texts would decode alike.
    const std::uint32_t spare = symbols == 2 ? (v & 0xF) : (v & 0x3);
    if (spare) return rt::fail(describe_symbol(in[i + symbols - 1], i + symbols - 1, true));
    if (symbols == 2) {
      o[0] = std::uint8_t(v >> 4);
    } else {
      o[0] = std::uint8_t(v >> 10);
      o[1] = std::uint8_t(v >> 2);
    }
  }
  return out;
}

}  // namespace tarvonic::base64
