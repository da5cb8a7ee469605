#include "tools/media_source/synthetic.hpp"

#include <opus/opus.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

namespace testkit {

struct SyntheticVideo::Encoder {
  ISVCEncoder* e = nullptr;
  ~Encoder() {
    if (e) {
      e->Uninitialize();
      WelsDestroySVCEncoder(e);
    }
  }
};

rt::Result<std::unique_ptr<SyntheticVideo>> SyntheticVideo::create(int width, int height, int fps, int bitrate_bps) {
  if (width <= 0 || height <= 0 || width % 2 || height % 2 || fps <= 0) return rt::fail("tamanho ou cadência inválidos");
  std::unique_ptr<SyntheticVideo> v(new SyntheticVideo());
  v->enc_ = std::make_unique<Encoder>();
  if (WelsCreateSVCEncoder(&v->enc_->e) != 0 || !v->enc_->e) return rt::fail("OpenH264: codificador indisponível");
  int registro = WELS_LOG_ERROR;
  v->enc_->e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &registro);
  SEncParamExt p;
  v->enc_->e->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate_bps;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = static_cast<unsigned>(fps) * 2;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = 1;
  p.iEntropyCodingModeFlag = 0;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = width;
  l.iVideoHeight = height;
  l.fFrameRate = static_cast<float>(fps);
  l.iSpatialBitrate = bitrate_bps;
  l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  l.uiProfileIdc = PRO_BASELINE;
  l.uiLevelIdc = LEVEL_3_1;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (int rc = v->enc_->e->InitializeExt(&p); rc != 0) return rt::fail("OpenH264: InitializeExt falhou (" + std::to_string(rc) + ")");
  int formato = videoFormatI420;
  v->enc_->e->SetOption(ENCODER_OPTION_DATAFORMAT, &formato);
  v->width_ = width;
  v->height_ = height;
  v->fps_ = fps;
  v->i420_.resize(static_cast<std::size_t>(width) * height * 3 / 2);
  return v;
}

SyntheticVideo::~SyntheticVideo() = default;

std::chrono::microseconds SyntheticVideo::frame_duration() const { return std::chrono::microseconds(1'000'000 / fps_); }

void SyntheticVideo::force_key_frame() { enc_->e->ForceIntraFrame(true); }

rt::Result<Bytes> SyntheticVideo::next() {
  const int w = width_, h = height_;
  const auto n = static_cast<int>(frame_);
  std::uint8_t* y = i420_.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  // A diagonal gradient scrolling by 4 pixels per frame, and a square crossing the picture.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * w + c] = static_cast<std::uint8_t>(((r + c + 4 * n) & 0xff) / 2 + 32);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      u[r * (w / 2) + c] = static_cast<std::uint8_t>(128 + ((c + n) % 64) - 32);
      v[r * (w / 2) + c] = static_cast<std::uint8_t>(128 + ((r + n) % 64) - 32);
    }
  const int lado = std::max(16, h / 6);
  const int x0 = (8 * n) % std::max(1, w - lado), y0 = (h - lado) / 2;
  for (int r = y0; r < y0 + lado; ++r) std::memset(y + r * w + x0, 235, static_cast<std::size_t>(lado));

  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  pic.uiTimeStamp = static_cast<long long>(frame_ * 1000 / static_cast<std::uint64_t>(fps_));
  ++frame_;

  SFrameBSInfo info{};
  if (int rc = enc_->e->EncodeFrame(&pic, &info); rc != cmResultSuccess)
    return rt::fail("OpenH264: EncodeFrame falhou (" + std::to_string(rc) + ")");
  Bytes au;
  if (info.eFrameType == videoFrameTypeSkip) return au;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t tamanho = 0;
    for (int k = 0; k < layer.iNalCount; ++k) tamanho += static_cast<std::size_t>(layer.pNalLengthInByte[k]);
    au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + tamanho);
  }
  return au;
}

void SyntheticTone::OpusEncoderDeleter::operator()(void* e) const { opus_encoder_destroy(static_cast<OpusEncoder*>(e)); }

rt::Result<std::unique_ptr<SyntheticTone>> SyntheticTone::create(double frequency_hz, double amplitude) {
  int erro = 0;
  OpusEncoder* e = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &erro);
  if (!e || erro != OPUS_OK) return rt::fail(std::string("Opus: ") + opus_strerror(erro));
  std::unique_ptr<SyntheticTone> t(new SyntheticTone());
  t->enc_.reset(e);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(64'000));
  t->frequency_ = frequency_hz;
  t->amplitude_ = amplitude;
  return t;
}

SyntheticTone::~SyntheticTone() = default;

rt::Result<Bytes> SyntheticTone::next() {
  float pcm[kFrameSamples * kChannels];
  for (int i = 0; i < kFrameSamples; ++i) {
    const double t = static_cast<double>(sample_ + static_cast<std::uint64_t>(i)) / kSampleRate;
    const auto s = static_cast<float>(amplitude_ * std::sin(2 * std::numbers::pi * frequency_ * t));
    pcm[2 * i] = pcm[2 * i + 1] = s;
  }
  sample_ += kFrameSamples;
  Bytes out(1500);
  const opus_int32 n = opus_encode_float(static_cast<OpusEncoder*>(enc_.get()), pcm, kFrameSamples, out.data(),
                                         static_cast<opus_int32>(out.size()));
  if (n < 0) return rt::fail(std::string("Opus: ") + opus_strerror(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace testkit
