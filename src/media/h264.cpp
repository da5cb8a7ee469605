#include "src/media/h264.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "src/media/i420.hpp"

namespace tarvonic::h264 {

namespace {

// OpenH264 2.3 lets sides under 16 through InitializeExt and then fails every EncodeFrame, and
// above 3840 × 2160 it goes by area alone (4096 × 2160 passes, 4096 × 4096 does not); the agent
// checks the sizes itself before initialising.
constexpr std::uint32_t kLadoMinimo = 16;
constexpr std::uint32_t kLadoMaiorMaximo = 3840;
constexpr std::uint32_t kLadoMenorMaximo = 2160;

std::string dimensoes(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// width × height × 3 of two u32 sides does not always fit in 64 bits.
std::string decimal(unsigned __int128 n) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return s;
}

unsigned __int128 bytes_rgb(std::uint32_t w, std::uint32_t h) {
  return static_cast<unsigned __int128>(w) * h * 3;
}

std::optional<std::string> tamanho_recusado(std::uint32_t w, std::uint32_t h) {
  if (std::min(w, h) < kLadoMinimo) {
    return "o OpenH264 não codifica quadros com um lado menor que " + std::to_string(kLadoMinimo) +
           " px: " + dimensoes(w, h);
  }
  if (std::max(w, h) > kLadoMaiorMaximo || std::min(w, h) > kLadoMenorMaximo) {
    return "quadro " + dimensoes(w, h) + " passa do máximo de " + std::to_string(kLadoMaiorMaximo) +
           " px no lado maior e " + std::to_string(kLadoMenorMaximo) + " px no lado menor";
  }
  return std::nullopt;
}

std::string retorno(const char* funcao, int codigo) {
  // By CM_RETURN value.
  static constexpr const char* kNomes[] = {
      "sucesso",     "parâmetros inválidos",         "motivo desconhecido",
      "sem memória", "codificador não inicializado", "dados não suportados"};
  std::string s = std::string(funcao) + " devolveu " + std::to_string(codigo);
  if (codigo > 0 && codigo < static_cast<int>(std::size(kNomes)))
    s += std::string(" (") + kNomes[codigo] + ")";
  return s;
}

rt::Failure<std::string> falha_ao_codificar(const std::string& motivo) {
  return rt::fail("falha ao codificar: " + motivo);
}

}  // namespace

rt::Result<void> rgb_para_i420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                               std::span<std::uint8_t> i420) {
  if (width % 2 != 0 || height % 2 != 0) {
    return rt::fail("dimensões ímpares não servem para H.264: " + dimensoes(width, height));
  }
  const unsigned __int128 esperado = bytes_rgb(width, height);
  if (rgb.size() != esperado) {
    return rt::fail("quadro com " + std::to_string(rgb.size()) + " bytes, esperado " + decimal(esperado));
  }
  // The RGB size fits in memory, so the I420 size (half of it) fits in size_t too.
  const std::size_t w = width, h = height;
  if (i420.size() != w * h / 2 * 3) {
    return rt::fail("buffer I420 com " + std::to_string(i420.size()) + " bytes, esperado " +
                    std::to_string(w * h / 2 * 3));
  }
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + w * h;
  std::uint8_t* v = u + (w / 2) * (h / 2);
  i420::converter({rgb.data(), w * 3, y, w, u, v, w / 2, w, h}, i420::melhor_forma());
  return rt::ok();
}

void Encoder::Destruidor::operator()(ISVCEncoder* motor) const {
  // Uninitialize is harmless on an encoder that was never initialised.
  motor->Uninitialize();
  WelsDestroySVCEncoder(motor);
}

Encoder::Encoder(ISVCEncoder* motor, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                 std::uint32_t bitrate, Ajustes ajustes)
    : motor_(motor), width_(width), height_(height), fps_(fps), bitrate_(bitrate), ajustes_(ajustes) {
  // A size the first encode will refuse gets no buffer: for sides near the u32 limit it would
  // not even fit in memory.
  if (!tamanho_recusado(width, height)) i420_.resize(std::size_t{width} * height / 2 * 3);
}

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

rt::Result<Encoder> Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bitrate, Ajustes ajustes) {
  if (width % 2 != 0 || height % 2 != 0) {
    return rt::fail("dimensões ímpares não servem para H.264: " + dimensoes(width, height));
  }
  ISVCEncoder* motor = nullptr;
  const int r = WelsCreateSVCEncoder(&motor);
  if (r != 0 || motor == nullptr) {
    if (motor) WelsDestroySVCEncoder(motor);
    return rt::fail("não consegui criar o codificador H.264: " + retorno("WelsCreateSVCEncoder", r));
  }
  return Encoder(motor, width, height, fps, bitrate, ajustes);
}

rt::Result<void> Encoder::inicializar() {
  if (auto motivo = tamanho_recusado(width_, height_)) return falha_ao_codificar(*motivo);
  // OpenH264 takes the bitrate as an int; 0 it refuses with a less telling message.
  if (bitrate_ == 0 || bitrate_ > static_cast<std::uint32_t>(INT_MAX)) {
    return falha_ao_codificar("taxa de bits inválida: " + std::to_string(bitrate_) + " bit/s");
  }
  SEncParamExt p;
  if (const int r = motor_->GetDefaultParams(&p); r != cmResultSuccess) {
    return falha_ao_codificar(retorno("GetDefaultParams", r));
  }
  const int w = static_cast<int>(width_), h = static_cast<int>(height_), taxa = static_cast<int>(bitrate_);
  const float quadros = static_cast<float>(fps_);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = taxa;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = quadros;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& camada = p.sSpatialLayers[0];
  camada.iVideoWidth = w;
  camada.iVideoHeight = h;
  camada.fFrameRate = quadros;
  camada.iSpatialBitrate = taxa;
  camada.iMaxSpatialBitrate = taxa;
  camada.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  camada.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMinQp = 0;
  p.iMaxQp = 46;
  p.iMultipleThreadIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iLoopFilterDisableIdc = 0;
  if (ajustes_.baixa_complexidade) p.iComplexityMode = LOW_COMPLEXITY;
  if (ajustes_.controle_por_taxa) p.iRCMode = RC_BITRATE_MODE;
  if (ajustes_.pular_quadros) p.bEnableFrameSkip = true;
  if (ajustes_.sem_filtro) p.iLoopFilterDisableIdc = 1;
  if (ajustes_.uso_de_camera) p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iMultipleThreadIdc = ajustes_.threads;
  // Quiet from the start too: InitializeExt itself writes its warnings to standard error, once for
  // every encoder the connection creates.
  int nivel = WELS_LOG_QUIET;
  motor_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &nivel);
  if (const int r = motor_->InitializeExt(&p); r != cmResultSuccess) {
    return falha_ao_codificar(retorno("InitializeExt", r));
  }
  int formato = videoFormatI420;
  int r = motor_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &nivel);
  const char* opcao = "SetOption(ENCODER_OPTION_TRACE_LEVEL)";
  if (r == cmResultSuccess) {
    r = motor_->SetOption(ENCODER_OPTION_DATAFORMAT, &formato);
    opcao = "SetOption(ENCODER_OPTION_DATAFORMAT)";
  }
  if (r != cmResultSuccess) {
    // Half set up is not set up: the next encode starts over.
    motor_->Uninitialize();
    return falha_ao_codificar(retorno(opcao, r));
  }
  inicializado_ = true;
  return rt::ok();
}

rt::Result<EncodedFrame> Encoder::encode(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                         std::uint32_t height, std::chrono::nanoseconds timestamp) {
  if (width != width_ || height != height_) {
    return rt::fail("quadro " + dimensoes(width, height) + " não casa com o codificador " +
                    dimensoes(width_, height_));
  }
  const unsigned __int128 esperado = bytes_rgb(width, height);
  if (rgb.size() != esperado) {
    return rt::fail("quadro com " + std::to_string(rgb.size()) + " bytes, esperado " + decimal(esperado));
  }
  if (!motor_) return falha_ao_codificar("codificador sem motor (foi movido)");
  if (!inicializado_) {
    if (auto r = inicializar(); !r) return r.failure();
  }
  if (auto r = rgb_para_i420(rgb, width, height, i420_); !r) return falha_ao_codificar(r.error());

  const std::size_t w = width_, h = height_;
  SSourcePicture imagem{};
  imagem.iColorFormat = videoFormatI420;
  imagem.iPicWidth = static_cast<int>(width_);
  imagem.iPicHeight = static_cast<int>(height_);
  imagem.iStride[0] = static_cast<int>(w);
  imagem.iStride[1] = imagem.iStride[2] = static_cast<int>(w / 2);
  imagem.pData[0] = i420_.data();
  imagem.pData[1] = i420_.data() + w * h;
  imagem.pData[2] = imagem.pData[1] + (w / 2) * (h / 2);
  // A stream's clock starts at its first frame, so a negative time can only be a caller's slip.
  imagem.uiTimeStamp =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(timestamp).count());

  SFrameBSInfo saida{};
  if (const int r = motor_->EncodeFrame(&imagem, &saida); r != cmResultSuccess) {
    return falha_ao_codificar(retorno("EncodeFrame", r));
  }
  if (saida.eFrameType == videoFrameTypeInvalid) {
    return falha_ao_codificar("o OpenH264 não produziu um quadro válido");
  }
  ultimo_carimbo_ms_ = saida.uiTimeStamp;

  EncodedFrame quadro;
  quadro.keyframe = saida.eFrameType == videoFrameTypeIDR;
  if (saida.iFrameSizeInBytes > 0) quadro.bytes.reserve(static_cast<std::size_t>(saida.iFrameSizeInBytes));
  // OpenH264 writes each NAL unit with its start code already in place.
  for (int l = 0; l < saida.iLayerNum; ++l) {
    const SLayerBSInfo& camada = saida.sLayerInfo[l];
    std::size_t tamanho = 0;
    for (int n = 0; n < camada.iNalCount; ++n)
      tamanho += static_cast<std::size_t>(camada.pNalLengthInByte[n]);
    quadro.bytes.insert(quadro.bytes.end(), camada.pBsBuf, camada.pBsBuf + tamanho);
  }
  return quadro;
}

void Encoder::request_keyframe() {
  // Before the first encode there is nothing to force (OpenH264 ignores it) and nothing needed:
  // the first picture is an IDR picture anyway.
  if (motor_) motor_->ForceIntraFrame(true);
}

}  // namespace tarvonic::h264
