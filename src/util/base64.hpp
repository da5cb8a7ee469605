#pragma once
// Standard Base64 (RFC 4648 §4): alphabet A-Z a-z 0-9 + /, "=" padding.
#include "rt/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvonic::base64 {

constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the Base64 text of the bytes to `out`.
void encode_append(std::string& out, const void* data, std::size_t size);
inline void encode_append(std::string& out, std::span<const std::uint8_t> bytes) {
  encode_append(out, bytes.data(), bytes.size());
}

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding: length a multiple of 4, padding only at the end (at most two "="), no blanks,
// and the unused low bits of the last symbol zero (canonical form). The error describes the fault.
rt::Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace tarvonic::base64
