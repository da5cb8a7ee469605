// The JPEG frames of the stream without a WebRTC peer: a picture hash that skips unchanged frames,
// and the TurboJPEG encoder.
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <string>

#include "src/media/capture.hpp"

namespace tarvonic::capture {

namespace {

constexpr std::uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

// One compressor per thread of the blocking pool, kept for the thread's life: creating one per
// frame would allocate and set up the library's state at every frame.
class Compressor {
 public:
  ~Compressor() {
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  // Null when the library could not create one; the next call tries again.
  tjhandle get() {
    if (handle_ == nullptr) handle_ = tjInitCompress();
    return handle_;
  }

 private:
  tjhandle handle_ = nullptr;
};

}  // namespace

std::uint64_t picture_hash(std::span<const std::uint8_t> bytes) {
  // FNV-1a is one serial chain of multiplications; the byte loop is as fast as it gets.
  std::uint64_t h = FNV_BASIS;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= FNV_PRIME;
  }
  return h == 0 ? 1 : h;
}

rt::Result<Frame> jpeg_if_changed(const CapturedFrame& frame, std::uint8_t quality, std::uint64_t last_hash) {
  const std::uint64_t hash = picture_hash(frame.rgb);
  if (hash == last_hash) return Frame{std::nullopt, last_hash};
  auto jpeg = encode_jpeg(frame.rgb, frame.width, frame.height, quality);
  if (!jpeg) return jpeg.failure();
  return Frame{std::move(*jpeg), hash};
}

rt::Result<Bytes> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                              std::uint8_t quality) {
  // The encoder reads width × height × 3 bytes whatever the span holds: a size that does not
  // match the bytes would read past them.
  if (width > INT_MAX || height > INT_MAX ||
      rgb.size() != std::uint64_t{width} * std::uint64_t{height} * 3) {
    return rt::fail("quadro RGB de " + std::to_string(rgb.size()) + " bytes não corresponde a " +
                    std::to_string(width) + "×" + std::to_string(height));
  }
  thread_local Compressor compressor;
  tjhandle tj = compressor.get();
  if (tj == nullptr) return rt::fail(std::string(tjGetErrorStr2(nullptr)));

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int q = std::clamp<int>(quality, 1, 100);
  // No TJFLAG_PROGRESSIVE: the frames are baseline JPEG, decoded in a single pass.
  const int rc = tjCompress2(tj, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                             &buffer, &size, TJSAMP_444, q, 0);
  if (rc != 0) {
    std::string erro = tjGetErrorStr2(tj);
    tjFree(buffer);
    return rt::fail(std::move(erro));
  }
  Bytes jpeg(buffer, buffer + size);
  tjFree(buffer);
  return jpeg;
}

}  // namespace tarvonic::capture
