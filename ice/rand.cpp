#include "ice/rand.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ice::rand {

void fill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    int chunk = n > size_t(INT_MAX) ? INT_MAX : int(n);
    // Only fails when the system cannot seed the generator; nothing sensible can go on then.
    if (RAND_bytes(p, chunk) != 1) {
      std::fputs("ice::rand: the system random generator failed\n", stderr);
      std::abort();
    }
    p += chunk;
    n -= size_t(chunk);
  }
}

uint64_t random_u64() {
  uint64_t v;
  fill(&v, sizeof v);
  return v;
}

size_t uniform_index(size_t n) {
  if (n <= 1) return 0;
  // Accept only draws below the largest multiple of n, so every remainder is equally likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  uint64_t v;
  do {
    v = random_u64();
  } while (v >= limit);
  return size_t(v % n);
}

std::string generate_crypto_random_string(size_t n, std::string_view alphabet) {
  std::string out;
  if (alphabet.empty()) return out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += alphabet[uniform_index(alphabet.size())];
  return out;
}

std::string generate_ufrag() { return generate_crypto_random_string(LEN_UFRAG, RUNES_ALPHA); }
std::string generate_pwd() { return generate_crypto_random_string(LEN_PWD, RUNES_ALPHA); }
std::string generate_cand_id() {
  return "candidate:" + generate_crypto_random_string(LEN_CANDIDATE_ID, RUNES_CANDIDATE_ID);
}

std::string generate_uuid_v4() {
  unsigned char b[16];
  fill(b, sizeof b);
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4 (RFC 4122 §4.4)
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);  // variant 10xx
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace ice::rand
