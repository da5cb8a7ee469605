// Cost of the send path per sample: split and packetise (H.264 FU-A or one Opus packet), build
// the RTP packets, protect each with SRTP and keep it for NACK answers — everything but the
// socket. The share of one core at 30 frames (and 50 Opus packets) per second follows from it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "rtc/nack_history.hpp"
#include "rtc/rtp_h264.hpp"
#include "rtc/rtp_opus.hpp"
#include "rtc/rtp_stream.hpp"
#include "rtc/srtp_session.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;

// The 95th percentile of the repetitions, next to Google Benchmark's mean and median.
double p95(const std::vector<double>& v) {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(s.size()))) - 1];
}

const char* const kProfiles[] = {"SRTP_AEAD_AES_128_GCM", "SRTP_AES128_CM_SHA1_80"};

std::unique_ptr<rtc::SrtpSession> session(int profile) {
  const std::size_t salt = profile == 0 ? 12 : 14;
  rtc::SrtpKeying k{kProfiles[profile], Buf(16, 1), Buf(salt, 2), Buf(16, 3), Buf(salt, 4)};
  return rtc::SrtpSession::create(k).value();
}

// An access unit as an encoder leaves it: SPS, PPS, then one slice of `slice_size` bytes of
// entropy-coded data (no zero bytes, so no accidental start codes).
Buf access_unit(std::size_t slice_size, bool idr) {
  Buf au = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0x8c, 0x8d, 0x40, 0x50, 0x1e, 0xd0, 0x0f, 0x08, 0x84, 0x6a,
            0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> byte(1, 255);
  for (std::size_t i = 1; i < slice_size; ++i) au.push_back(static_cast<std::uint8_t>(byte(rng)));
  return au;
}

void BM_H264Frame(benchmark::State& state) {
  const Buf au = access_unit(static_cast<std::size_t>(state.range(0)), state.range(0) > 20000);
  auto srtp = session(static_cast<int>(state.range(1)));
  rtc::RtpStream stream(102, 90000, 0x12345678);
  rtc::H264Packetizer packetizer;
  rtc::NackHistory history;
  std::vector<rtc::RtpPayload> payloads;
  std::size_t packets = 0;
  for (auto _ : state) {
    const std::uint32_t ts = stream.next_sample(std::chrono::nanoseconds(33'333'333));
    packetizer.packetize(au, payloads);
    for (const auto& p : payloads) {
      auto packet = stream.packet(p, ts);
      const auto seq = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
      if (!srtp->protect_rtp(packet)) state.SkipWithError("protect failed");
      history.store(seq, packet);
      benchmark::DoNotOptimize(packet.data());
    }
    packets = payloads.size();
  }
  state.counters["packets"] = static_cast<double>(packets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
  state.SetLabel(kProfiles[state.range(1)]);
}
// 45 KB I-frame, 5 KB P-frame of 1280×720 screen content; both SRTP profiles.
BENCHMARK(BM_H264Frame)->ArgsProduct({{45'000, 5'000}, {0, 1}})->Unit(benchmark::kMicrosecond)->ComputeStatistics("p95", p95);

void BM_OpusPacket(benchmark::State& state) {
  const Buf opus(100, 0x78);
  auto srtp = session(static_cast<int>(state.range(0)));
  rtc::RtpStream stream(111, rtc::kOpusClockRate, 0x87654321);
  rtc::OpusPacketizer packetizer;
  rtc::NackHistory history;
  for (auto _ : state) {
    const std::uint32_t ts = stream.next_sample(std::chrono::milliseconds(20));
    auto packet = stream.packet(packetizer.packetize(opus), ts);
    const auto seq = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
    if (!srtp->protect_rtp(packet)) state.SkipWithError("protect failed");
    history.store(seq, packet);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetLabel(kProfiles[state.range(0)]);
}
BENCHMARK(BM_OpusPacket)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("p95", p95);

}  // namespace
