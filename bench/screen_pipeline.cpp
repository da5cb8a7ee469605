// The screen pipeline against the GStreamer pipeline a Linux user would otherwise run, at
// 1280×800 on a private Xvfb. The content is drawn by a separate process (this program started
// again with --content=NAME), so its CPU is not ours: a still desktop, typing in an editor, and a
// scrolling window with a dialog moving over it.
//
// BM_Live/<scenario> (once each): the frame pump at 30 fps, max width 1280, taken every 33 ms
// as the backend connection's capture tick does and encoded to H.264 at 1.5 Mbit/s; this
// process's CPU (getrusage) and global operator new calls over the run, the bitrate reached;
// then gst-launch-1.0 (ximagesrc → videoconvert → openh264enc) on the same content for the same
// frame count under /usr/bin/time, with use-damage off and on.
// The other entries time one step per frame on frames recorded from the scenario (counters
// p50_ms and p95_ms are per frame). A summary table follows Google Benchmark's output.
// Figures are printed, never checked.
//
// Own flag (before Google Benchmark's): --live_seconds=N, the length of each live run (10).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/core/x11.hpp"
#include "src/media/capture.hpp"
#include "src/media/capture_x11.hpp"
#include "src/media/h264.hpp"
#include "src/media/i420.hpp"

// Xlib last: its macros clash with names in the project's headers.
#include "bench/screen_content.hpp"
#include "bench/screen_lab.hpp"

// ---------------------------------------------------------------------------------------------
// Every call of the global operator new in this process is counted (all threads).

namespace {
std::atomic<std::uint64_t> g_news{0};

void* contar(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* contar_alinhado(std::size_t n, std::align_val_t a) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  const std::size_t al = std::max(static_cast<std::size_t>(a), sizeof(void*));
  return ::posix_memalign(&p, al, n == 0 ? 1 : n) == 0 ? p : nullptr;
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = contar(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = contar(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return contar(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return contar(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = contar_alinhado(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = contar_alinhado(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return contar_alinhado(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return contar_alinhado(n, a);
}
// The counting new above takes its memory from malloc, so free is the matching release; GCC
// cannot see that once it inlines these into their callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tarvonic;
using bench::Scenario;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1280, kH = 800, kFps = 30, kBitrate = 1'500'000;
constexpr auto kTick = std::chrono::milliseconds(33);
constexpr int kRecorded = 60;  // frames recorded per scenario for the step timings: 2 s of content
constexpr Scenario kScenarios[] = {Scenario::desktop, Scenario::typing, Scenario::scrolling};

double g_live_seconds = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank, as the house p95 of the repetitions.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(k, 1, v.size()) - 1];
}
double p95(const std::vector<double>& v) { return quantile(v, 0.95); }

double cpu_self_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

double cpu_thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------------------------
// What the summary prints: per-frame samples of each step, and the live runs.

std::map<std::string, std::map<Scenario, std::vector<double>>> g_steps;  // step → scenario → ms per frame
struct JpegFigures {
  std::vector<double> ms;
  double bytes = 0;  // mean per frame
};
std::map<std::pair<Scenario, int>, JpegFigures> g_jpeg;

struct GstRun {
  bool ran = false;
  std::string error;
  std::uint64_t frames = 0;
  double cpu = 0, wall = 0, xvfb = 0;  // seconds
};

// Counters of a live run from its start, or from its steady part on (after the first second,
// once the start-up and the first IDR picture are behind it).
struct Tally {
  double seconds = 0, cpu = 0, encode_thread = 0;
  std::uint64_t frames = 0, bytes = 0, news = 0;
  Tally operator-(const Tally& o) const {
    return {seconds - o.seconds, cpu - o.cpu,     encode_thread - o.encode_thread,
            frames - o.frames,   bytes - o.bytes, news - o.news};
  }
};

// The recorder's own timing of each tick during the live runs (capture::imp::medir): the grab,
// the comparison with the previous grab (with the pointer query), and making the frame when one
// went out (BGRX -> RGBA and the pointer).
struct RecorderProbe {
  std::vector<double> grab_ms, compare_ms, make_ms;
};

struct LiveRun {
  bool ran = false;
  std::string error;
  Tally whole, steady;
  std::uint64_t keyframes = 0;
  double xvfb = 0;
  double start_ms = 0;  // FramePump::start until it returned
  std::vector<double> encode_ms;
  double pump_cost_us = 0;  // CaptureCost total / frames
  GstRun gst[2];            // use-damage=false, use-damage=true
  RecorderProbe probe;
};
std::map<Scenario, LiveRun> g_live;
std::optional<GstRun> g_gst_startup;

std::mutex g_probe_mutex;
RecorderProbe* g_probe_now = nullptr;
void probe_tick(const capture::imp::CustoDoTique& t) {
  std::lock_guard lk(g_probe_mutex);
  if (!g_probe_now) return;
  g_probe_now->grab_ms.push_back(std::chrono::duration<double, std::milli>(t.captura).count());
  g_probe_now->compare_ms.push_back(std::chrono::duration<double, std::milli>(t.comparacao).count());
  if (t.enviado) g_probe_now->make_ms.push_back(std::chrono::duration<double, std::milli>(t.conversao).count());
}

// ---------------------------------------------------------------------------------------------
// The lab: one Xvfb, one content process at a time, and the frames recorded from it.

std::string g_self;  // this program, started again as the content process
std::filesystem::path g_tmp;

class Lab {
 public:
  static Lab& get() {
    static Lab lab;
    started_ = true;
    return lab;
  }
  static bool started() { return started_; }

  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  pid_t xvfb_pid() const { return x_ ? x_->pid() : -1; }
  bench::ShmGrab* grabber() { return grab_.get(); }

  // The scenario on the screen, settled; false (see error()) when it cannot be shown.
  bool show(Scenario s) {
    if (!error_.empty()) return false;
    if (shown_ == s && content_.running() && !content_.ended()) return true;
    content_.stop();
    bench::Child::Options o;
    o.env = {{"DISPLAY", display_}};
    o.stdout_pipe = true;
    o.stderr_path = (g_tmp / "content.err").string();
    content_ = bench::Child({g_self, std::string("--content=") + bench::scenario_name(s)}, o);
    if (content_.read_line(std::chrono::seconds(10)) != "pronto") {
      error_ = std::string("the content process for ") + bench::scenario_name(s) + " did not start";
      return false;
    }
    shown_ = s;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }

  struct Recording {
    std::vector<capture::RawFrame> rgba;  // as the recorder delivers them
    std::vector<std::vector<std::uint8_t>> rgb;
    std::vector<double> grab_ms;  // the paced stand-in grabs that recorded them
  };

  // kRecorded frames of the scenario, one per frame period; only the last scenario asked for is
  // kept.
  const Recording* frames(Scenario s) {
    if (recorded_ && recorded_->first == s) return &recorded_->second;
    recorded_.reset();
    if (!show(s)) return nullptr;
    Recording r;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRecorded; ++i) {
      std::this_thread::sleep_until(t0 + i * std::chrono::microseconds(1'000'000 / kFps));
      const auto a = Clock::now();
      if (!grab_->grab()) {
        error_ = "XShmGetImage failed";
        return nullptr;
      }
      r.grab_ms.push_back(ms(Clock::now() - a));
      capture::RawFrame f{
          capture::bgra_para_rgba(grab_->pixels(), grab_->width(), grab_->height(), grab_->bytes_per_row()),
          grab_->width(), grab_->height()};
      r.rgb.push_back(capture::rgba_to_rgb(f.pixels));
      r.rgba.push_back(std::move(f));
    }
    auto& pacing = g_steps["grab (stand-in, paced at 30 fps while recording)"][s];
    pacing.insert(pacing.end(), r.grab_ms.begin(), r.grab_ms.end());
    recorded_.emplace(s, std::move(r));
    return &recorded_->second;
  }

 private:
  Lab() {
    x_ = std::make_unique<bench::Xvfb>(std::vector<std::string>{"-screen", "0", "1280x800x24"});
    if (!x_->running()) {
      error_ = x_->error();
      return;
    }
    display_ = x_->display();
    // Before any other thread exists: the recorder connects to $DISPLAY.
    ::setenv("DISPLAY", display_.c_str(), 1);
    conexao_ = x11::ConexaoX::abrir();
    if (!conexao_) {
      error_ = "cannot connect to " + display_;
      return;
    }
    grab_ = bench::ShmGrab::open(conexao_.dpy(), &error_);
    if (grab_ && (grab_->width() != kW || grab_->height() != kH)) error_ = "Xvfb screen is not 1280x800";
  }

  static inline bool started_ = false;
  std::unique_ptr<bench::Xvfb> x_;
  std::string display_, error_;
  x11::ConexaoX conexao_;
  std::unique_ptr<bench::ShmGrab> grab_;
  bench::Child content_;
  std::optional<Scenario> shown_;
  std::optional<std::pair<Scenario, Recording>> recorded_;
};

const Lab::Recording* recording(benchmark::State& state, Scenario s) {
  const Lab::Recording* r = Lab::get().frames(s);
  if (r == nullptr) state.SkipWithError(Lab::get().error().c_str());
  return r;
}

// Runs `step(i)` once per iteration for frame i and keeps each duration; `prepare(i)` runs
// before it, outside the timing.
template <class Prepare, class Step>
void per_frame(benchmark::State& state, const std::string& name, Scenario s, Prepare&& prepare, Step&& step) {
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare(i);
    state.ResumeTiming();
    const auto a = Clock::now();
    step(i);
    t.push_back(ms(Clock::now() - a));
    ++i;
  }
  state.counters["p50_ms"] = quantile(t, 0.5);
  state.counters["p95_ms"] = quantile(t, 0.95);
  auto& all = g_steps[name][s];
  all.insert(all.end(), t.begin(), t.end());
}
auto nada = [](std::size_t) {};

// ---------------------------------------------------------------------------------------------
// The steps, one frame per iteration.

// Stand-in for the recorder's grab: one XShmGetImage of the whole 1280×800 root window, while the
// content process draws.
void BM_GrabStandIn(benchmark::State& state, Scenario s) {
  if (!Lab::get().show(s)) return state.SkipWithError(Lab::get().error().c_str());
  bench::ShmGrab* g = Lab::get().grabber();
  bool ok = true;
  per_frame(state, "grab (stand-in: XShmGetImage)", s, nada, [&](std::size_t) { ok &= g->grab(); });
  if (!ok) state.SkipWithError("XShmGetImage failed");
}

// Stand-in for the recorder's change check: memcmp of a frame with the one grabbed a frame
// period before it (stops at the first difference, so a still screen is the dearest case).
void BM_ChangeCheckStandIn(benchmark::State& state, Scenario s) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  const std::size_t n = r->rgba.size();
  std::size_t mudou = 0;
  per_frame(state, "change check (stand-in: memcmp)", s, nada, [&](std::size_t i) {
    const auto& a = r->rgba[i % n].pixels;
    const auto& b = r->rgba[(i + 1) % n].pixels;
    const int c = std::memcmp(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(c);
    mudou += c != 0;
  });
  state.counters["changed"] = static_cast<double>(mudou) / static_cast<double>(state.iterations());
}

// The recorder's BGRX rows to the RawFrame's RGBA (bgra_para_rgba).
void BM_BgraToRgba(benchmark::State& state, Scenario s) {
  if (!Lab::get().show(s)) return state.SkipWithError(Lab::get().error().c_str());
  bench::ShmGrab* g = Lab::get().grabber();
  g->grab();
  per_frame(state, "BGRX -> RGBA (bgra_para_rgba)", s, nada, [&](std::size_t) {
    auto f = capture::bgra_para_rgba(g->pixels(), g->width(), g->height(), g->bytes_per_row());
    benchmark::DoNotOptimize(f.data());
  });
}

// What the recorder does now: the BGRX rows straight to packed RGB (bgra_para_rgb).
void BM_BgraToRgb(benchmark::State& state, Scenario s) {
  if (!Lab::get().show(s)) return state.SkipWithError(Lab::get().error().c_str());
  bench::ShmGrab* g = Lab::get().grabber();
  g->grab();
  capture::Bytes f;
  per_frame(state, "BGRX -> RGB (bgra_para_rgb)", s, nada, [&](std::size_t) {
    capture::bgra_para_rgb(g->pixels(), g->width(), g->height(), g->bytes_per_row(), f);
    benchmark::DoNotOptimize(f.data());
  });
}

// The recorder's change check: the grab's 128-bit XXH3 fingerprint, compared with the last one's.
void BM_Fingerprint(benchmark::State& state, Scenario s) {
  if (!Lab::get().show(s)) return state.SkipWithError(Lab::get().error().c_str());
  bench::ShmGrab* g = Lab::get().grabber();
  g->grab();
  per_frame(state, "change check (XXH3 fingerprint of the grab)", s, nada, [&](std::size_t) {
    const XXH128_hash_t h = XXH3_128bits(g->pixels().data(), g->pixels().size());
    benchmark::DoNotOptimize(h);
  });
}

// Scaler::scale on a RawFrame of the scenario: at 1280×800 with max width 1280 only RGBA → RGB;
// with `doubled`, the frames blown up to 2560×1600 (each pixel four times) and box-filtered back.
void BM_Scale(benchmark::State& state, Scenario s, bool doubled) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  const std::vector<capture::RawFrame>* fontes = &r->rgba;
  std::vector<capture::RawFrame> dobrados;
  if (doubled) {
    for (std::size_t k = 0; k < 8 && k < r->rgba.size(); ++k) {
      const auto& f = r->rgba[k * r->rgba.size() / 8];
      capture::RawFrame d{capture::Bytes(std::size_t{kW} * kH * 16), kW * 2, kH * 2};
      auto* px = reinterpret_cast<std::uint32_t*>(d.pixels.data());
      const auto* sx = reinterpret_cast<const std::uint32_t*>(f.pixels.data());
      for (std::uint32_t y = 0; y < kH * 2; ++y)
        for (std::uint32_t x = 0; x < kW * 2; ++x)
          px[std::size_t{y} * kW * 2 + x] = sx[std::size_t{y / 2} * kW + x / 2];
      dobrados.push_back(std::move(d));
    }
    fontes = &dobrados;
  }
  capture::Scaler scaler;
  capture::RawFrame entrada;
  bool ok = true;
  std::uint32_t saida_w = 0, saida_h = 0;
  // The frame is moved in, as the pump does; copying it is preparation, not timed.
  per_frame(
      state, doubled ? "scale 2560x1600 -> 1280x800 (Scaler)" : "scale 1280x800, RGBA -> RGB only (Scaler)",
      s, [&](std::size_t i) { entrada = (*fontes)[i % fontes->size()]; },
      [&](std::size_t) {
        auto out = scaler.scale(std::move(entrada), kW);
        ok &= out.ok();
        if (out) saida_w = out->width, saida_h = out->height;
      });
  if (!ok || saida_w != kW || saida_h != kH) state.SkipWithError("Scaler::scale failed or gave another size");
}

void BM_RgbToI420(benchmark::State& state, Scenario s) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  std::vector<std::uint8_t> i420(std::size_t{kW} * kH * 3 / 2);
  bool ok = true;
  per_frame(state, "RGB -> I420 (rgb_para_i420)", s, nada,
            [&](std::size_t i) { ok &= h264::rgb_para_i420(r->rgb[i % r->rgb.size()], kW, kH, i420).ok(); });
  if (!ok) state.SkipWithError("rgb_para_i420 failed");
}

// The same frames through the scalar form (the conversion's reference) and through libyuv's
// RAWToI420, whose luma is rounded otherwise (so not the stream's arithmetic): the yardsticks.
void BM_RgbToI420Escalar(benchmark::State& state, Scenario s) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  per_frame(state, "RGB -> I420 (scalar form)", s, nada, [&](std::size_t i) {
    h264::i420::converter({r->rgb[i % r->rgb.size()].data(), kW * 3, out.data(), kW, out.data() + kW * kH,
                           out.data() + kW * kH * 5 / 4, kW / 2, kW, kH},
                          h264::i420::Forma::escalar);
  });
}

void BM_RawToI420Libyuv(benchmark::State& state, Scenario s) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  bool ok = true;
  per_frame(state, "RGB -> I420 (libyuv RAWToI420)", s, nada, [&](std::size_t i) {
    ok &= libyuv::RAWToI420(r->rgb[i % r->rgb.size()].data(), kW * 3, out.data(), kW, out.data() + kW * kH, kW / 2,
                            out.data() + kW * kH * 5 / 4, kW / 2, kW, kH) == 0;
  });
  if (!ok) state.SkipWithError("RAWToI420 failed");
}

// Encoder::encode as a whole (it converts to I420 itself) on the scenario's frames in order, a
// new encoder per repetition, so the first frame is the IDR picture. `ajustes` departs from the
// stream's settings, one at a time, to show what each costs; `cpu_ms_per_frame` counts the
// encoder's own threads too.
void BM_Encode(benchmark::State& state, Scenario s, h264::Ajustes ajustes, const char* variante) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  auto enc = h264::Encoder::create(kW, kH, kFps, kBitrate, ajustes);
  if (!enc) return state.SkipWithError(enc.error().c_str());
  std::uint64_t bytes = 0;
  std::string erro;
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  per_frame(state, std::string("encode whole (Encoder::encode, incl. RGB -> I420)") + variante, s, nada, [&](std::size_t i) {
    const auto ts = std::chrono::nanoseconds(static_cast<std::int64_t>(i) * 1'000'000'000 / kFps);
    auto e = enc->encode(r->rgb[i % r->rgb.size()], kW, kH, ts);
    if (e) {
      bytes += e->bytes.size();
    } else {
      erro = e.error();
    }
  });
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  if (!erro.empty()) return state.SkipWithError(erro.c_str());
  const double cpu_ms = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e3 +
                        static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  state.counters["cpu_ms_per_frame"] = cpu_ms / static_cast<double>(state.iterations());
  const double por_quadro = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["bytes_per_frame"] = por_quadro;
  state.counters["kbit_s_at_30fps"] = por_quadro * 8 * kFps / 1000;
}

void BM_PictureHash(benchmark::State& state, Scenario s) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  per_frame(state, "picture_hash (JPEG road)", s, nada, [&](std::size_t i) {
    benchmark::DoNotOptimize(capture::picture_hash(r->rgb[i % r->rgb.size()]));
  });
}

void BM_EncodeJpeg(benchmark::State& state, Scenario s, int quality) {
  const auto* r = recording(state, s);
  if (r == nullptr) return;
  std::uint64_t bytes = 0;
  std::string erro;
  auto& fig = g_jpeg[{s, quality}];
  std::vector<double> t;
  for (auto _ : state) {
    const auto i = static_cast<std::size_t>(t.size());
    const auto a = Clock::now();
    auto j = capture::encode_jpeg(r->rgb[i * 3 % r->rgb.size()], kW, kH, static_cast<std::uint8_t>(quality));
    t.push_back(ms(Clock::now() - a));
    if (j) {
      bytes += j->size();
    } else {
      erro = j.error();
    }
  }
  if (!erro.empty()) return state.SkipWithError(erro.c_str());
  state.counters["p50_ms"] = quantile(t, 0.5);
  state.counters["p95_ms"] = quantile(t, 0.95);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(t.size());
  fig.ms.insert(fig.ms.end(), t.begin(), t.end());
  fig.bytes = static_cast<double>(bytes) / static_cast<double>(t.size());
}

// ---------------------------------------------------------------------------------------------
// Live runs.

// gst-launch-1.0 under /usr/bin/time on the lab's display for `frames` buffers.
GstRun run_gst(std::uint64_t frames, bool damage) {
  GstRun g;
  const auto tempo = (g_tmp / "gst.time").string();
  const auto err = (g_tmp / "gst.err").string();
  std::filesystem::remove(tempo);
  // The pipeline exactly as a user would type it.
  const std::vector<std::string> argv{"/usr/bin/time",
                                      "-f",
                                      "%U %S %e",
                                      "-o",
                                      tempo,
                                      "gst-launch-1.0",
                                      "-q",
                                      "ximagesrc",
                                      "display-name=" + Lab::get().display(),
                                      std::string("use-damage=") + (damage ? "true" : "false"),
                                      "num-buffers=" + std::to_string(frames),
                                      "!",
                                      "video/x-raw,framerate=30/1",
                                      "!",
                                      "videoconvert",
                                      "!",
                                      "openh264enc",
                                      "usage-type=screen",
                                      "complexity=medium",
                                      "bitrate=1500000",
                                      "!",
                                      "fakesink"};
  const auto x0 = bench::cpu_seconds_of(Lab::get().xvfb_pid());
  bench::Child::Options o;
  o.stderr_path = err;
  bench::Child c(argv, o);
  const int st = c.wait();
  const auto x1 = bench::cpu_seconds_of(Lab::get().xvfb_pid());
  std::ifstream f(tempo);
  double u = 0, s = 0, e = 0;
  if (st != 0 || !(f >> u >> s >> e)) {
    std::ifstream fe(err);
    std::string texto((std::istreambuf_iterator<char>(fe)), std::istreambuf_iterator<char>());
    g.error = "gst-launch-1.0 exited with " + std::to_string(st) + ": " + texto.substr(0, 300);
    return g;
  }
  g.ran = true;
  g.frames = frames;
  g.cpu = u + s;
  g.wall = e;
  if (x0 && x1) g.xvfb = *x1 - *x0;
  return g;
}

// Our pipeline as the backend connection runs it: the pump's newest frame taken every 33 ms and,
// when there is one, encoded and its pixels given back.
void run_ours(LiveRun& run) {
  const auto a = Clock::now();
  const double thr0 = cpu_thread_seconds();
  Tally t{0, cpu_self_seconds(), 0, 0, 0, g_news.load()};
  auto agora = [&] {
    Tally n = t;
    n.seconds = std::chrono::duration<double>(Clock::now() - a).count();
    n.cpu = cpu_self_seconds();
    n.encode_thread = cpu_thread_seconds() - thr0;
    n.news = g_news.load();
    return n;
  };
  const Tally inicio = t;
  std::optional<Tally> estavel;
  const auto x0 = bench::cpu_seconds_of(Lab::get().xvfb_pid());
  {
    std::lock_guard lk(g_probe_mutex);
    g_probe_now = &run.probe;
  }
  capture::imp::medir(&probe_tick);
  auto pump = capture::FramePump::start(std::nullopt, kW, kFps);
  run.start_ms = ms(Clock::now() - a);
  if (!pump) {
    run.error = "FramePump::start: " + pump.error();
    return;
  }
  std::optional<h264::Encoder> enc;
  run.encode_ms.reserve(static_cast<std::size_t>(g_live_seconds * kFps) + 8);
  const auto t0 = Clock::now();
  const auto fim =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_live_seconds));
  for (auto tick = t0 + kTick; tick <= fim; tick += kTick) {
    std::this_thread::sleep_until(tick);
    if (!estavel && tick - t0 >= std::chrono::seconds(1)) estavel = agora();
    auto f = (*pump)->take();
    if (!f) continue;
    const auto e0 = Clock::now();
    if (!enc || enc->width() != f->width || enc->height() != f->height) {
      auto novo = h264::Encoder::create(f->width, f->height, kFps, kBitrate);
      if (!novo) {
        run.error = "Encoder::create: " + novo.error();
        break;
      }
      enc.emplace(std::move(*novo));
    }
    auto e = enc->encode(f->rgb, f->width, f->height, e0 - t0);
    if (!e) {
      run.error = "Encoder::encode: " + e.error();
      break;
    }
    run.encode_ms.push_back(ms(Clock::now() - e0));
    (*pump)->devolver(std::move(f->rgb));
    t.bytes += e->bytes.size();
    run.keyframes += e->keyframe;
    ++t.frames;
  }
  const auto& cost = (*pump)->cost();
  if (const auto n = cost.frames.load())
    run.pump_cost_us = static_cast<double>(cost.total.load()) / static_cast<double>(n);
  // The steady part ends before the pump and the encoder are taken down; the whole run after.
  const Tally antes_do_fim = agora();
  pump->reset();
  enc.reset();
  capture::imp::medir(nullptr);
  {
    std::lock_guard lk(g_probe_mutex);
    g_probe_now = nullptr;
  }
  const Tally final = agora();
  run.whole = final - inicio;
  if (estavel) run.steady = antes_do_fim - *estavel;
  const auto x1 = bench::cpu_seconds_of(Lab::get().xvfb_pid());
  if (x0 && x1) run.xvfb = *x1 - *x0;
  run.ran = run.error.empty();
}

// CPU milliseconds per frame and per second; NaN without frames.
double ms_per_frame(const Tally& t) {
  return t.frames ? t.cpu * 1000 / static_cast<double>(t.frames) : std::numeric_limits<double>::quiet_NaN();
}
double ms_per_s(const Tally& t) { return t.seconds > 0 ? t.cpu * 1000 / t.seconds : 0; }
double ms_per_frame(const GstRun& g) { return g.cpu * 1000 / static_cast<double>(g.frames); }
double ms_per_s(const GstRun& g) { return g.cpu * 1000 / g.wall; }
// GStreamer less its start-up, taken as the cost of a run of one frame.
double ms_per_frame_steady(const GstRun& g) {
  if (!g_gst_startup || !g_gst_startup->ran || g.frames < 2) return std::numeric_limits<double>::quiet_NaN();
  return (g.cpu - g_gst_startup->cpu) * 1000 / static_cast<double>(g.frames - 1);
}
double ms_per_s_steady(const GstRun& g) {
  if (!g_gst_startup || !g_gst_startup->ran || g.wall <= g_gst_startup->wall)
    return std::numeric_limits<double>::quiet_NaN();
  return (g.cpu - g_gst_startup->cpu) * 1000 / (g.wall - g_gst_startup->wall);
}

// A still screen gives next to no frames: it is compared per second, the others per frame.
bool moving(const LiveRun& r) {
  return r.whole.frames * 2 >= static_cast<std::uint64_t>(g_live_seconds * kFps);
}

void BM_Live(benchmark::State& state, Scenario s) {
  LiveRun& run = g_live[s];
  run = LiveRun{};
  if (!Lab::get().show(s)) return state.SkipWithError(Lab::get().error().c_str());
  if (!g_gst_startup) g_gst_startup = run_gst(1, false);
  for (auto _ : state) {
    run_ours(run);
    // The same frame count for GStreamer, or the same duration for a still screen.
    const auto n = moving(run) ? run.whole.frames : static_cast<std::uint64_t>(g_live_seconds * kFps);
    run.gst[0] = run_gst(n, false);
    run.gst[1] = run_gst(n, true);
  }
  if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
  state.counters["frames"] = static_cast<double>(run.whole.frames);
  state.counters["cpu_ms_per_frame"] = ms_per_frame(run.whole);
  state.counters["cpu_ms_per_s"] = ms_per_s(run.whole);
  state.counters["steady_cpu_ms_per_s"] = ms_per_s(run.steady);
  state.counters["kbit_s"] = static_cast<double>(run.whole.bytes) * 8 / run.whole.seconds / 1000;
  state.counters["allocs_per_frame"] =
      static_cast<double>(run.whole.news) / std::max<double>(1, run.whole.frames);
  if (run.gst[0].ran) {
    state.counters["gst_cpu_ms_per_frame"] = ms_per_frame(run.gst[0]);
    state.counters["gst_cpu_ms_per_s"] = ms_per_s(run.gst[0]);
    state.counters["ours_over_gst"] = moving(run) ? ms_per_frame(run.whole) / ms_per_frame(run.gst[0])
                                                  : ms_per_s(run.whole) / ms_per_s(run.gst[0]);
  }
}

// ---------------------------------------------------------------------------------------------
// The summary.

std::string fmt(const char* f, double v) {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string p50_p95(const std::vector<double>& v) {
  if (v.empty()) return "-";
  return fmt("%.2f", quantile(v, 0.5)) + " / " + fmt("%.2f", quantile(v, 0.95));
}

std::string par(const char* f, double a, double b) { return fmt(f, a) + " / " + fmt(f, b); }

void summary_live() {
  std::printf(
      "\n-- Ours, live: FramePump 30 fps, take() every 33 ms, Encoder 1280x800 30 fps 1.5 Mbit/s --\n");
  std::printf("%-9s %6s %4s %7s %15s %15s %8s %8s %15s %9s %8s %13s %8s %9s\n", "scenario", "frames", "IDR",
              "kbit/s", "CPU ms/fr", "CPU ms/s", "capt/fr", "enc/fr", "allocs/fr", "allocs/s", "start ms",
              "encode p50/95", "pump us", "Xvfb ms/s");
  std::printf("%-9s %6s %4s %7s %15s %15s %8s %8s %15s %9s %8s %13s %8s %9s\n", "", "", "", "",
              "whole / steady", "whole / steady", "steady", "steady", "whole / steady", "steady", "", "ms",
              "", "");
  for (const auto& [s, r] : g_live) {
    if (!r.ran) {
      std::printf("%-9s not run: %s\n", bench::scenario_name(s), r.error.c_str());
      continue;
    }
    const Tally& w = r.whole;
    const Tally& st = r.steady;
    const double sf = static_cast<double>(st.frames);
    auto por_quadro = [](const Tally& t) {
      return t.frames ? static_cast<double>(t.news) / static_cast<double>(t.frames)
                      : std::numeric_limits<double>::quiet_NaN();
    };
    std::printf("%-9s %6llu %4llu %7.0f %15s %15s %8s %8s %15s %9.0f %8.0f %13s %8.0f %9.1f\n",
                bench::scenario_name(s), static_cast<unsigned long long>(w.frames),
                static_cast<unsigned long long>(r.keyframes),
                static_cast<double>(w.bytes) * 8 / w.seconds / 1000,
                par("%.2f", ms_per_frame(w), ms_per_frame(st)).c_str(),
                par("%.1f", ms_per_s(w), ms_per_s(st)).c_str(),
                st.frames ? fmt("%.2f", (st.cpu - st.encode_thread) * 1000 / sf).c_str() : "-",
                st.frames ? fmt("%.2f", st.encode_thread * 1000 / sf).c_str() : "-",
                par("%.1f", por_quadro(w), por_quadro(st)).c_str(), static_cast<double>(st.news) / st.seconds,
                r.start_ms, p50_p95(r.encode_ms).c_str(), r.pump_cost_us, r.xvfb * 1000 / w.seconds);
  }
  std::printf(
      "  whole = from FramePump::start to the pump and encoder gone; steady = from 1 s in to the last tick.\n"
      "  capt = CPU of every thread but the one that takes and encodes (recorder, pump, scaler); enc = that "
      "thread\n"
      "  (CLOCK_THREAD_CPUTIME_ID). allocs = calls of the global operator new in this process, per frame / "
      "per s.\n"
      "  pump us = CaptureCost total/frames (wall time in next_frame, the wait for a frame included).\n"
      "  Xvfb ms/s = the X server's CPU, which also draws the content.\n");

  std::printf(
      "\n-- GStreamer, same content and frame count: gst-launch-1.0 -q ximagesrc use-damage=? num-buffers=N "
      "! "
      "video/x-raw,framerate=30/1 ! videoconvert ! openh264enc usage-type=screen complexity=medium "
      "bitrate=1500000 ! fakesink, under /usr/bin/time --\n");
  std::printf("%-9s %-6s %6s %6s %15s %15s %9s %15s %15s\n", "scenario", "damage", "frames", "wall s",
              "CPU ms/fr", "CPU ms/s", "Xvfb ms/s", "ours/gst per fr", "ours/gst per s");
  std::printf("%-9s %-6s %6s %6s %15s %15s %9s %15s %15s\n", "", "", "", "", "whole / -start",
              "whole / -start", "", "whole / steady", "whole / steady");
  for (const auto& [s, r] : g_live) {
    for (int d = 0; d < 2; ++d) {
      const GstRun& g = r.gst[d];
      if (!g.ran) {
        std::printf("%-9s %-6s not run: %s\n", bench::scenario_name(s), d ? "on" : "off", g.error.c_str());
        continue;
      }
      const bool ok = r.ran;
      std::printf(
          "%-9s %-6s %6llu %6.1f %15s %15s %9.1f %15s %15s\n", bench::scenario_name(s), d ? "on" : "off",
          static_cast<unsigned long long>(g.frames), g.wall,
          par("%.2f", ms_per_frame(g), ms_per_frame_steady(g)).c_str(),
          par("%.1f", ms_per_s(g), ms_per_s_steady(g)).c_str(), g.xvfb * 1000 / g.wall,
          ok && moving(r) ? par("%.2fx", ms_per_frame(r.whole) / ms_per_frame(g),
                                ms_per_frame(r.steady) / ms_per_frame_steady(g))
                                .c_str()
                          : "-",
          ok ? par("%.2fx", ms_per_s(r.whole) / ms_per_s(g), ms_per_s(r.steady) / ms_per_s_steady(g)).c_str()
             : "-");
    }
  }
  if (g_gst_startup && g_gst_startup->ran) {
    std::printf(
        "  -start = less GStreamer's start-up, taken as a num-buffers=1 run: %.0f ms CPU, %.2f s wall.\n",
        g_gst_startup->cpu * 1000, g_gst_startup->wall);
  }

  std::printf(
      "\n-- Goal: ours <= 0.7x GStreamer's CPU per frame on moving content, near zero on a still desktop "
      "--\n");
  for (const auto& [s, r] : g_live) {
    const GstRun& g = r.gst[0];
    if (!r.ran || !g.ran) continue;
    if (!moving(r)) {
      std::printf(
          "  %-9s ours %.1f ms CPU/s steady (%.1f whole, %llu frames) vs GStreamer %.1f ms/s (damage off), "
          "%.1f ms/s (on): %.3fx\n",
          bench::scenario_name(s), ms_per_s(r.steady), ms_per_s(r.whole),
          static_cast<unsigned long long>(r.whole.frames), ms_per_s(g),
          r.gst[1].ran ? ms_per_s(r.gst[1]) : 0.0, ms_per_s(r.steady) / ms_per_s_steady(g));
      continue;
    }
    const double inteiro = ms_per_frame(r.whole) / ms_per_frame(g);
    const double estavel = ms_per_frame(r.steady) / ms_per_frame_steady(g);
    std::printf(
        "  %-9s ours/GStreamer per frame: %.2fx whole runs, %.2fx steady (damage off)%s -> %s\n",
        bench::scenario_name(s), inteiro, estavel,
        r.gst[1].ran
            ? fmt("; %.2fx whole with damage on", ms_per_frame(r.whole) / ms_per_frame(r.gst[1])).c_str()
            : "",
        std::max(inteiro, estavel) <= 0.7 ? "met" : "NOT met");
  }
}

void summary_steps() {
  std::printf("\n-- Steps per frame, ms median / p95, on frames recorded from each scenario --\n");
  std::printf("%-50s", "step");
  for (Scenario s : kScenarios) std::printf(" %15s", bench::scenario_name(s));
  std::printf("\n");
  auto linha = [&](const std::string& nome) {
    const auto passo = g_steps.find(nome);
    std::printf("%-50s", nome.c_str());
    for (Scenario s : kScenarios) {
      std::string celula = "-";
      if (passo != g_steps.end())
        if (const auto it = passo->second.find(s); it != passo->second.end()) celula = p50_p95(it->second);
      std::printf(" %15s", celula.c_str());
    }
    std::printf("\n");
  };
  // The recorder's own figures from the live runs: every tick is grabbed and compared, only the
  // ticks that saw a change make a frame.
  const auto sonda = [&](const char* nome, std::vector<double> RecorderProbe::*campo) {
    std::printf("%-50s", nome);
    for (Scenario s : kScenarios) {
      const auto it = g_live.find(s);
      std::printf(" %15s", it != g_live.end() && !(it->second.probe.*campo).empty()
                               ? p50_p95(it->second.probe.*campo).c_str()
                               : "-");
    }
    std::printf("\n");
  };
  sonda("grab, every tick (recorder)", &RecorderProbe::grab_ms);
  sonda("change check + pointer query (recorder)", &RecorderProbe::compare_ms);
  sonda("make frame: BGRX -> RGB + pointer (recorder)", &RecorderProbe::make_ms);
  for (const char* nome : {"grab (stand-in, paced at 30 fps while recording)",
"grab (stand-in: XShmGetImage)", "change check (stand-in: memcmp)",
                           "change check (XXH3 fingerprint of the grab)", "BGRX -> RGBA (bgra_para_rgba)",
                           "BGRX -> RGB (bgra_para_rgb)", "scale 1280x800, RGBA -> RGB only (Scaler)",
                           "scale 2560x1600 -> 1280x800 (Scaler)", "RGB -> I420 (rgb_para_i420)",
                           "RGB -> I420 (scalar form)", "RGB -> I420 (libyuv RAWToI420)",
                           "encode whole (Encoder::encode, incl. RGB -> I420)", "picture_hash (JPEG road)"})
    linha(nome);
  const auto enc = g_steps.find("encode whole (Encoder::encode, incl. RGB -> I420)");
  const auto cvt = g_steps.find("RGB -> I420 (rgb_para_i420)");
  if (enc != g_steps.end() && cvt != g_steps.end()) {
    std::printf("%-50s", "encode less RGB -> I420 (difference of medians)");
    for (Scenario s : kScenarios) {
      const auto a = enc->second.find(s), b = cvt->second.find(s);
      std::printf(" %15s", a != enc->second.end() && b != cvt->second.end()
                               ? fmt("%.2f", quantile(a->second, 0.5) - quantile(b->second, 0.5)).c_str()
                               : "-");
    }
    std::printf("\n");
  }
  std::printf(
      "  The stand-in grab is XShmGetImage of the root window in this program (the server's copy is in\n"
      "  Xvfb's CPU, not ours); the stand-in change check is memcmp of consecutive recorded frames.\n");
}

void summary_jpeg() {
  std::printf("\n-- JPEG road per 1280x800 frame: picture_hash + encode_jpeg (baseline, 4:4:4) --\n");
  std::printf("%-9s %7s %12s %16s %15s %9s %13s\n", "scenario", "quality", "hash p50 ms", "jpeg p50/p95 ms",
              "both p50 ms", "KB/frame", "Mbit/s at 30");
  const auto h = g_steps.find("picture_hash (JPEG road)");
  for (const auto& [k, fig] : g_jpeg) {
    double hash = std::numeric_limits<double>::quiet_NaN();
    if (h != g_steps.end())
      if (const auto it = h->second.find(k.first); it != h->second.end()) hash = quantile(it->second, 0.5);
    std::printf("%-9s %7d %12s %16s %15s %9.1f %13.1f\n", bench::scenario_name(k.first), k.second,
                fmt("%.2f", hash).c_str(), p50_p95(fig.ms).c_str(),
                fmt("%.2f", hash + quantile(fig.ms, 0.5)).c_str(), fig.bytes / 1024,
                fig.bytes * 8 * kFps / 1e6);
  }
}

void summary() {
  if (!Lab::started()) return;
  std::printf("\n==== Screen pipeline: %ux%u, %u fps, H.264 target %u bit/s, live runs of %.0f s ====\n", kW,
              kH, kFps, kBitrate, g_live_seconds);
  std::printf("Xvfb %s; the content is drawn by a separate process, not counted. CPU = user + sys.\n",
              Lab::get().display().c_str());
  if (!Lab::get().error().empty()) std::printf("Lab error: %s\n", Lab::get().error().c_str());
  if (!g_live.empty()) summary_live();
  if (!g_steps.empty()) summary_steps();
  if (!g_jpeg.empty()) summary_jpeg();
  std::printf("\n");
  std::fflush(stdout);
}

void register_all() {
  for (Scenario s : kScenarios) {
    const std::string n = bench::scenario_name(s);
    auto reg = [&](const std::string& nome, auto&& fn, auto... args) {
      return benchmark::RegisterBenchmark((nome + "/" + n).c_str(), fn, s, args...)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->ComputeStatistics("p95", p95);
    };
    reg("BM_GrabStandIn", BM_GrabStandIn)->Iterations(kRecorded);
    reg("BM_ChangeCheckStandIn", BM_ChangeCheckStandIn)->Iterations(kRecorded);
    reg("BM_BgraToRgba", BM_BgraToRgba)->Iterations(20);
    reg("BM_BgraToRgb", BM_BgraToRgb)->Iterations(20);
    reg("BM_Fingerprint", BM_Fingerprint)->Iterations(20);
    reg("BM_Scale/1280x800", BM_Scale, false)->Iterations(kRecorded);
    if (s == Scenario::scrolling) reg("BM_Scale/2560x1600", BM_Scale, true)->Iterations(24);
    reg("BM_RgbToI420", BM_RgbToI420)->Iterations(kRecorded);
    reg("BM_RgbToI420Escalar", BM_RgbToI420Escalar)->Iterations(kRecorded);
    reg("BM_RawToI420Libyuv", BM_RawToI420Libyuv)->Iterations(kRecorded);
    reg("BM_Encode", BM_Encode, h264::Ajustes{}, "")->Iterations(kRecorded);
    // What each of the stream's encoder settings costs against its nearest alternative.
    const std::pair<const char*, h264::Ajustes> variantes[] = {
        {"/low_complexity", {.baixa_complexidade = true}},
        {"/bitrate_rc", {.controle_por_taxa = true}},
        {"/bitrate_rc_frame_skip", {.controle_por_taxa = true, .pular_quadros = true}},
        {"/no_loop_filter", {.sem_filtro = true}},
        {"/camera_usage", {.uso_de_camera = true}},
        {"/threads_1", {.threads = 1}},
        {"/threads_4", {.threads = 4}},
    };
    for (const auto& [nome, a] : variantes) {
      reg(std::string("BM_Encode") + nome, BM_Encode, a, nome)->Iterations(kRecorded);
    }
    reg("BM_PictureHash", BM_PictureHash)->Iterations(20);
    reg("BM_EncodeJpeg/q50", BM_EncodeJpeg, 50)->Iterations(20);
    reg("BM_EncodeJpeg/q80", BM_EncodeJpeg, 80)->Iterations(20);
    // Once: a live run is long and already an average over hundreds of frames.
    reg("BM_Live", BM_Live)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
  }
}

std::string this_program(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

}  // namespace

int main(int argc, char** argv) {
  // The content process: this program started again by the lab.
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--content=")) {
    const auto s = bench::scenario_named(std::string_view(argv[1]).substr(10));
    if (!s) return 2;
    return bench::content::run(*s, STDOUT_FILENO);
  }
  // Own flags out of the way before Google Benchmark reads the rest.
  int n = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with("--live_seconds=")) {
      g_live_seconds = std::max(1.0, std::atof(argv[i] + 15));
    } else {
      argv[n++] = argv[i];
    }
  }
  argc = n;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  g_self = this_program(argv[0]);
  char modelo[] = "/tmp/tarvonic-bench-XXXXXX";
  if (::mkdtemp(modelo) == nullptr) return 1;
  g_tmp = modelo;
  // The journal lines of the capture go to a throwaway folder, not to the user's log.
  if (!std::getenv("TARVONIC_CONFIG_DIR")) ::setenv("TARVONIC_CONFIG_DIR", modelo, 1);

  register_all();
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_tmp, ec);
  return 0;
}
