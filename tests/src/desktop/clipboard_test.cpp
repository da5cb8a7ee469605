// The clipboard: text limit, file URLs, images both ways, and the X11 CLIPBOARD against xclip.
#include "src/desktop/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "tools/testkit/xvfb.hpp"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace tarvonic::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(Limited, CutsOnACharacterBoundary) {
  const std::string a(LIMITE_DE_TEXTO, 'a');
  struct Caso {
    std::string texto;
    std::size_t esperado;
  } casos[] = {
      {"curto", 5},
      {a, LIMITE_DE_TEXTO},
      {std::string(70'000, 'x'), LIMITE_DE_TEXTO},
      // "é" takes the 65,536th and 65,537th bytes: the whole character goes.
      {a.substr(1) + "é" + "zzz", LIMITE_DE_TEXTO - 1},
      // "é" ends exactly on the limit: it stays.
      {a.substr(2) + "é" + "zzz", LIMITE_DE_TEXTO},
      // A four-byte character across the limit.
      {a.substr(2) + "\xF0\x9F\x98\x80", LIMITE_DE_TEXTO - 2},
  };
  for (const auto& c : casos) EXPECT_EQ(limited(c.texto).size(), c.esperado) << c.texto.size();
}

TEST(Tracker, ReportsADifferentTextOnly) {
  Tracker t;
  EXPECT_EQ(t.accept("a"), "a");
  EXPECT_EQ(t.accept("a"), std::nullopt);
  EXPECT_EQ(t.accept("b"), "b");
  EXPECT_EQ(t.accept("a"), "a");
}

TEST(CaminhoDoUrl, Table) {
  struct Caso {
    const char* url;
    std::optional<std::string> caminho;
  } casos[] = {
      {"file:///tmp/a%20b/", "/tmp/a b"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///", "/"},
      {"file:////", "/"},
      {"file:///a%4", "/a%4"},
      {"file:///a%", "/a%"},
      {"file:///%C3%A9%c3%a9", "/éé"},
      {"file://server/x", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://", std::nullopt},
      {"file://LOCALHOST/x", std::nullopt},
      {"http:///tmp/x", std::nullopt},
      {"file:///a%FF", std::nullopt},  // not UTF-8
  };
  for (const auto& c : casos) EXPECT_EQ(caminho_do_url_de_arquivo(c.url), c.caminho) << c.url;
}

// ---- images ----

Pixels ruido(std::uint32_t w, std::uint32_t h, int canais, unsigned semente = 1) {
  Pixels p{w, h, canais, {}};
  p.dados.resize(static_cast<std::size_t>(w) * h * canais);
  std::mt19937 g(semente);
  for (auto& b : p.dados) b = static_cast<std::uint8_t>(g());
  return p;
}

Pixels liso(std::uint32_t w, std::uint32_t h) {
  Pixels p{w, h, 3, {}};
  p.dados.assign(static_cast<std::size_t>(w) * h * 3, 0x80);
  return p;
}

Bytes arquivo(const Pixels& p, Formato f) {
  auto r = codificar(p, f);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Bytes{};
}

TEST(Imagens, EveryFormatRoundTrips) {
  const Pixels original = ruido(13, 7, 3);
  for (Formato f : {Formato::png, Formato::bmp}) {
    auto lida = decodificar(arquivo(original, f), true);
    ASSERT_TRUE(lida) << lida.error();
    EXPECT_EQ(lida->dados, original.dados);
  }
  auto jpeg = decodificar(arquivo(liso(13, 7), Formato::jpeg));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 13u);
  EXPECT_EQ(jpeg->height, 7u);
}

TEST(Imagens, CopiedImageIsScaledThenShrunkUntilItFits) {
  // A screenshot-sized picture comes down to the sent size and stays PNG when small enough.
  auto grande = preparar_imagem(arquivo(liso(4000, 3000), Formato::png));
  ASSERT_TRUE(grande) << grande.error();
  EXPECT_STREQ(grande->mime, "image/png");
  EXPECT_EQ(grande->width, 1600u);
  EXPECT_EQ(grande->height, 1200u);
  // Noise does not compress: 1600x1200 RGBA noise is far above 2 MiB as PNG, and JPEG takes over.
  auto barulho = preparar_imagem(arquivo(ruido(1600, 1200, 4), Formato::png));
  ASSERT_TRUE(barulho) << barulho.error();
  EXPECT_STREQ(barulho->mime, "image/jpeg");
  EXPECT_LE(barulho->bytes.size(), LIMITE_DA_IMAGEM);
  auto de_volta = decodificar(barulho->bytes);
  ASSERT_TRUE(de_volta);
  EXPECT_EQ(de_volta->width, barulho->width);
  EXPECT_EQ(de_volta->height, barulho->height);
}

TEST(Imagens, UnreadableCopiedImageKeepsItsText) {
  const Bytes lixo{'n', 'a', 'o'};
  auto r = preparar_imagem(lixo);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("não consegui ler a imagem copiada: ")) << r.error();
  auto b = imagem_para_bmp(lixo);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "a imagem chegou num formato que o computador não lê");
}

TEST(Imagens, ReceivedImageIsHeldToTheLongerSide) {
  auto bmp = imagem_para_bmp(arquivo(liso(10'000, 50), Formato::jpeg));
  ASSERT_TRUE(bmp) << bmp.error();
  ASSERT_GE(bmp->size(), 2u);
  EXPECT_EQ((*bmp)[0], 'B');
  auto lida = decodificar(*bmp);
  ASSERT_TRUE(lida) << lida.error();
  EXPECT_EQ(lida->width, 8192u);
  EXPECT_EQ(lida->height, 40u);
}

// CRC-32 of PNG chunks, for forging a header.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

// Small files (a few hundred bytes) whose headers declare huge pictures: refused from the header
// with the budget's text, before decoding. Below the budget the header passes (and the missing pixel
// data is what fails, if anything).
TEST(Imagens, DecompressionBombIsRefusedFromItsHeader) {
  const auto forjados = [](std::uint32_t w, std::uint32_t h) {
    Bytes png = arquivo(liso(8, 8), Formato::png);
    be32(&png[16], w);  // IHDR width, height, then its CRC over type and data
    be32(&png[20], h);
    be32(&png[29], crc32(&png[12], 17));

    Bytes jpeg = arquivo(liso(8, 8), Formato::jpeg);
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
        jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(h);
        jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(w);
        break;
      }
    }
    Bytes bmp = arquivo(liso(8, 8), Formato::bmp);
    for (int k = 0; k < 4; ++k) {
      bmp[18 + k] = static_cast<std::uint8_t>(w >> (8 * k));
      bmp[22 + k] = static_cast<std::uint8_t>(h >> (8 * k));
    }
    return std::vector<Bytes>{png, jpeg, bmp};
  };
  struct Caso {
    std::uint32_t w, h;
    bool recusado;
  };
  const Caso casos[] = {
      {60'000, 60'000, true},
      {10'000, 10'000, true},
      {8193, 8192, true},
      {30'000, 2300, true},
      {3000, 2000, false},
  };
  for (const auto& c : casos) {
    const std::string limite = "imagem de " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                               " pixels passa do limite de 67108864 pixels";
    for (const Bytes& b : forjados(c.w, c.h)) {
      ASSERT_LT(b.size(), 1024u);
      auto r = decodificar(b);
      if (!c.recusado) {
        if (!r) {
          EXPECT_EQ(r.error().find("passa do limite"), std::string::npos) << r.error();
        }
        continue;
      }
      ASSERT_FALSE(r) << c.w << "x" << c.h;
      EXPECT_EQ(r.error(), limite);
      EXPECT_EQ(preparar_imagem(b).error(), "não consegui ler a imagem copiada: " + limite);
      EXPECT_EQ(imagem_para_bmp(b).error(), "a imagem chegou num formato que o computador não lê");
    }
  }
}

TEST(Imagens, TruncatedBmpIsRefused) {
  Bytes bmp = arquivo(liso(20, 20), Formato::bmp);
  bmp.resize(bmp.size() - 10);
  EXPECT_FALSE(decodificar(bmp));
}

// ---- the X11 CLIPBOARD ----

class AreaX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<testkit::Xvfb>();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    imp::definir_tempos({.leitura = 300ms});
  }
  static void TearDownTestSuite() {
    imp::definir_tempos({});
    x_.reset();
  }
  void SetUp() override { ASSERT_TRUE(x_->running()) << x_->error(); }

  // The output of a command run with this server's DISPLAY.
  static std::string saida(const std::string& comando) {
    std::string r;
    std::FILE* f = ::popen(("DISPLAY=" + x_->display() + " " + comando).c_str(), "r");
    if (f == nullptr) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.append(buf, n);
    ::pclose(f);
    return r;
  }

  // Copies like another program would, and waits until the copy is in place.
  static void copiar(const std::string& texto, const std::string& tipo = "UTF8_STRING") {
    teste::PastaTemporaria p;
    { std::ofstream(p / "t", std::ios::binary) << texto; }
    ASSERT_EQ(x_->run("xclip -i -selection clipboard -t " + tipo + " " + (p / "t").string()), 0);
    for (int i = 0; i < 100 && saida("xclip -o -selection clipboard -t " + tipo) != texto; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(saida("xclip -o -selection clipboard -t " + tipo), texto);
  }

  static inline std::unique_ptr<testkit::Xvfb> x_;
};

TEST_F(AreaX, TextCopiedOutsideIsReportedOnceAndNothingAtStart) {
  copiar("antes");
  Clipboard c = Clipboard::novo();
  EXPECT_EQ(c.changed(), std::nullopt);
  copiar("primeiro");
  EXPECT_EQ(c.changed(), "primeiro");
  EXPECT_EQ(c.changed(), std::nullopt);
  copiar("primeiro");
  EXPECT_EQ(c.changed(), std::nullopt);
  copiar("segundo");
  EXPECT_EQ(c.changed(), "segundo");
  copiar("primeiro");
  EXPECT_EQ(c.changed(), "primeiro");
}

TEST_F(AreaX, TextFromThePhoneIsPastableAndNeverEchoes) {
  Clipboard c = Clipboard::novo();
  ASSERT_TRUE(c.write("do telefone: ação"));
  EXPECT_EQ(saida("xclip -o -selection clipboard"), "do telefone: ação");
  EXPECT_EQ(saida("xclip -o -selection clipboard -t TARGETS").find("UTF8_STRING") != std::string::npos, true);
  EXPECT_EQ(c.changed(), std::nullopt);
  EXPECT_EQ(c.read(), "do telefone: ação");  // asked of ourselves: answered from memory
  // Another program copies the same text afterwards: still not sent back.
  copiar("do telefone: ação");
  EXPECT_EQ(c.changed(), std::nullopt);
}

TEST_F(AreaX, TextJustReadIsNotReportedAgain) {
  Clipboard c = Clipboard::novo();
  copiar("lido pelo telefone");
  EXPECT_EQ(c.read(), "lido pelo telefone");
  EXPECT_EQ(c.changed(), std::nullopt);
}

TEST_F(AreaX, ImageFromThePhoneReadsBackAsPng) {
  // Noise keeps the PNG large, so it travels in INCR pieces.
  const Pixels original = ruido(400, 300, 3, 7);
  auto bmp = imagem_para_bmp(arquivo(original, Formato::png));
  ASSERT_TRUE(bmp) << bmp.error();
  Clipboard c = Clipboard::novo();
  ASSERT_TRUE(c.write_image(*bmp));
  EXPECT_EQ(c.changed(), std::nullopt);
  EXPECT_EQ(c.read(), std::nullopt);
  const std::string png = saida("xclip -o -selection clipboard -t image/png");
  ASSERT_GT(png.size(), 256u * 1024);
  auto lida = decodificar(Bytes(png.begin(), png.end()), true);
  ASSERT_TRUE(lida) << lida.error();
  EXPECT_EQ(lida->dados, original.dados);
}

TEST_F(AreaX, NotABmpIsRefusedWithItsText) {
  Clipboard c = Clipboard::novo();
  const Bytes png = arquivo(liso(4, 4), Formato::png);
  auto r = c.write_image(png);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("não consegui ler a imagem: ")) << r.error();
}

TEST_F(AreaX, ImageCopiedOutsideIsPreparedForThePhone) {
  const Pixels original = ruido(2000, 10, 4, 3);
  const Bytes png = arquivo(original, Formato::png);
  copiar(std::string(png.begin(), png.end()), "image/png");
  Clipboard c = Clipboard::novo();
  auto img = c.image();
  ASSERT_TRUE(img);
  EXPECT_STREQ(img->mime, "image/png");
  EXPECT_EQ(img->width, 1600u);
  EXPECT_EQ(img->height, 8u);
  EXPECT_EQ(c.read(), std::nullopt);
}

TEST_F(AreaX, FilesOutsideTheHomeFolderAreLeftOut) {
  teste::PastaDeConfiguracao casa;
  teste::PastaTemporaria fora;
  std::ofstream(casa.pasta / "nota.txt") << "12345";
  fs::create_directory(casa.pasta / "pasta com espaço");
  std::ofstream(fora / "segredo") << "x";
  const std::string casa_url = "file://" + fs::canonical(casa.pasta.caminho()).string();
  copiar(casa_url + "/nota.txt\r\n# comentário\r\n" + "file://" + (fora / "segredo").string() + "\r\n" +
             casa_url + "/pasta%20com%20espa%C3%A7o/\r\nfile://outra-maquina/x\r\n",
         "text/uri-list");
  Clipboard c = Clipboard::novo();
  ::testing::internal::CaptureStdout();
  auto [entradas, ignorados] = c.files();
  const std::string impresso = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ignorados, 1u);
  EXPECT_EQ(impresso,
            "Área de transferência: 1 arquivo(s) copiado(s) fora da pasta do usuário, ignorado(s)\n");
  ASSERT_EQ(entradas.size(), 2u);
  EXPECT_EQ(entradas[0].name, "nota.txt");
  EXPECT_FALSE(entradas[0].is_dir);
  EXPECT_EQ(entradas[0].size, 5u);
  EXPECT_EQ(entradas[1].name, "pasta com espaço");
  EXPECT_TRUE(entradas[1].is_dir);
  EXPECT_EQ(entradas[1].size, 0u);  // a folder's own metadata size means nothing to the phone
}

TEST_F(AreaX, AnOwnerThatNeverAnswersGivesUpInsteadOfHanging) {
  Display* mudo = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(mudo, nullptr);
  const Window w = XCreateSimpleWindow(mudo, DefaultRootWindow(mudo), 0, 0, 1, 1, 0, 0, 0);
  Clipboard c = Clipboard::novo();
  XSetSelectionOwner(mudo, XInternAtom(mudo, "CLIPBOARD", False), w, CurrentTime);
  XSync(mudo, False);  // and then never reads its requests
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(c.changed(), std::nullopt);
  EXPECT_EQ(c.read(), std::nullopt);
  EXPECT_EQ(c.image(), std::nullopt);
  EXPECT_TRUE(c.files().first.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
  XCloseDisplay(mudo);
  // The clipboard works again for the next owner.
  copiar("de novo");
  EXPECT_EQ(c.changed(), "de novo");
}

}  // namespace
}  // namespace tarvonic::clipboard
