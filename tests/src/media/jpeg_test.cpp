#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/media/capture.hpp"
#include "tools/testkit/temp_dir.hpp"

namespace tarvonic::capture {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Four flat quarters (red, green, blue, yellowish) of a frame whose sides are not multiples of 8.
CapturedFrame quarters(std::uint32_t w = 66, std::uint32_t h = 34) {
  CapturedFrame f{Bytes(std::size_t{w} * h * 3), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const int q = (y >= 16 ? 2 : 0) + (x >= 32 ? 1 : 0);
      static constexpr std::uint8_t cores[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 200, 50}};
      std::copy(cores[q], cores[q] + 3, f.rgb.begin() + (std::size_t{y} * w + x) * 3);
    }
  }
  return f;
}

// The markers of the file's header segments, from after SOI up to and including SOS, with each
// segment's payload.
struct Segmento {
  std::uint8_t marker;
  std::vector<std::uint8_t> payload;
};
std::vector<Segmento> segmentos(const Bytes& jpeg) {
  std::vector<Segmento> out;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t m = jpeg[i + 1];
    const std::size_t len = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (len < 2 || i + 2 + len > jpeg.size()) break;
    out.push_back({m, {jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len}});
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

TEST(PictureHash, IsFnv1a64WithZeroMappedToOne) {
  struct Caso {
    Bytes bytes;
    std::uint64_t hash;
  };
  const std::vector<Caso> casos{
      {{}, 0xcbf29ce484222325ull},
      {bytes_of("a"), 0xaf63dc4c8601ec8cull},
      {bytes_of("abc"), 0xe71fa2190541574bull},
      {{0xd5, 0x6b, 0xb9, 0x53, 0x42, 0x87, 0x08, 0x36}, 1},  // FNV-1a 64 of these is 0
  };
  for (const Caso& c : casos) EXPECT_EQ(picture_hash(c.bytes), c.hash) << c.bytes.size() << " bytes";
}

TEST(JpegIfChanged, EncodesOnlyWhenThePictureChanged) {
  const CapturedFrame f = quarters();
  const auto primeiro = jpeg_if_changed(f, 80, 0);
  ASSERT_TRUE(primeiro.ok()) << primeiro.error();
  ASSERT_TRUE(primeiro->jpeg.has_value());
  EXPECT_EQ(primeiro->hash, picture_hash(f.rgb));

  const auto igual = jpeg_if_changed(f, 80, primeiro->hash);
  ASSERT_TRUE(igual.ok());
  EXPECT_FALSE(igual->jpeg.has_value());
  EXPECT_EQ(igual->hash, primeiro->hash);

  CapturedFrame outro = f;
  outro.rgb.back() ^= 1;
  const auto mudou = jpeg_if_changed(outro, 80, primeiro->hash);
  ASSERT_TRUE(mudou.ok());
  EXPECT_TRUE(mudou->jpeg.has_value());
  EXPECT_NE(mudou->hash, primeiro->hash);
}

TEST(JpegIfChanged, TheSameBytesInAnotherShapeAreNotSentAgain) {
  const Bytes bytes(4 * 2 * 3, 0x7f);
  const auto largo = jpeg_if_changed(CapturedFrame{bytes, 4, 2}, 50, 0);
  ASSERT_TRUE(largo.ok());
  ASSERT_TRUE(largo->jpeg.has_value());
  const auto alto = jpeg_if_changed(CapturedFrame{bytes, 2, 4}, 50, largo->hash);
  ASSERT_TRUE(alto.ok());
  EXPECT_FALSE(alto->jpeg.has_value());
  EXPECT_EQ(alto->hash, largo->hash);
}

TEST(JpegIfChanged, AnEncoderFailureIsAnErrorText) {
  // An empty frame hashes to the offset basis and cannot be encoded.
  const auto vazio = jpeg_if_changed(CapturedFrame{}, 50, 0);
  ASSERT_FALSE(vazio.ok());
  EXPECT_FALSE(vazio.error().empty());
  // Unchanged, it is not encoded again.
  const auto igual = jpeg_if_changed(CapturedFrame{}, 50, 0xcbf29ce484222325ull);
  ASSERT_TRUE(igual.ok());
  EXPECT_FALSE(igual->jpeg.has_value());
}

TEST(EncodeJpeg, RefusesBytesThatDoNotMatchTheSize) {
  const CapturedFrame f = quarters(8, 8);
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{8, 9}, {9, 8}, {8, 7}, {0, 8},
                             {0x80000000u, 0x80000000u}, {0xffffffffu, 0xffffffffu}}) {
    const auto r = encode_jpeg(f.rgb, w, h, 50);
    ASSERT_FALSE(r.ok()) << w << "×" << h;
    EXPECT_EQ(r.error(),
              "quadro RGB de 192 bytes não corresponde a " + std::to_string(w) + "×" + std::to_string(h));
  }
}

TEST(EncodeJpeg, DecodesToTheSameSizeAndColours) {
  const CapturedFrame f = quarters();
  const auto jpeg = encode_jpeg(f.rgb, f.width, f.height, 90);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();

  tjhandle d = tjInitDecompress();
  ASSERT_NE(d, nullptr);
  int w = 0, h = 0, sub = -1, cores = -1;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &sub, &cores), 0) << tjGetErrorStr2(d);
  EXPECT_EQ(w, 66);
  EXPECT_EQ(h, 34);
  EXPECT_EQ(sub, TJSAMP_444);
  EXPECT_EQ(cores, TJCS_YCbCr);
  Bytes rgb(f.rgb.size());
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0)
      << tjGetErrorStr2(d);
  tjDestroy(d);

  int pior = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) pior = std::max(pior, std::abs(int{rgb[i]} - int{f.rgb[i]}));
  EXPECT_LE(pior, 8);
}

TEST(EncodeJpeg, IsABaselineJfifFileWithoutChromaSubsampling) {
  const CapturedFrame f = quarters();
  const auto jpeg = encode_jpeg(f.rgb, f.width, f.height, 75);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);

  const auto segs = segmentos(*jpeg);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.front().marker, 0xE0);
  const auto& app0 = segs.front().payload;
  EXPECT_EQ(std::string(app0.begin(), app0.begin() + std::min<std::size_t>(5, app0.size())),
            std::string("JFIF\0", 5));
  EXPECT_EQ(segs.back().marker, 0xDA);

  std::set<std::uint8_t> sofs;
  const Segmento* sof0 = nullptr;
  for (const Segmento& s : segs) {
    if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC) {
      sofs.insert(s.marker);
      if (s.marker == 0xC0) sof0 = &s;
    }
  }
  EXPECT_EQ(sofs, std::set<std::uint8_t>{0xC0});  // baseline only: no SOF2 (progressive) nor any other
  ASSERT_NE(sof0, nullptr);
  // Precision, height, width, component count, then (id, sampling, table) per component.
  const auto& p = sof0->payload;
  ASSERT_EQ(p.size(), 6u + 3 * 3);
  EXPECT_EQ(p[0], 8);
  EXPECT_EQ(p[1] << 8 | p[2], 34);
  EXPECT_EQ(p[3] << 8 | p[4], 66);
  EXPECT_EQ(p[5], 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(p[6 + 3 * c + 1], 0x11) << "component " << c;
}

TEST(EncodeJpeg, ClampsTheQuality) {
  const CapturedFrame f = quarters();
  const auto arquivo = [&](std::uint8_t q) {
    auto r = encode_jpeg(f.rgb, f.width, f.height, q);
    EXPECT_TRUE(r.ok()) << int{q};
    return r.ok() ? *r : Bytes{};
  };
  EXPECT_EQ(arquivo(0), arquivo(1));
  EXPECT_EQ(arquivo(255), arquivo(100));
  EXPECT_EQ(arquivo(101), arquivo(100));
  EXPECT_LT(arquivo(1).size(), arquivo(100).size());
}

TEST(EncodeJpeg, AnotherDecoderReadsIt) {
  const CapturedFrame f = quarters();
  const auto jpeg = encode_jpeg(f.rgb, f.width, f.height, 50);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  testkit::TempDir dir;
  const auto caminho = dir / "quadro.jpg";
  std::ofstream(caminho, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());

  const std::string cmd = "ffprobe -v error -of csv=p=0 -show_entries stream=codec_name,width,height,pix_fmt"
                          " '" + caminho.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string saida;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) saida += buf;
  ASSERT_EQ(::pclose(p), 0) << saida;
  EXPECT_EQ(saida, "mjpeg,66,34,yuvj444p\n");
}

}  // namespace
}  // namespace tarvonic::capture
