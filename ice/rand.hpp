#pragma once
// Random texts and numbers of the ICE agent: credentials, candidate ids, the tie-breaker, mDNS
// names. Everything comes from OpenSSL's generator, which is seeded by the operating system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ice::rand {

// The 52 letters of the username fragment, the password and the WebRTC stack's ids.
inline constexpr std::string_view RUNES_ALPHA = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The 64 characters of a candidate id (after "candidate:").
inline constexpr std::string_view RUNES_CANDIDATE_ID =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";

inline constexpr size_t LEN_UFRAG = 16;
inline constexpr size_t LEN_PWD = 32;
inline constexpr size_t LEN_CANDIDATE_ID = 32;

// n random bytes.
void fill(void* out, size_t n);
uint64_t random_u64();
// Uniform in [0, n), n > 0; rejection sampling, so no value is favoured.
size_t uniform_index(size_t n);

// n characters, each drawn uniformly from the alphabet (which must not be empty when n > 0).
std::string generate_crypto_random_string(size_t n, std::string_view alphabet);
// 16 letters.
std::string generate_ufrag();
// 32 letters.
std::string generate_pwd();
// "candidate:" and 32 characters of RUNES_CANDIDATE_ID.
std::string generate_cand_id();
// A random (version 4) UUID in lower-case hyphenated form, 36 characters.
std::string generate_uuid_v4();

}  // namespace ice::rand
