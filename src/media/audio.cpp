#include "src/media/audio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "src/core/diario.hpp"
#include "src/media/audio_imp.hpp"
#include "src/util/console.hpp"

namespace tarvonic::audio {

std::atomic<std::uint64_t> DROPPED{0};

namespace {

constexpr double TAXA_DE_SAIDA = 48000.0;
constexpr std::uint32_t TAXA_MINIMA = 1000;
constexpr std::size_t CAPACIDADE_DA_SAIDA = 3840;
constexpr std::size_t CAPACIDADE_DOS_BLOCOS = 7680;
constexpr std::size_t TAMANHO_DO_PACOTE = 4000;

float limpo(float x) {
  if (!std::isfinite(x)) return 1.0f;
  return std::clamp(x, 0.0f, 32.0f);
}

}  // namespace

Gain::Gain(float x) : bits_(std::bit_cast<std::uint32_t>(limpo(x))) {}

void Gain::set(float x) { bits_.store(std::bit_cast<std::uint32_t>(limpo(x)), std::memory_order_relaxed); }

float Gain::get() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

void intercalar(std::span<const std::span<const float>> planos, std::vector<float>& out) {
  out.clear();
  if (planos.empty()) return;
  std::size_t quadros = planos.front().size();
  for (const auto& p : planos) quadros = std::min(quadros, p.size());
  out.reserve(quadros * planos.size());
  for (std::size_t i = 0; i < quadros; ++i)
    for (const auto& p : planos) out.push_back(p[i]);
}

Shaper::Shaper(std::size_t canais, double passo) : channels_(std::max<std::size_t>(canais, 1)), step_(passo) {
  output_.reserve(CAPACIDADE_DA_SAIDA);
}

void Shaper::push(std::span<const float> amostras, std::vector<float>& blocos) {
  const std::size_t n = amostras.size() / channels_;
  if (n == 0) return;
  const std::size_t c = channels_;
  // Frame -1 is the previous block's last one.
  auto esquerda = [&](std::ptrdiff_t i) {
    return i < 0 ? last_left_ : amostras[static_cast<std::size_t>(i) * c];
  };
  auto direita = [&](std::ptrdiff_t i) {
    if (i < 0) return last_right_;
    return amostras[static_cast<std::size_t>(i) * c + (c > 1 ? 1 : 0)];
  };
  const double ultimo = static_cast<double>(n - 1);
  while (position_ < ultimo) {
    const double base = std::floor(position_);
    const auto i = static_cast<std::ptrdiff_t>(base);
    const auto f = static_cast<float>(position_ - base);
    const float l0 = esquerda(i), l1 = esquerda(i + 1);
    const float r0 = direita(i), r1 = direita(i + 1);
    output_.push_back(l0 + (l1 - l0) * f);
    output_.push_back(r0 + (r1 - r0) * f);
    position_ += step_;
  }
  position_ -= static_cast<double>(n);
  last_left_ = esquerda(static_cast<std::ptrdiff_t>(n - 1));
  last_right_ = direita(static_cast<std::ptrdiff_t>(n - 1));

  const std::size_t inteiros = output_.size() / Processador::BLOCO * Processador::BLOCO;
  if (inteiros == 0) return;
  blocos.insert(blocos.end(), output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(inteiros));
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(inteiros));
}

Processador::Processador(Shaper shaper, opus_puro::Codificador encoder, rt::Sender<Packet> packets,
                         std::shared_ptr<Gain> gain)
    : shaper_(std::move(shaper)),
      packet_buffer_(TAMANHO_DO_PACOTE, 0),
      gain_(std::move(gain)),
      packets_(std::move(packets)),
      encoder_(std::move(encoder)) {
  blocks_.reserve(CAPACIDADE_DOS_BLOCOS);
}

rt::Result<Processador> Processador::novo(std::uint32_t rate, std::size_t channels,
                                          rt::Sender<Packet> packets, std::shared_ptr<Gain> gain) {
  // A rate of 0 (a description that said 0 Hz, or no number at all) would leave the resampler's
  // position where it is for ever, and a rate of a few hertz would make every 10 ms block
  // thousands of times longer while the capture holds its lock. No sound device runs that slow.
  if (rate < TAXA_MINIMA) return rt::fail("taxa de amostragem inválida (" + std::to_string(rate) + " Hz)");
  auto encoder = opus_puro::Codificador::novo();
  if (!encoder) return encoder.failure();
  return Processador(Shaper(channels, static_cast<double>(rate) / TAXA_DE_SAIDA), std::move(encoder).value(),
                     std::move(packets), std::move(gain));
}

void Processador::empurrar(std::span<const float> amostras) {
  shaper_.push(amostras, blocks_);
  if (blocks_.empty()) return;

  const float g = gain_ ? gain_->get() : 1.0f;
  if (g != 1.0f) {
    bool cortou = false;
    for (float& v : blocks_) {
      const float p = v * g;
      if (p < -1.0f || p > 1.0f) cortou = true;
      v = std::clamp(p, -1.0f, 1.0f);
    }
    if (cortou && !clip_warned_) {
      clip_warned_ = true;
      relatar("Áudio: o ganho está alto demais para o volume do computador e o som está sendo cortado.");
    }
  }

  for (std::size_t at = 0; at + BLOCO <= blocks_.size(); at += BLOCO) {
    const auto bloco = std::span<const float>(blocks_).subspan(at, BLOCO);
    const bool mudo = std::all_of(bloco.begin(), bloco.end(), [](float v) { return v == 0.0f; });
    Packet p;
    if (mudo && periodo_ != 0) {
      p.data = silencio_do_ciclo();
    } else {
      if (!mudo) retomar_o_ciclo();
      const int r = encoder_.codificar(bloco, packet_buffer_);
      if (r < 0) {
        relatar("Falha ao codificar áudio: Opus falhou ao codificar (erro " + std::to_string(r) + ")");
        continue;
      }
      p.data.assign(packet_buffer_.begin(), packet_buffer_.begin() + r);
      if (mudo) silencio_codificado(p.data);
    }
    if (!packets_ || !packets_.try_send(std::move(p))) DROPPED.fetch_add(1, std::memory_order_relaxed);
  }
  blocks_.clear();
}

namespace {
// A cycle counts once this many packets in a row repeat the ones a cycle earlier.
constexpr std::size_t JANELA_DO_CICLO = 16;
constexpr std::size_t MAIOR_CICLO = 8;
}  // namespace

void Processador::silencio_codificado(std::vector<std::uint8_t> pacote) {
  silencios_.push_back(std::move(pacote));
  if (silencios_.size() > JANELA_DO_CICLO + MAIOR_CICLO) silencios_.erase(silencios_.begin());
  const std::size_t n = silencios_.size();
  for (std::size_t p = 1; p <= MAIOR_CICLO && JANELA_DO_CICLO + p <= n; ++p) {
    bool repete = true;
    for (std::size_t i = n - JANELA_DO_CICLO; i < n && repete; ++i) repete = silencios_[i] == silencios_[i - p];
    if (repete) {
      periodo_ = p;
      saltados_ = 0;
      // The cycle from its oldest packet: the next silent block's packet comes first.
      silencios_.erase(silencios_.begin(), silencios_.end() - static_cast<std::ptrdiff_t>(p));
      return;
    }
  }
}

std::vector<std::uint8_t> Processador::silencio_do_ciclo() { return silencios_[saltados_++ % periodo_]; }

void Processador::retomar_o_ciclo() {
  if (periodo_ != 0) {
    // The encoder stands where the cycle was found; the blocks sent from it moved the stream on.
    const std::vector<float> zeros(BLOCO, 0.0f);
    for (std::size_t k = 0; k < saltados_ % periodo_; ++k) encoder_.codificar(zeros, packet_buffer_);
  }
  silencios_.clear();
  periodo_ = 0;
  saltados_ = 0;
}

// ---------------------------------------------------------------------------------------------
// The output object: what the capture's thread hands every block to.

namespace imp {

SaidaDeSom::SaidaDeSom(rt::Sender<Packet> packets, std::shared_ptr<Gain> gain) {
  estado_.packets = std::move(packets);
  estado_.gain = std::move(gain);
}

void SaidaDeSom::chegou(Tipo tipo, const Bloco& bloco) {
  if (tipo != Tipo::audio) return;
  std::lock_guard trava(mutex_);
  Estado& e = estado_;
  if (!bloco.descricao) return;
  const Descricao& d = *bloco.descricao;

  if ((d.flags & FORMATO_FLOAT) == 0 || d.bits != 32) {
    if (!std::exchange(e.warned, true)) {
      char flags[16];
      std::snprintf(flags, sizeof flags, "%#x", d.flags);
      diario("Som do computador: formato inesperado (flags " + std::string(d.flags == 0 ? "0x0" : flags) + ", " +
             std::to_string(d.bits) + " bits); som descartado");
    }
    return;
  }
  if (bloco.status != 0) {
    if (!std::exchange(e.warned, true)) {
      diario("Som do computador: não consegui ler o bloco de som (erro " + std::to_string(bloco.status) + ")");
    }
    return;
  }

  std::vector<std::span<const float>> buffers;
  for (std::size_t i = 0; i < std::min<std::size_t>(bloco.buffers.size(), 8); ++i) {
    if (bloco.buffers[i].data() != nullptr) buffers.push_back(bloco.buffers[i]);
  }
  if (buffers.empty()) return;

  std::span<const float> amostras;
  std::size_t canais;
  if (d.flags & FORMATO_NAO_INTERCALADO) {
    intercalar(buffers, e.interleaved);
    amostras = e.interleaved;
    canais = buffers.size();
  } else {
    amostras = buffers.front();
    canais = d.canais_por_quadro == 0 ? 1 : d.canais_por_quadro;
  }

  if (!e.processor) {
    const std::uint32_t taxa = taxa_inteira(d.taxa);
    diario("Som do computador: primeiro bloco, " + std::to_string(taxa) + " Hz, " + std::to_string(canais) +
           " canal(is)");
    auto p = Processador::novo(taxa, canais, e.packets, e.gain);
    if (!p) {
      diario("Som do computador: " + p.error());
      return;
    }
    e.processor.emplace(std::move(p).value());
  }
  e.processor->empurrar(amostras);
}

void SaidaDeSom::parou(std::string_view erro) { diario("Som do computador: a captura parou: " + std::string(erro)); }

std::uint32_t taxa_inteira(double taxa) {
  if (!(taxa > 0)) return 0;  // NaN too
  const double r = std::round(taxa);
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace imp

}  // namespace tarvonic::audio
