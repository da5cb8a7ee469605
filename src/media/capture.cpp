#include "src/media/capture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <stop_token>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "rt/thread.hpp"
#include "src/media/capture_imp.hpp"
#include "src/util/console.hpp"

namespace tarvonic::capture {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps up to `d`; false when `stop` was requested (at once, not after the sleep).
bool dormir(std::stop_token stop, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::uint32_t par_minimo_2(std::uint32_t v) {
  v &= ~1u;
  return v < 3 ? 2 : v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversions.

Bytes rgba_to_rgb(std::span<const std::uint8_t> rgba) {
  const std::size_t n = rgba.size() / 4;
  Bytes out(n * 3);
  // libyuv's ARGB→RGB24 keeps the first three bytes of every four in order, whatever they mean.
  constexpr std::size_t bloco = std::size_t{1} << 28;
  for (std::size_t feito = 0; feito < n; feito += bloco) {
    const auto k = static_cast<int>(std::min(bloco, n - feito));
    libyuv::ARGBToRGB24(rgba.data() + 4 * feito, 0, out.data() + 3 * feito, 0, k, 1);
  }
  return out;
}

namespace {

// One row of BGRX pixels to RGBA with alpha 255, a whole pixel at a time (vectorised at -O3).
using Palavra = std::uint32_t __attribute__((may_alias, aligned(1)));
void linha_bgra_para_rgba(const std::uint8_t* __restrict origem, std::uint8_t* __restrict destino,
                          std::uint32_t width) {
  const auto* s = reinterpret_cast<const Palavra*>(origem);
  auto* d = reinterpret_cast<Palavra*>(destino);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t v = s[x];
    if constexpr (std::endian::native == std::endian::little) {
      d[x] = ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu) | 0xff000000u;
    } else {
      d[x] = ((v & 0xff00u) << 16) | (v & 0xff0000u) | ((v >> 16) & 0xff00u) | 0xffu;
    }
  }
}

}  // namespace

void bgra_para_rgba(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                    std::size_t bytes_per_row, Bytes& out) {
  const std::size_t linha = std::size_t{width} * 4;
  out.resize(linha * height);
  std::uint32_t y = 0;
  if (bytes_per_row >= linha) {
    for (; y < height; ++y) {
      const std::size_t inicio = std::size_t{y} * bytes_per_row;
      if (inicio + linha > bgra.size()) break;
      linha_bgra_para_rgba(bgra.data() + inicio, out.data() + std::size_t{y} * linha, width);
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * linha), out.end(), std::uint8_t{0});
}

void bgra_para_rgb(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                   std::size_t bytes_per_row, Bytes& out) {
  const std::size_t linha = std::size_t{width} * 3;
  out.resize(linha * height);
  std::uint32_t linhas = 0;  // the whole rows the input holds
  if (width > 0 && bytes_per_row >= std::size_t{width} * 4) {
    while (linhas < height && std::size_t{linhas} * bytes_per_row + std::size_t{width} * 4 <= bgra.size()) ++linhas;
  }
  // libyuv's ARGB is B, G, R, A in memory and its RAW is R, G, B: what the rows hold, and what we want.
  if (linhas > 0) {
    libyuv::ARGBToRAW(bgra.data(), static_cast<int>(bytes_per_row), out.data(), static_cast<int>(linha),
                      static_cast<int>(width), static_cast<int>(linhas));
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::size_t{linhas} * linha), out.end(), std::uint8_t{0});
}

Bytes bgra_para_rgba(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                     std::size_t bytes_per_row) {
  Bytes out;
  bgra_para_rgba(bgra, width, height, bytes_per_row, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scaler: a separable box filter. Each output pixel is the plain mean of the source pixels whose
// centres fall inside its footprint (scaled by the reduction factor), computed on colour that is
// multiplied by alpha first (skipped when every pixel is opaque, the usual case for a screen).

namespace {

// The source span of each output position along one axis.
struct Janela {
  std::uint32_t inicio;
  std::uint32_t quantos;
  std::uint64_t reciproco;  // ceil(2^32 / quantos): division by multiplication
};

std::vector<Janela> janelas(std::uint32_t origem, std::uint32_t destino) {
  std::vector<Janela> out(destino);
  const double escala = static_cast<double>(origem) / destino;
  const double fator = std::max(escala, 1.0);
  const double alcance = 0.5 * fator;
  for (std::uint32_t x = 0; x < destino; ++x) {
    const double centro = (x + 0.5) * escala;
    auto xmin = static_cast<std::int64_t>(std::floor(centro - alcance + 0.5));
    auto xmax = static_cast<std::int64_t>(std::floor(centro + alcance + 0.5));
    xmin = std::clamp<std::int64_t>(xmin, 0, origem);
    xmax = std::clamp<std::int64_t>(xmax, 0, origem);
    // Keep only the pixels the box covers: (i + 0.5 − centro) / fator in (−0.5, 0.5].
    std::int64_t a = xmax, b = xmin;
    for (std::int64_t i = xmin; i < xmax; ++i) {
      const double t = (i + 0.5 - centro) / fator;
      if (t > -0.5 && t <= 0.5) {
        a = std::min(a, i);
        b = std::max(b, i + 1);
      }
    }
    if (b <= a) {  // rounding left nothing: take the nearest pixel
      a = std::clamp<std::int64_t>(static_cast<std::int64_t>(centro), 0, origem - 1);
      b = a + 1;
    }
    const auto n = static_cast<std::uint32_t>(b - a);
    out[x] = {static_cast<std::uint32_t>(a), n, ((std::uint64_t{1} << 32) + n - 1) / n};
  }
  return out;
}

bool todo_opaco(const Bytes& rgba) {
  bool opaco = true;
  for (std::size_t i = 3; i < rgba.size(); i += 4) opaco &= rgba[i] == 255;
  return opaco;
}

inline std::uint8_t media(std::uint32_t soma, const Janela& j) {
  return static_cast<std::uint8_t>(((soma + j.quantos / 2) * j.reciproco) >> 32);
}

}  // namespace

struct Scaler::Buffers {
  std::uint32_t de_w = 0, de_h = 0, para_w = 0, para_h = 0;
  std::vector<Janela> horizontal, vertical;
  Bytes premultiplicado;
  Bytes intermediario;  // one row after the vertical pass (or the halved picture)
  RawFrame rgba;        // an RGB frame made RGBA for scaling
  std::vector<std::uint32_t> somas;

  void preparar(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
    if (sw == de_w && sh == de_h && dw == para_w && dh == para_h) return;
    de_w = sw, de_h = sh, para_w = dw, para_h = dh;
    horizontal = janelas(sw, dw);
    vertical = janelas(sh, dh);
  }

  // An RGB frame as RGBA, opaque, in `rgba`.
  const RawFrame& como_rgba(const RawFrame& frame) {
    rgba.width = frame.width;
    rgba.height = frame.height;
    rgba.bytes_per_pixel = 4;
    rgba.pixels.resize(frame.pixels.size() / 3 * 4);
    // libyuv's RGB24 → ARGB keeps each pixel's three bytes in their order and adds an opaque
    // fourth: R, G, B becomes R, G, B, 255.
    libyuv::RGB24ToARGB(frame.pixels.data(), static_cast<int>(frame.width) * 3, rgba.pixels.data(),
                        static_cast<int>(frame.width) * 4, static_cast<int>(frame.width),
                        static_cast<int>(frame.height));
    return rgba;
  }

  // Exact halving of an opaque picture (a HiDPI screen): libyuv's box filter gives the same means,
  // several times faster.
  CapturedFrame pela_metade(const RawFrame& frame, std::uint32_t w, std::uint32_t h) {
    intermediario.resize(std::size_t{w} * h * 4);
    libyuv::ARGBScale(frame.pixels.data(), static_cast<int>(frame.width * 4), static_cast<int>(frame.width),
                      static_cast<int>(frame.height), intermediario.data(), static_cast<int>(w * 4),
                      static_cast<int>(w), static_cast<int>(h), libyuv::kFilterBox);
    return CapturedFrame{rgba_to_rgb(intermediario), w, h};
  }

  // The frame's colour multiplied by its alpha, in `premultiplicado`.
  const std::uint8_t* premultiplicar(const Bytes& pixels) {
    const std::uint8_t* origem = pixels.data();
    premultiplicado.resize(pixels.size());
    const std::size_t n = pixels.size() / 4;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t a = origem[4 * i + 3];
      for (int c = 0; c < 3; ++c) premultiplicado[4 * i + c] = static_cast<std::uint8_t>((origem[4 * i + c] * a + 127) / 255);
      premultiplicado[4 * i + 3] = static_cast<std::uint8_t>(a);
    }
    return premultiplicado.data();
  }

  // The vertical pass of one output row: the mean of the source rows `jv` spans, a whole row at a
  // time (the sums vectorise), into `intermediario`.
  void media_das_linhas(const std::uint8_t* origem, std::size_t passo, const Janela& jv) {
    std::fill(somas.begin(), somas.end(), 0);
    for (std::uint32_t k = 0; k < jv.quantos; ++k) {
      const std::uint8_t* s = origem + std::size_t{jv.inicio + k} * passo;
      std::uint32_t* soma = somas.data();
      for (std::size_t i = 0; i < passo; ++i) soma[i] += s[i];
    }
    std::uint8_t* linha = intermediario.data();
    if (jv.quantos < 128) {
      // Division by multiplication in 32 bits, exact for these sums, so that it vectorises.
      const std::uint32_t metade = jv.quantos / 2, m = ((1u << 22) + jv.quantos - 1) / jv.quantos;
      const std::uint32_t* soma = somas.data();
      for (std::size_t i = 0; i < passo; ++i) linha[i] = static_cast<std::uint8_t>(((soma[i] + metade) * m) >> 22);
    } else {
      for (std::size_t i = 0; i < passo; ++i) linha[i] = media(somas[i], jv);
    }
  }

  // The horizontal pass of the row in `intermediario`, written to `d` as packed RGB of `w` pixels
  // (colour divided by alpha again when it was multiplied).
  void linha_rgb(bool opaco, std::uint32_t w, std::uint8_t* d) const {
    const std::uint8_t* linha = intermediario.data();
    for (std::uint32_t x = 0; x < w; ++x) {
      const Janela& j = horizontal[x];
      std::uint32_t soma[4] = {0, 0, 0, 0};
      const std::uint8_t* p = linha + std::size_t{j.inicio} * 4;
      for (std::uint32_t k = 0; k < j.quantos; ++k)
        for (int c = 0; c < 4; ++c) soma[c] += p[4 * k + c];
      std::uint8_t px[4];
      for (int c = 0; c < 4; ++c) px[c] = media(soma[c], j);
      if (!opaco) {
        const std::uint32_t a = px[3];
        for (int c = 0; c < 3; ++c)
          px[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (px[c] * 255u + a / 2) / a));
      }
      d[3 * x] = px[0];
      d[3 * x + 1] = px[1];
      d[3 * x + 2] = px[2];
    }
  }

  // An RGBA frame of both sides at least 1 reduced to w × h: vertical pass first, into one row of
  // the source's width, then the horizontal pass of that row, straight to packed RGB.
  CapturedFrame reduzir(const RawFrame& frame, std::uint32_t w, std::uint32_t h) {
    const bool opaco = todo_opaco(frame.pixels);
    if (opaco && frame.width == 2 * w && frame.height == 2 * h) return pela_metade(frame, w, h);
    preparar(frame.width, frame.height, w, h);
    const std::uint8_t* origem = opaco ? frame.pixels.data() : premultiplicar(frame.pixels);
    CapturedFrame out{Bytes(std::size_t{w} * h * 3), w, h};
    const std::size_t passo = std::size_t{frame.width} * 4;
    somas.resize(passo);
    intermediario.resize(passo);
    for (std::uint32_t y = 0; y < h; ++y) {
      media_das_linhas(origem, passo, vertical[y]);
      linha_rgb(opaco, w, out.rgb.data() + std::size_t{y} * w * 3);
    }
    return out;
  }
};

Scaler::Scaler() : b_(std::make_unique<Buffers>()) {}
Scaler::~Scaler() = default;
Scaler::Scaler(Scaler&&) noexcept = default;
Scaler& Scaler::operator=(Scaler&&) noexcept = default;

std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width) {
  std::uint32_t w = width, h = height;
  if (max_width != 0 && width > max_width) {
    w = max_width;
    h = static_cast<std::uint32_t>(std::uint64_t{height} * max_width / width);
    if (h == 0) h = 1;
  }
  return {par_minimo_2(w), par_minimo_2(h)};
}

rt::Result<CapturedFrame> Scaler::scale(const RawFrame& frame, std::uint32_t max_width) {
  const unsigned bpp = frame.bytes_per_pixel == 3 ? 3u : 4u;
  const std::uint64_t esperado = std::uint64_t{frame.width} * frame.height * bpp;
  if (frame.pixels.size() != esperado) {
    return rt::fail("quadro com " + std::to_string(frame.pixels.size()) + " bytes, esperado " +
                    std::to_string(esperado) + " para " + std::to_string(frame.width) + "x" +
                    std::to_string(frame.height));
  }
  const auto [w, h] = scaled_size(frame.width, frame.height, max_width);
  if (w == frame.width && h == frame.height) {
    if (bpp == 3) return CapturedFrame{frame.pixels, w, h};
    return CapturedFrame{rgba_to_rgb(frame.pixels), w, h};
  }
  // Rare (the screen wider than the limit, or an odd side): made RGBA, opaque, and scaled as such.
  if (bpp == 3) return scale(b_->como_rgba(frame), max_width);
  if (frame.width == 0 || frame.height == 0) {
    return rt::fail("quadro inválido para redução: imagem de " + std::to_string(frame.width) + "x" +
                    std::to_string(frame.height) + " pixels");
  }
  return b_->reduzir(frame, w, h);
}

// ---------------------------------------------------------------------------------------------
// Displays.

rt::Result<DescricaoDoMonitor> pick_from(const std::vector<DescricaoDoMonitor>& telas,
                                         std::optional<std::uint32_t> requested, std::string* aviso_out) {
  if (requested) {
    for (const auto& t : telas)
      if (t.id == *requested) return t;
    const std::string texto = "Monitor " + std::to_string(*requested) + " não está mais ligado; usando o principal";
    if (aviso_out) *aviso_out = texto;
  }
  for (const auto& t : telas)
    if (t.principal) return t;
  if (!telas.empty()) return telas.front();
  return rt::fail("nenhum monitor encontrado");
}

rt::Result<DescricaoDoMonitor> imp::Estrada::escolher(std::optional<std::uint32_t> monitor) const {
  auto lista = telas();
  if (!lista) return lista.failure();
  std::string texto;
  auto r = pick_from(*lista, monitor, &texto);
  if (!texto.empty()) relatar(texto);
  return r;
}

rt::Result<DescricaoDoMonitor> pick_monitor(std::optional<std::uint32_t> requested) {
  return imp::estrada().escolher(requested);
}

std::vector<MonitorInfo> monitors_of(const std::vector<DescricaoDoMonitor>& telas) {
  std::vector<MonitorInfo> out;
  out.reserve(telas.size());
  for (const auto& t : telas) {
    MonitorInfo m;
    m.id = t.id;
    m.name = t.nome.empty() ? "Monitor " + std::to_string(t.id) : t.nome;
    m.width = t.largura;
    m.height = t.altura;
    m.primary = t.principal;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    if (a.primary != b.primary) return a.primary;
    return a.id < b.id;
  });
  return out;
}

std::vector<MonitorInfo> monitors() {
  auto lista = imp::estrada().telas();
  if (!lista) {
    relatar("Não consegui listar os monitores: " + lista.error());
    return {};
  }
  return monitors_of(*lista);
}

// ---------------------------------------------------------------------------------------------
// Continuous capture.

namespace {

std::chrono::microseconds espera_de_quadro(std::chrono::microseconds intervalo) {
  return std::max<std::chrono::microseconds>(intervalo * 20, std::chrono::milliseconds(500));
}

}  // namespace

ContinuousCapture::~ContinuousCapture() = default;
ContinuousCapture::ContinuousCapture(ContinuousCapture&&) noexcept = default;
ContinuousCapture& ContinuousCapture::operator=(ContinuousCapture&&) noexcept = default;

bool ContinuousCapture::preferred() const { return source_ && source_->preferido(); }

void ContinuousCapture::devolver(Bytes pixels) {
  if (source_) source_->devolver(std::move(pixels));
}

rt::Result<ContinuousCapture> ContinuousCapture::start(std::optional<std::uint32_t> monitor,
                                                        std::chrono::microseconds interval) {
  auto g = imp::estrada().gravar(monitor, interval);
  if (!g) return g.failure();
  ContinuousCapture c;
  c.frame_wait_ = espera_de_quadro(interval);
  c.frames_ = std::move(g->quadros);
  c.source_ = std::move(g->gravador);
  return c;
}

rt::Result<std::optional<CapturedFrame>> ContinuousCapture::next_frame(std::uint32_t max_width,
                                                                       std::stop_token stop) {
  const std::atomic<std::uint32_t> limite{max_width};
  return next_frame(limite, stop);
}

rt::Result<std::optional<CapturedFrame>> ContinuousCapture::next_frame(const std::atomic<std::uint32_t>& max_width,
                                                                       std::stop_token stop) {
  auto p = frames_.recv_for(stop, frame_wait_);
  if (!p.item) {
    if (p.closed) return rt::fail("a captura contínua foi encerrada");
    return std::optional<CapturedFrame>{};
  }
  RawFrame frame = std::move(*p.item);
  while (auto mais = frames_.try_recv()) {
    source_->devolver(std::move(frame.pixels));
    frame = std::move(*mais);
  }
  const std::uint32_t limite = max_width.load();
  // An RGB frame already at its size goes on as it is, without a copy.
  if (frame.bytes_per_pixel == 3 && frame.pixels.size() == std::size_t{frame.width} * frame.height * 3 &&
      scaled_size(frame.width, frame.height, limite) == std::pair(frame.width, frame.height)) {
    return std::optional<CapturedFrame>{CapturedFrame{std::move(frame.pixels), frame.width, frame.height}};
  }
  auto r = scaler_.scale(frame, limite);
  source_->devolver(std::move(frame.pixels));
  if (!r) return r.failure();
  return std::optional<CapturedFrame>{std::move(*r)};
}

// ---------------------------------------------------------------------------------------------
// The frame pump.

PumpTiming pump_timing(std::uint32_t fps) {
  PumpTiming t{};
  t.fps = std::clamp<std::uint32_t>(fps, 1, 60);
  t.interval = std::chrono::microseconds(1'000'000 / t.fps);
  t.pace = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(0.75 * t.interval.count() * 1000.0)));
  t.frame_wait = espera_de_quadro(t.interval);
  return t;
}

rt::Result<std::unique_ptr<FramePump>> FramePump::start(std::optional<std::uint32_t> monitor,
                                                         std::uint32_t max_width, std::uint32_t fps,
                                                         std::function<void()> ao_quadro) {
  const PumpTiming timing = pump_timing(fps);
  std::unique_ptr<FramePump> pump(new FramePump());
  pump->shared_ = std::make_shared<Shared>();
  pump->shared_->max_width.store(max_width);

  std::promise<rt::Result<void>> relato;
  auto resposta = relato.get_future();
  pump->thread_ = rt::start_jthread("tarvonic-captura", [shared = pump->shared_, monitor, timing,
                                                       relato = std::move(relato),
                                                       ao_quadro = std::move(ao_quadro)](std::stop_token stop) mutable {
    // Nothing may escape a thread; an exception before the report leaves the promise broken,
    // which the starter reads as a dead thread.
    try {
      auto captura = ContinuousCapture::start(monitor, timing.interval);
      if (!captura) {
        relato.set_value(captura.failure());
        return;
      }
      {
        std::lock_guard lk(shared->captura_mutex);
        shared->captura = &*captura;
      }
      // Before the capture goes, however the thread ends.
      struct Saida {
        Shared& s;
        ~Saida() {
          std::lock_guard lk(s.captura_mutex);
          s.captura = nullptr;
        }
      } saida{*shared};
      relato.set_value(rt::Result<void>{});
      std::optional<Clock::time_point> guardado;
      while (!stop.stop_requested()) {
        if (guardado) {
          const auto resta = timing.pace - (Clock::now() - *guardado);
          if (resta > Clock::duration::zero() && !dormir(stop, resta)) break;
        }
        const auto t0 = Clock::now();
        auto r = captura->next_frame(shared->max_width, stop);
        if (!r) {
          relatar("Falha ao capturar a tela: " + r.error());
          dormir(stop, std::chrono::milliseconds(200));
          continue;
        }
        if (!*r) continue;
        const auto agora = Clock::now();
        shared->cost.total.fetch_add(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(agora - t0).count()));
        shared->cost.frames.fetch_add(1);
        guardado = agora;
        std::optional<CapturedFrame> velho;
        {
          std::lock_guard lk(shared->slot_mutex);
          velho = std::exchange(shared->slot, std::move(**r));
        }
        if (velho) captura->devolver(std::move(velho->rgb));
        if (ao_quadro) ao_quadro();
      }
    } catch (const std::exception& e) {
      relatar(std::string("Falha ao capturar a tela: ") + e.what());
    }
  });

  // No time limit: a thread given up on would stay blocked on the server all the same, one more for
  // every later try.
  try {
    auto r = resposta.get();
    if (!r) return r.failure();
  } catch (const std::future_error&) {
    return rt::fail("a thread de captura morreu ao iniciar");
  }
  return pump;
}

FramePump::~FramePump() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::optional<CapturedFrame> FramePump::take() {
  std::lock_guard lk(shared_->slot_mutex);
  std::optional<CapturedFrame> out = std::move(shared_->slot);
  shared_->slot.reset();
  return out;
}

void FramePump::devolver(Bytes pixels) {
  std::lock_guard lk(shared_->captura_mutex);
  if (shared_->captura) shared_->captura->devolver(std::move(pixels));
}

void FramePump::ajustar_largura(std::uint32_t width) { shared_->max_width.store(width); }

}  // namespace tarvonic::capture
