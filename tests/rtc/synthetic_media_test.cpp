// The synthetic media of the test peers decodes: OpenH264 pictures of the asked size, and a tone whose
// energy sits at its frequency.
#include <gtest/gtest.h>

#include <opus/opus.h>
#include <wels/codec_api.h>

#include <cmath>
#include <numbers>

#include "tools/media_source/synthetic.hpp"

namespace testkit {
namespace {

// NAL unit types of an Annex-B access unit (start codes of 3 or 4 bytes).
std::vector<int> nal_types(const Bytes& au) {
  std::vector<int> tipos;
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      tipos.push_back(au[i + 3] & 0x1f);
      i += 2;
    }
  return tipos;
}

TEST(SyntheticMedia, VideoDecodesAtItsSizeWithParameterSetsBeforeEachIdr) {
  auto video = SyntheticVideo::create(320, 240, 30);
  ASSERT_TRUE(video) << video.error();
  ISVCDecoder* dec = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&dec), 0);
  SDecodingParam dp{};
  dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(dec->Initialize(&dp), 0);

  int decodificados = 0, idr = 0;
  for (int i = 0; i < 10; ++i) {
    if (i == 6) (*video)->force_key_frame();
    auto au = (*video)->next();
    ASSERT_TRUE(au) << au.error();
    if (au->empty()) continue;
    const auto tipos = nal_types(*au);
    if (std::find(tipos.begin(), tipos.end(), 5) != tipos.end()) {
      ++idr;
      ASSERT_GE(tipos.size(), 3u);
      EXPECT_EQ(tipos[0], 7);  // SPS
      EXPECT_EQ(tipos[1], 8);  // PPS
      // profile-level-id 42e01f or 42c01f: Constrained Baseline, level 3.1
      const std::size_t sps = (*au)[2] == 1 ? 3 : 4;
      EXPECT_EQ((*au)[sps + 1], 0x42);
      EXPECT_EQ((*au)[sps + 2] & 0x40, 0x40);
      EXPECT_EQ((*au)[sps + 3], 0x1f);
    }
    unsigned char* planos[3] = {};
    SBufferInfo info{};
    ASSERT_EQ(dec->DecodeFrameNoDelay(au->data(), static_cast<int>(au->size()), planos, &info), dsErrorFree);
    if (info.iBufferStatus == 1) {
      ++decodificados;
      EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, 320);
      EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, 240);
    }
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  EXPECT_EQ(decodificados, 10);
  EXPECT_EQ(idr, 2);  // the first picture and the forced one
  EXPECT_EQ((*video)->frame_duration().count(), 33'333);
}

// Goertzel power of one frequency in a mono signal.
double potencia(const std::vector<float>& x, double f, int taxa) {
  const double w = 2 * std::numbers::pi * f / taxa, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

TEST(SyntheticMedia, ToneDecodesWithItsPeakAt1kHz) {
  auto tom = SyntheticTone::create(1000.0);
  ASSERT_TRUE(tom) << tom.error();
  int erro = 0;
  OpusDecoder* dec = opus_decoder_create(48'000, 2, &erro);
  ASSERT_EQ(erro, OPUS_OK);
  std::vector<float> mono;
  for (int i = 0; i < 25; ++i) {  // half a second
    auto pacote = (*tom)->next();
    ASSERT_TRUE(pacote) << pacote.error();
    ASSERT_FALSE(pacote->empty());
    float pcm[960 * 2];
    const int n = opus_decode_float(dec, pacote->data(), static_cast<opus_int32>(pacote->size()), pcm, 960, 0);
    ASSERT_EQ(n, 960);
    if (i >= 5)  // past the decoder's start-up
      for (int k = 0; k < n; ++k) mono.push_back(pcm[2 * k]);
  }
  opus_decoder_destroy(dec);
  const double no_tom = potencia(mono, 1000, 48'000);
  for (double outra : {250.0, 500.0, 2000.0, 4000.0}) EXPECT_GT(no_tom, 100 * potencia(mono, outra, 48'000)) << outra;
}

}  // namespace
}  // namespace testkit
