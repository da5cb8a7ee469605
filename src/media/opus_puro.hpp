#pragma once
// One libopus encoder for the system sound: 48 kHz stereo, general audio, set up for a phone on a
// lossy network (96 kb/s, in-band FEC for an expected 10 % loss, complexity 5).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rt/result.hpp"

struct OpusEncoder;

namespace tarvonic::opus_puro {

class Codificador {
 public:
  // Frames per packet: 20 ms at 48 kHz.
  static constexpr std::size_t QUADROS = 960;

  // Fails with "codificador Opus não abriu (erro {})" or the first refused setting's text.
  static rt::Result<Codificador> novo();

  Codificador(Codificador&&) noexcept = default;
  Codificador& operator=(Codificador&&) noexcept = default;
  ~Codificador() = default;

  // One libopus control request with an integer value; "Opus recusou a {rotulo} (erro {})".
  rt::Result<void> ajustar(std::int32_t request, std::int32_t valor, std::string_view rotulo);

  // Encodes 960 interleaved stereo frames (1920 values) into `saida`; the packet's length, or
  // libopus's negative error code.
  int codificar(std::span<const float> quadros, std::span<std::uint8_t> saida);

 private:
  struct Destruidor {
    void operator()(OpusEncoder* e) const;
  };
  explicit Codificador(OpusEncoder* e) : motor_(e) {}
  std::unique_ptr<OpusEncoder, Destruidor> motor_;
};

}  // namespace tarvonic::opus_puro
