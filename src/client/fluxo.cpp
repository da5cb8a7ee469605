#include "src/client/fluxo.hpp"

#include <algorithm>
#include <cstdio>

namespace tarvonic::client {
namespace {

std::string decimal(double v, int casas) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", casas, v);
  return buf;
}

}  // namespace

VideoParams com_teto(VideoParams params, std::uint32_t teto) {
  params.width = std::min(params.width, teto);
  return params;
}

std::optional<DesiredCapture> desired_capture(bool transmitindo_jpeg, bool video, const StreamConfig& stream,
                                              const VideoParams& limites,
                                              std::optional<std::uint32_t> monitor) {
  if (video) {
    return DesiredCapture{monitor, std::min(stream.video_width(), limites.width),
                          std::min(limitar_fps(stream.video_fps), limites.fps)};
  }
  if (transmitindo_jpeg) return DesiredCapture{monitor, stream.max_width, limitar_fps(stream.fps)};
  return std::nullopt;
}

std::chrono::milliseconds rhythm(const std::optional<DesiredCapture>& desejada) {
  if (!desejada) return std::chrono::milliseconds(500);
  return std::chrono::milliseconds(1000 / limitar_fps(desejada->fps));
}

std::string linha_de_degrau(std::size_t antes, std::size_t depois, const VideoParams& params, float perda) {
  return "Qualidade: degrau " + std::to_string(antes) + " → " + std::to_string(depois) + " (" +
         std::to_string(params.width) + "px, " + std::to_string(params.fps) + " fps, " +
         decimal(params.bitrate / 1'000'000.0, 1) + " Mbps alvo) — perda relatada " +
         decimal(static_cast<double>(perda) * 100, 1) + "%";
}

std::string linha_de_largura(std::uint32_t teto, std::uint32_t video_width, std::optional<double> media_ms,
                             std::uint32_t ultima_largura) {
  return "Qualidade: largura " + std::to_string(std::min(teto, video_width)) +
         "px pelo processador — codificar custava " + decimal(media_ms.value_or(0), 0) +
         " ms por quadro em " + std::to_string(ultima_largura) + "px";
}

rt::Result<std::optional<std::uint16_t>> indice_da_linha(std::optional<std::uint32_t> indice) {
  if (!indice) return std::optional<std::uint16_t>();
  if (*indice > 0xFFFF) {
    return rt::fail("sdp_mline_index " + std::to_string(*indice) + " fora do intervalo (máximo 65535)");
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*indice));
}

VideoStats::VideoStats(rt::Clock& relogio) : relogio_(&relogio), ultimo_relatorio_(relogio.now()) {}

void VideoStats::record(std::chrono::nanoseconds codificacao, std::uint64_t bytes, std::uint32_t width,
                        std::uint32_t height) {
  ++quadros_;
  codificacao_ += codificacao;
  bytes_ += bytes;
  width_ = width;
  height_ = height;
}

std::optional<std::string> VideoStats::report_if_due(std::string_view rotulo,
                                                     std::optional<double> custo_ms) {
  const auto agora = relogio_->now();
  const auto passado = agora - ultimo_relatorio_;
  if (passado < std::chrono::seconds(5) || quadros_ == 0) return std::nullopt;
  const double segundos = std::chrono::duration<double>(passado).count();
  const double quadros = quadros_;
  const double ms = std::chrono::duration<double, std::milli>(codificacao_).count();
  const double bytes = static_cast<double>(bytes_);
  std::string linha = std::string(rotulo) + " " + std::to_string(width_) + "x" + std::to_string(height_) +
                      ": " + decimal(quadros / segundos, 1) + " fps · captura " +
                      (custo_ms ? decimal(*custo_ms, 1) + " ms" : std::string("?")) +
                      "/quadro · codificação " + decimal(ms / quadros, 1) + " ms/quadro · " +
                      decimal(bytes / quadros / 1024, 1) + " KB/quadro · " +
                      decimal(bytes * 8 / segundos / 1'000'000, 2) + " Mbps · " + std::to_string(ociosos_) +
                      " tique(s) sem quadro novo";
  *this = VideoStats(*relogio_);
  return linha;
}

}  // namespace tarvonic::client
