#include "src/media/h264.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ambiente.hpp"
#include "src/media/i420.hpp"

namespace tarvonic::h264 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

Bytes imagem(std::uint32_t w, std::uint32_t h, Rgb cor) {
  Bytes b(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    b[i] = cor[0];
    b[i + 1] = cor[1];
    b[i + 2] = cor[2];
  }
  return b;
}

// Four quadrants: red, green / blue, white.
constexpr std::array<Rgb, 4> kQuadrantes{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};

Bytes quadrantes(std::uint32_t w, std::uint32_t h) {
  Bytes b(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgb& c = kQuadrantes[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
      std::copy(c.begin(), c.end(), b.begin() + (std::size_t{y} * w + x) * 3);
    }
  }
  return b;
}

// The NAL unit types of an Annex B stream, in order; an empty list when it does not start with a
// start code.
std::vector<int> tipos_nal(const Bytes& b) {
  std::vector<int> tipos;
  if (b.size() < 4 || !(b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1)))) return tipos;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) tipos.push_back(b[i + 3] & 0x1f);
  }
  return tipos;
}

std::optional<std::filesystem::path> programa(const std::string& nome) {
  const char* path = std::getenv("PATH");
  std::string resto = path ? path : "/usr/bin:/bin";
  while (!resto.empty()) {
    const auto fim = resto.find(':');
    const std::filesystem::path candidato = std::filesystem::path(resto.substr(0, fim)) / nome;
    if (::access(candidato.c_str(), X_OK) == 0) return candidato;
    resto = fim == std::string::npos ? "" : resto.substr(fim + 1);
  }
  return std::nullopt;
}

// Standard output of a command, or nothing when it did not exit with 0.
std::optional<std::string> saida_de(const std::string& comando) {
  FILE* f = ::popen(comando.c_str(), "r");
  if (!f) return std::nullopt;
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  if (::pclose(f) != 0) return std::nullopt;
  return s;
}

Bytes ler(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------------------------
// RGB to I420

// Known 2 × 2 blocks. The mixed one is chosen so that flooring the mean, truncating instead of
// shifting a negative value, averaging per-pixel chroma or taking one pixel's chroma all give
// other U and V values.
struct Bloco {
  const char* nome;
  std::array<Rgb, 4> pixels;  // top left, top right, bottom left, bottom right
  std::array<std::uint8_t, 4> y;
  std::uint8_t u, v;
};
const std::array<Bloco, 4> kBlocos{{
    {"branco",
     {{{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}}},
     {235, 235, 235, 235},
     128,
     128},
    {"preto", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {16, 16, 16, 16}, 128, 128},
    {"vermelho", {{{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}}, {81, 81, 81, 81}, 90, 239},
    {"misto", {{{140, 144, 130}, {80, 180, 9}, {113, 40, 88}, {64, 110, 38}}}, {137, 128, 73, 91}, 107, 122},
}};

TEST(H264Conversao, BlocosConhecidosEmMosaico) {
  // Wider than the converter's internal block of pixels, and not a multiple of it, with the
  // blocks shifted between the two block rows so that the planes' layout shows too.
  constexpr std::uint32_t w = 1030, h = 4;
  auto bloco_em = [](std::size_t bx, std::size_t by) -> const Bloco& { return kBlocos[(bx + 3 * by) % 4]; };
  Bytes rgb(std::size_t{w} * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const Rgb& c = bloco_em(x / 2, y / 2).pixels[(y % 2) * 2 + x % 2];
      std::copy(c.begin(), c.end(), rgb.begin() + (y * w + x) * 3);
    }
  }
  Bytes i420(w * h * 3 / 2, 0xAA);
  ASSERT_TRUE(rgb_para_i420(rgb, w, h, i420));

  const std::uint8_t* plano_y = i420.data();
  const std::uint8_t* plano_u = plano_y + w * h;
  const std::uint8_t* plano_v = plano_u + (w / 2) * (h / 2);
  int erros = 0;
  for (std::size_t by = 0; by < h / 2 && erros < 5; ++by) {
    for (std::size_t bx = 0; bx < w / 2 && erros < 5; ++bx) {
      const Bloco& b = bloco_em(bx, by);
      const std::array<std::uint8_t, 4> y{plano_y[2 * by * w + 2 * bx], plano_y[2 * by * w + 2 * bx + 1],
                                          plano_y[(2 * by + 1) * w + 2 * bx],
                                          plano_y[(2 * by + 1) * w + 2 * bx + 1]};
      const int u = plano_u[by * (w / 2) + bx], v = plano_v[by * (w / 2) + bx];
      if (y != b.y || u != b.u || v != b.v) {
        ++erros;
        ADD_FAILURE() << b.nome << " no bloco (" << bx << ", " << by << "): Y " << +y[0] << " " << +y[1]
                      << " " << +y[2] << " " << +y[3] << ", U " << u << ", V " << v << "; esperado Y "
                      << +b.y[0] << " " << +b.y[1] << " " << +b.y[2] << " " << +b.y[3] << ", U " << +b.u
                      << ", V " << +b.v;
      }
    }
  }
}

// The vector forms against the scalar one on random frames: every width up to past two steps of
// the widest form (so every length of the columns left to a narrower form), a few wide ones, rows
// with padding of odd lengths (so unaligned starts) that holds random bytes on the way in and must
// come out untouched, and content at the extremes of the sums (only 0 and 255; 0, 1, 254 and 255)
// beside plain noise and flat 2 × 2 blocks.
TEST(H264Conversao, FormasVetoriaisDaoOsBytesDaEscalar) {
  using namespace i420;
  std::mt19937 rng(20261218);
  const auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  const std::array<std::uint8_t, 4> extremos{0, 1, 254, 255};
  const std::array<std::pair<const char*, std::function<std::uint8_t(std::size_t, std::size_t, int)>>, 4> conteudos{{
      {"ruído", [&](std::size_t, std::size_t, int) { return byte(); }},
      {"0 e 255", [&](std::size_t, std::size_t, int) { return static_cast<std::uint8_t>(rng() & 1 ? 255 : 0); }},
      {"perto dos extremos", [&](std::size_t, std::size_t, int) { return extremos[rng() % 4]; }},
      {"blocos 2 x 2 lisos",
       [&](std::size_t x, std::size_t y, int c) {
         return static_cast<std::uint8_t>((x / 2 * 7919 + y / 2 * 104729 + static_cast<std::size_t>(c) * 31) * 2654435761u >> 7);
       }},
  }};
  std::vector<std::size_t> larguras;
  for (std::size_t w = 2; w <= 98; w += 2) larguras.push_back(w);
  larguras.insert(larguras.end(), {1280, 1282, 1310});

  int casos = 0, falhas = 0;
  for (const std::size_t w : larguras) {
    for (const std::size_t h : {std::size_t{2}, std::size_t{6}}) {
      const auto& [nome, conteudo] = conteudos[casos % conteudos.size()];
      const std::size_t passo_rgb = w * 3 + casos % 3 * 5, passo_y = w + casos % 4, passo_uv = w / 2 + casos % 3;
      ++casos;
      Bytes rgb(passo_rgb * h);
      for (auto& b : rgb) b = byte();
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) rgb[y * passo_rgb + 3 * x + static_cast<std::size_t>(c)] = conteudo(x, y, c);
      const std::size_t tamanho_y = passo_y * h, tamanho_uv = passo_uv * (h / 2);
      Bytes cheio(tamanho_y + 2 * tamanho_uv);
      for (auto& b : cheio) b = byte();
      auto converte = [&](Forma f) {
        Bytes saida = cheio;
        converter({rgb.data(), passo_rgb, saida.data(), passo_y, saida.data() + tamanho_y,
                   saida.data() + tamanho_y + tamanho_uv, passo_uv, w, h},
                  f);
        return saida;
      };
      const Bytes escalar = converte(Forma::escalar);
      for (const Forma f : {Forma::sse2, Forma::avx2}) {
        if (!disponivel(f)) continue;
        const Bytes vetor = converte(f);
        if (vetor == escalar || ++falhas > 5) continue;
        const auto i = static_cast<std::size_t>(std::mismatch(vetor.begin(), vetor.end(), escalar.begin()).first - vetor.begin());
        ADD_FAILURE() << "forma " << static_cast<int>(f) << ", " << w << "x" << h << " (" << nome << "), passos "
                      << passo_rgb << "/" << passo_y << "/" << passo_uv << ": byte " << i << " da saída ("
                      << (i < tamanho_y ? "Y" : i < tamanho_y + tamanho_uv ? "U" : "V") << ") é " << +vetor[i]
                      << ", a forma escalar dá " << +escalar[i];
      }
    }
  }
  // Where the processor has none of the vector forms the test compares nothing: said, not hidden.
  if (!disponivel(Forma::sse2)) GTEST_SKIP() << "sem forma vetorial neste processador";
}

// ---------------------------------------------------------------------------------------------
// Encoder

TEST(H264, OFluxoDecodificaNoFfmpegComAsCoresCertas) {
  const auto ffmpeg = programa("ffmpeg");
  const auto ffprobe = programa("ffprobe");
  ASSERT_TRUE(ffmpeg && ffprobe) << "este teste decodifica o H.264 com ffmpeg e ffprobe; instale o ffmpeg";

  // 1366 is not a multiple of the 16-pixel macroblock: the picture is cropped in the stream.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1280, 720}, {1366, 768}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto enc = Encoder::create(w, h, 30, 2'000'000);
    ASSERT_TRUE(enc) << enc.error();
    const Bytes rgb = quadrantes(w, h);
    teste::PastaTemporaria pasta;
    {
      std::ofstream f(pasta / "f.h264", std::ios::binary);
      for (int i = 0; i < 2; ++i) {
        auto q = enc->encode(rgb, w, h, i * 33ms);
        ASSERT_TRUE(q) << q.error();
        f.write(reinterpret_cast<const char*>(q->bytes.data()),
                static_cast<std::streamsize>(q->bytes.size()));
      }
    }
    const auto tamanho = saida_de(ffprobe->string() +
                                  " -v error -select_streams v:0 -show_entries stream=width,height"
                                  " -of csv=p=0 " +
                                  (pasta / "f.h264").string());
    ASSERT_TRUE(tamanho) << "ffprobe não leu o fluxo";
    EXPECT_EQ(*tamanho, std::to_string(w) + "," + std::to_string(h) + "\n");
    ASSERT_TRUE(saida_de(ffmpeg->string() + " -v error -y -f h264 -i " + (pasta / "f.h264").string() +
                         " -f rawvideo -pix_fmt rgb24 " + (pasta / "out.rgb").string()))
        << "o ffmpeg não decodificou o fluxo";
    const Bytes out = ler(pasta / "out.rgb");
    ASSERT_EQ(out.size(), rgb.size() * 2) << "esperados dois quadros de " << w << "x" << h;

    // Mean colour of each quadrant of the second picture, away from the edges between them.
    const std::uint8_t* quadro = out.data() + rgb.size();
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t x0 = (q % 2) * (w / 2) + 16, y0 = (q / 2) * (h / 2) + 16;
      std::array<double, 3> soma{};
      std::size_t n = 0;
      for (std::uint32_t y = y0; y < y0 + h / 2 - 32; ++y) {
        for (std::uint32_t x = x0; x < x0 + w / 2 - 32; ++x, ++n) {
          for (int c = 0; c < 3; ++c) soma[c] += quadro[(std::size_t{y} * w + x) * 3 + c];
        }
      }
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(soma[c] / n, kQuadrantes[q][c], 8) << "quadrante " << q << ", canal " << c;
      }
    }
  }
}

TEST(H264, PrimeiroQuadroEPedidosSaoIdrComSpsEPps) {
  auto enc = Encoder::create(320, 240, 30, 1'000'000);
  ASSERT_TRUE(enc) << enc.error();
  // Before the first encode OpenH264 ignores the request; the first picture is IDR anyway.
  enc->request_keyframe();

  const std::vector<int> idr{7, 8, 5};
  auto codificar = [&](int i) {
    // A band that moves, so that later pictures have something to code.
    Bytes rgb = imagem(320, 240, {30, 60, 90});
    for (std::size_t y = 0; y < 240; ++y) {
      for (std::size_t x = 10u * i; x < 10u * i + 40; ++x) rgb[(y * 320 + x) * 3] = 250;
    }
    return enc->encode(rgb, 320, 240, i * 33ms);
  };
  auto q1 = codificar(0);
  ASSERT_TRUE(q1) << q1.error();
  EXPECT_TRUE(q1->keyframe);
  EXPECT_EQ(tipos_nal(q1->bytes), idr);

  auto q2 = codificar(1);
  ASSERT_TRUE(q2) << q2.error();
  EXPECT_FALSE(q2->keyframe);
  EXPECT_EQ(tipos_nal(q2->bytes), std::vector<int>{1});

  enc->request_keyframe();
  auto q3 = codificar(2);
  ASSERT_TRUE(q3) << q3.error();
  EXPECT_TRUE(q3->keyframe);
  EXPECT_EQ(tipos_nal(q3->bytes), idr);

  auto q4 = codificar(3);
  ASSERT_TRUE(q4) << q4.error();
  EXPECT_FALSE(q4->keyframe);
}

TEST(H264, QuadroErradoERecusadoEOCodificadorContinua) {
  auto enc = Encoder::create(1280, 720, 30, 2'000'000);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->width(), 1280u);
  EXPECT_EQ(enc->height(), 720u);
  EXPECT_EQ(enc->fps(), 30u);
  EXPECT_EQ(enc->bitrate(), 2'000'000u);

  auto r = enc->encode(imagem(1280, 718, {1, 2, 3}), 1280, 718, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quadro 1280x718 não casa com o codificador 1280x720");

  r = enc->encode(imagem(1280, 718, {1, 2, 3}), 1280, 720, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quadro com 2757120 bytes, esperado 2764800");

  r = enc->encode(imagem(1280, 720, {1, 2, 3}), 1280, 720, 0ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->keyframe);
  EXPECT_FALSE(r->bytes.empty());

  // The expected length of the largest sides does not fit in 64 bits.
  auto enorme = Encoder::create(4294967294u, 4294967294u, 30, 2'000'000);
  ASSERT_TRUE(enorme) << enorme.error();
  r = enorme->encode({}, 4294967294u, 4294967294u, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quadro com 0 bytes, esperado 55340232169589047308");
}

TEST(H264, DimensoesImparesSaoRecusadasNaCriacao) {
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1281, 720}, {1280, 721}, {1, 1}}) {
    auto enc = Encoder::create(w, h, 30, 2'000'000);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error(),
              "dimensões ímpares não servem para H.264: " + std::to_string(w) + "x" + std::to_string(h));
  }
}

// OpenH264 accepts sides under 16 at initialisation and then fails every EncodeFrame; above
// 3840 × 2160 it accepts some sizes and refuses others. The encoder refuses them all at the first
// encode, with the same text every time, and keeps the sizes at the limits.
TEST(H264, TamanhosForaDoAlcanceDoOpenH264) {
  const std::string pequeno =
      "falha ao codificar: o OpenH264 não codifica quadros com um lado menor que 16 px: ";
  const std::string grande = " passa do máximo de 3840 px no lado maior e 2160 px no lado menor";
  struct Caso {
    std::uint32_t w, h;
    std::string erro;  // empty: it encodes
  };
  const std::vector<Caso> casos{
      {2, 2, pequeno + "2x2"},
      {0, 0, pequeno + "0x0"},
      {14, 16, pequeno + "14x16"},
      {64, 14, pequeno + "64x14"},
      {16, 16, ""},
      {3842, 2160, "falha ao codificar: quadro 3842x2160" + grande},
      {2160, 3842, "falha ao codificar: quadro 2160x3842" + grande},
      {3840, 2162, "falha ao codificar: quadro 3840x2162" + grande},
      {4096, 4096, "falha ao codificar: quadro 4096x4096" + grande},
      {3840, 2160, ""},
      {2160, 3840, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto enc = Encoder::create(c.w, c.h, 30, 2'000'000);
    ASSERT_TRUE(enc) << enc.error();
    const Bytes rgb = imagem(c.w, c.h, {200, 100, 50});
    for (int tentativa = 0; tentativa < 2; ++tentativa) {
      enc->request_keyframe();
      auto r = enc->encode(rgb, c.w, c.h, tentativa * 33ms);
      if (c.erro.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->keyframe);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.erro);
      }
    }
  }
}

TEST(H264, TaxaDeBitsRecusadaPeloOpenH264) {
  auto enc = Encoder::create(64, 64, 30, 0);
  ASSERT_TRUE(enc) << enc.error();
  auto r = enc->encode(imagem(64, 64, {0, 0, 0}), 64, 64, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "falha ao codificar: taxa de bits inválida: 0 bit/s");
}

TEST(H264, CarimboChegaAoOpenH264EmMilissegundosInteiros) {
  auto enc = Encoder::create(64, 64, 30, 1'000'000);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->ultimo_carimbo_ms(), -1);
  const Bytes rgb = imagem(64, 64, {10, 20, 30});
  for (auto [t, ms] :
       {std::pair<std::chrono::nanoseconds, std::int64_t>{0ns, 0}, {1500ms, 1500}, {2'001'999'999ns, 2001}}) {
    auto r = enc->encode(rgb, 64, 64, t);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(enc->ultimo_carimbo_ms(), ms) << t.count() << " ns";
  }
}

TEST(H264, MoverLevaOMotorEDestroiOSubstituido) {
  const Bytes rgb = imagem(64, 64, {10, 20, 30});
  auto a = Encoder::create(64, 64, 30, 1'000'000);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->encode(rgb, 64, 64, 0ms));

  Encoder b(std::move(*a));
  auto r = b.encode(rgb, 64, 64, 33ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->keyframe) << "o codificador movido continua o mesmo fluxo";
  auto sem_motor = a->encode(rgb, 64, 64, 66ms);
  ASSERT_FALSE(sem_motor);
  EXPECT_EQ(sem_motor.error(), "falha ao codificar: codificador sem motor (foi movido)");

  // The replaced encoder's engine must be destroyed (LeakSanitizer would report it).
  auto c = Encoder::create(32, 32, 30, 1'000'000);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->encode(imagem(32, 32, {0, 0, 0}), 32, 32, 0ms));
  *c = std::move(b);
  EXPECT_EQ(c->width(), 64u);
  r = c->encode(rgb, 64, 64, 99ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->keyframe);
}

}  // namespace
}  // namespace tarvonic::h264
