#pragma once
// The RGB → I420 pass behind h264::rgb_para_i420, over rows of any stride. The scalar form fixes
// the arithmetic; the vector forms (SSE2 on every x86-64, AVX2 where the processor has it) give the
// same bytes at many pixels per instruction. Any thread; nothing is shared.
//
//   i420::Quadro q{rgb, w * 3, y, w, u, v, w / 2, w, h};
//   i420::converter(q, i420::melhor_forma());
#include <cstddef>
#include <cstdint>

namespace tarvonic::h264::i420 {

// Packed RGB rows in, the three planes out; both sides even. The strides are in bytes and may
// leave padding after each row, which is neither read (beyond the row) nor written.
struct Quadro {
  const std::uint8_t* rgb;
  std::size_t passo_rgb;
  std::uint8_t* y;
  std::size_t passo_y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::size_t passo_uv;
  std::size_t largura;
  std::size_t altura;
};

enum class Forma { escalar, sse2, avx2 };

// Whether this processor runs the form.
bool disponivel(Forma f);

// The fastest available form.
Forma melhor_forma();

// Converts with form `f`, which must be available. A vector form leaves the last columns that do
// not fill a whole register to the narrower forms, down to the scalar one.
void converter(const Quadro& q, Forma f);

}  // namespace tarvonic::h264::i420
