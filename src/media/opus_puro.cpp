#include "src/media/opus_puro.hpp"

#include <opus.h>

#include <algorithm>
#include <climits>
#include <string>

namespace tarvonic::opus_puro {

void Codificador::Destruidor::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

rt::Result<Codificador> Codificador::novo() {
  int erro = 0;
  OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &erro);
  if (e == nullptr || erro != OPUS_OK) {
    if (e != nullptr) opus_encoder_destroy(e);
    return rt::fail("codificador Opus não abriu (erro " + std::to_string(erro) + ")");
  }
  Codificador c(e);
  struct Ajuste {
    std::int32_t request;
    std::int32_t valor;
    const char* rotulo;
  };
  constexpr Ajuste ajustes[] = {
      {OPUS_SET_BITRATE_REQUEST, 96000, "taxa"},
      {OPUS_SET_INBAND_FEC_REQUEST, 1, "FEC"},
      {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 10, "perda esperada"},
      {OPUS_SET_COMPLEXITY_REQUEST, 5, "complexidade"},
  };
  for (const Ajuste& a : ajustes) {
    if (auto r = c.ajustar(a.request, a.valor, a.rotulo); !r) return r.failure();
  }
  return c;
}

rt::Result<void> Codificador::ajustar(std::int32_t request, std::int32_t valor, std::string_view rotulo) {
  const int r = opus_encoder_ctl(motor_.get(), request, static_cast<opus_int32>(valor));
  if (r != OPUS_OK) {
    return rt::fail("Opus recusou a " + std::string(rotulo) + " (erro " + std::to_string(r) + ")");
  }
  return {};
}

int Codificador::codificar(std::span<const float> quadros, std::span<std::uint8_t> saida) {
  if (quadros.size() < QUADROS * 2) return OPUS_BAD_ARG;
  const auto limite = static_cast<opus_int32>(std::min<std::size_t>(saida.size(), INT_MAX));
  return opus_encode_float(motor_.get(), quadros.data(), static_cast<int>(QUADROS), saida.data(), limite);
}

}  // namespace tarvonic::opus_puro
