#include "src/media/i420.hpp"

#include <algorithm>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvonic::h264::i420 {

namespace {

// One pair of rows of `largura` pixels (even). The pixels go through in blocks: one loop writes
// both rows' luma and the per-column sums of the two rows, the next turns pairs of column sums
// into chroma.
void par_escalar(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict ya,
                 std::uint8_t* __restrict yb, std::uint8_t* __restrict u, std::uint8_t* __restrict v,
                 std::size_t largura) {
  constexpr std::size_t kBloco = 512;
  std::uint16_t sr[kBloco], sg[kBloco], sb[kBloco];
  for (std::size_t x0 = 0; x0 < largura; x0 += kBloco) {
    const std::size_t n = std::min(kBloco, largura - x0);
    const std::uint8_t* pa = a + 3 * x0;
    const std::uint8_t* pb = b + 3 * x0;
    std::uint8_t* qa = ya + x0;
    std::uint8_t* qb = yb + x0;
    for (std::size_t i = 0; i < n; ++i) {
      const int r0 = pa[3 * i], g0 = pa[3 * i + 1], b0 = pa[3 * i + 2];
      const int r1 = pb[3 * i], g1 = pb[3 * i + 1], b1 = pb[3 * i + 2];
      qa[i] = static_cast<std::uint8_t>(((66 * r0 + 129 * g0 + 25 * b0) >> 8) + 16);
      qb[i] = static_cast<std::uint8_t>(((66 * r1 + 129 * g1 + 25 * b1) >> 8) + 16);
      sr[i] = static_cast<std::uint16_t>(r0 + r1);
      sg[i] = static_cast<std::uint16_t>(g0 + g1);
      sb[i] = static_cast<std::uint16_t>(b0 + b1);
    }
    std::uint8_t* cu = u + x0 / 2;
    std::uint8_t* cv = v + x0 / 2;
    for (std::size_t i = 0; i < n / 2; ++i) {
      const int r = (sr[2 * i] + sr[2 * i + 1] + 2) >> 2;
      const int g = (sg[2 * i] + sg[2 * i + 1] + 2) >> 2;
      const int bb = (sb[2 * i] + sb[2 * i + 1] + 2) >> 2;
      cu[i] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * bb) >> 8) + 128);
      cv[i] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * bb) >> 8) + 128);
    }
  }
}

// A pair of rows; `seguinte` is the first row of the pair that comes next (or of this one, for the
// last), which a vector form prefetches.
using Par = void (*)(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* seguinte, std::uint8_t* ya,
                     std::uint8_t* yb, std::uint8_t* u, std::uint8_t* v, std::size_t largura);

void forma_escalar(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t*, std::uint8_t* ya,
                  std::uint8_t* yb, std::uint8_t* u, std::uint8_t* v, std::size_t largura) {
  par_escalar(a, b, ya, yb, u, v, largura);
}

#if defined(__x86_64__)

// Both forms below keep every intermediate in 16-bit lanes: a luma sum is at most 220 × 255 =
// 56,100 (unsigned), a chroma sum within ±112 × 255 = ±28,560 (signed), a column pair's sum of
// four bytes at most 1,020.
//
// SSE2 has no byte shuffle by table, so the channels are taken apart by interleaving: the three
// registers hold 16 packed pixels (48 bytes) and come out as all R, all G, all B. One perfect
// shuffle of the 48 bytes (the first 24 interleaved with the last 24) sends position p to 2p mod 47;
// the transpose of the 16 × 3 array sends p to 16p mod 47, which is four perfect shuffles.
__m128i deslocar_dir(__m128i x) { return _mm_srli_si128(x, 8); }
__m128i deslocar_esq(__m128i x) { return _mm_slli_si128(x, 8); }

[[gnu::always_inline]] inline void separar(__m128i& a, __m128i& b, __m128i& c) {
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m128i na = _mm_unpacklo_epi8(a, deslocar_dir(b));
    const __m128i nb = _mm_unpackhi_epi8(a, deslocar_esq(c));
    const __m128i nc = _mm_unpacklo_epi8(b, deslocar_dir(c));
    a = na;
    b = nb;
    c = nc;
  }
}

// Luma of 8 pixels whose channels are in 16-bit lanes, still without the +16.
__m128i luma(__m128i r, __m128i g, __m128i b) {
  const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)),
                                                _mm_mullo_epi16(g, _mm_set1_epi16(129))),
                                  _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  return _mm_srli_epi16(s, 8);
}

// (sum of a column pair + 2) >> 2 for 8 pairs, from two registers of 8 column sums each.
__m128i media(__m128i lo, __m128i hi) {
  const __m128i um = _mm_set1_epi16(1);
  const __m128i s = _mm_packs_epi32(_mm_madd_epi16(lo, um), _mm_madd_epi16(hi, um));
  return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(2)), 2);
}

__m128i croma(__m128i r, __m128i g, __m128i b, short kr, short kg, short kb) {
  const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(kr)),
                                                _mm_mullo_epi16(g, _mm_set1_epi16(kg))),
                                  _mm_mullo_epi16(b, _mm_set1_epi16(kb)));
  return _mm_srai_epi16(s, 8);
}

struct Canais128 {
  __m128i r, g, b;
};

// One row's 16 pixels: their luma stored at `y`, their channels returned.
[[gnu::always_inline]] inline Canais128 linha_sse2(const std::uint8_t* p, std::uint8_t* y) {
  const __m128i zero = _mm_setzero_si128();
  __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  separar(r, g, b);
  const __m128i y0 = luma(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i y1 = luma(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_add_epi8(_mm_packus_epi16(y0, y1), _mm_set1_epi8(16)));
  return {r, g, b};
}

// The rounded means of 8 2 × 2 blocks in one channel, from its 16 bytes in each row.
[[gnu::always_inline]] inline __m128i media_sse2(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  return media(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
               _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
}

void par_sse2(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t*, std::uint8_t* ya, std::uint8_t* yb,
              std::uint8_t* u, std::uint8_t* v, std::size_t largura) {
  std::size_t x = 0;
  for (; x + 16 <= largura; x += 16) {
    const Canais128 ca = linha_sse2(a + 3 * x, ya + x);
    const Canais128 cb = linha_sse2(b + 3 * x, yb + x);
    const __m128i r = media_sse2(ca.r, cb.r);
    const __m128i g = media_sse2(ca.g, cb.g);
    const __m128i bb = media_sse2(ca.b, cb.b);
    // U and V within -112..111 before the +128, so a signed byte with its top bit flipped.
    const __m128i uv = _mm_xor_si128(_mm_packs_epi16(croma(r, g, bb, -38, -74, 112), croma(r, g, bb, 112, -94, -18)),
                                     _mm_set1_epi8(static_cast<char>(0x80)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(uv, uv));
  }
  if (x < largura) par_escalar(a + 3 * x, b + 3 * x, ya + x, yb + x, u + x / 2, v + x / 2, largura - x);
}

// The same arithmetic with 32 pixels a step: the low 128-bit lane holds pixels 0-15, the high one
// 16-31, and every step but the last works within the lanes, so packing restores the order. Byte
// shuffles pick each row's R and B alternating (for one multiply-add of bytes) and G in 16-bit
// lanes straight from the packed pixels.
#define TARVONIC_AVX2 __attribute__((target("avx2")))

TARVONIC_AVX2 __m256i carregar(const std::uint8_t* p) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), 1);
}

// The same 16-byte shuffle in both lanes; -1 gives a zero byte.
TARVONIC_AVX2 __m256i mascara(std::initializer_list<int> m) {
  alignas(32) char b[32];
  int i = 0;
  for (const int x : m) b[i] = b[i + 16] = static_cast<char>(x < 0 ? -128 : x), ++i;
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
}

// From the bytes R, B alternating and G in 16-bit lanes: 66 R + 25 B in one multiply-add of bytes
// (at most 23,205, short of its saturation), then 129 G.
TARVONIC_AVX2 __m256i luma(__m256i rb, __m256i g) {
  const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(rb, _mm256_set1_epi16(66 | 25 << 8)),
                                     _mm256_mullo_epi16(g, _mm256_set1_epi16(129)));
  return _mm256_srli_epi16(s, 8);
}

TARVONIC_AVX2 __m256i media(__m256i lo, __m256i hi) {
  const __m256i um = _mm256_set1_epi16(1);
  const __m256i s = _mm256_packs_epi32(_mm256_madd_epi16(lo, um), _mm256_madd_epi16(hi, um));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(2)), 2);
}

TARVONIC_AVX2 __m256i croma(__m256i r, __m256i g, __m256i b, short kr, short kg, short kb) {
  const __m256i s = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(kr)),
                                                      _mm256_mullo_epi16(g, _mm256_set1_epi16(kg))),
                                     _mm256_mullo_epi16(b, _mm256_set1_epi16(kb)));
  return _mm256_srai_epi16(s, 8);
}

// One row's 32 pixels, each channel in 16-bit lanes: [pixels 0-7 | 16-23] in `lo`, [8-15 | 24-31]
// in `hi`.
struct Canais256 {
  __m256i r_lo, r_hi, g_lo, g_hi, b_lo, b_hi;
};

struct Mascaras {
  __m256i rb_lo_a, rb_lo_b, rb_hi_b, rb_hi_c, g_lo_a, g_lo_b, g_hi_b, g_hi_c;
};

// A row's luma stored at `y`, its channels returned.
TARVONIC_AVX2 [[gnu::always_inline]] inline Canais256 linha_avx2(const std::uint8_t* p, std::uint8_t* y,
                                                                 const Mascaras& m) {
  const __m256i a = carregar(p), b = carregar(p + 16), c = carregar(p + 32);
  const __m256i rb_lo = _mm256_or_si256(_mm256_shuffle_epi8(a, m.rb_lo_a), _mm256_shuffle_epi8(b, m.rb_lo_b));
  const __m256i rb_hi = _mm256_or_si256(_mm256_shuffle_epi8(b, m.rb_hi_b), _mm256_shuffle_epi8(c, m.rb_hi_c));
  const __m256i g_lo = _mm256_or_si256(_mm256_shuffle_epi8(a, m.g_lo_a), _mm256_shuffle_epi8(b, m.g_lo_b));
  const __m256i g_hi = _mm256_or_si256(_mm256_shuffle_epi8(b, m.g_hi_b), _mm256_shuffle_epi8(c, m.g_hi_c));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y),
                      _mm256_add_epi8(_mm256_packus_epi16(luma(rb_lo, g_lo), luma(rb_hi, g_hi)),
                                      _mm256_set1_epi8(16)));
  const __m256i byte = _mm256_set1_epi16(0xFF);
  return {_mm256_and_si256(rb_lo, byte), _mm256_and_si256(rb_hi, byte), g_lo, g_hi,
          _mm256_srli_epi16(rb_lo, 8),   _mm256_srli_epi16(rb_hi, 8)};
}

TARVONIC_AVX2 void par_avx2(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* seguinte,
                            std::uint8_t* ya, std::uint8_t* yb, std::uint8_t* u, std::uint8_t* v,
                            std::size_t largura) {
  // Within a lane: pixel i's R at byte 3i, G at 3i + 1, B at 3i + 2 of the 48 bytes in a, b, c.
  const Mascaras m{
      mascara({0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, -1, -1, -1, -1, -1}),
      mascara({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 4, 5, 7}),
      mascara({8, 10, 11, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}),
      mascara({-1, -1, -1, -1, -1, 0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15}),
      mascara({1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1}),
      mascara({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, 3, -1, 6, -1}),
      mascara({9, -1, 12, -1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}),
      mascara({-1, -1, -1, -1, -1, -1, 2, -1, 5, -1, 8, -1, 11, -1, 14, -1}),
  };
  std::size_t x = 0;
  for (; x + 32 <= largura; x += 32) {
    // The hardware's own prefetch falls behind on a frame that is not in the cache (0.32 against
    // 0.22 ms a 1280x800 frame here).
    for (const std::uint8_t* p : {seguinte + 3 * x, seguinte + (b - a) + 3 * x}) {
      _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p + 64), _MM_HINT_T0);
    }
    const Canais256 ca = linha_avx2(a + 3 * x, ya + x, m);
    const Canais256 cb = linha_avx2(b + 3 * x, yb + x, m);
    const __m256i r = media(_mm256_add_epi16(ca.r_lo, cb.r_lo), _mm256_add_epi16(ca.r_hi, cb.r_hi));
    const __m256i g = media(_mm256_add_epi16(ca.g_lo, cb.g_lo), _mm256_add_epi16(ca.g_hi, cb.g_hi));
    const __m256i bb = media(_mm256_add_epi16(ca.b_lo, cb.b_lo), _mm256_add_epi16(ca.b_hi, cb.b_hi));
    // Lanes [U 0-7, V 0-7 | U 8-15, V 8-15], then the 64-bit quarters put in order [U | V].
    const __m256i uv = _mm256_xor_si256(
        _mm256_permute4x64_epi64(
            _mm256_packs_epi16(croma(r, g, bb, -38, -74, 112), croma(r, g, bb, 112, -94, -18)), 0xD8),
        _mm256_set1_epi8(static_cast<char>(0x80)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  if (x < largura) par_sse2(a + 3 * x, b + 3 * x, seguinte, ya + x, yb + x, u + x / 2, v + x / 2, largura - x);
}

#undef TARVONIC_AVX2

#endif

Par par_de(Forma f) {
#if defined(__x86_64__)
  if (f == Forma::avx2) return par_avx2;
  if (f == Forma::sse2) return par_sse2;
#endif
  return forma_escalar;
}

}  // namespace

bool disponivel(Forma f) {
  switch (f) {
    case Forma::escalar:
      return true;
#if defined(__x86_64__)
    case Forma::sse2:
      return true;
    case Forma::avx2:
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

Forma melhor_forma() {
  static const Forma melhor = disponivel(Forma::avx2)   ? Forma::avx2
                              : disponivel(Forma::sse2) ? Forma::sse2
                                                        : Forma::escalar;
  return melhor;
}

void converter(const Quadro& q, Forma f) {
  const Par par = par_de(f);
  for (std::size_t j = 0; j < q.altura; j += 2) {
    const std::uint8_t* a = q.rgb + j * q.passo_rgb;
    const std::uint8_t* seguinte = j + 2 < q.altura ? a + 2 * q.passo_rgb : a;
    par(a, a + q.passo_rgb, seguinte, q.y + j * q.passo_y, q.y + (j + 1) * q.passo_y, q.u + j / 2 * q.passo_uv,
        q.v + j / 2 * q.passo_uv, q.largura);
  }
}

}  // namespace tarvonic::h264::i420
