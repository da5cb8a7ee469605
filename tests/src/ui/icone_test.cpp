// The built-in icon: it decodes to the window's 64 x 64 RGBA image, broken data gives nothing, and the copy
// the tray item reads is written privately and whole.
#include "src/ui/icone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ambiente.hpp"

namespace tarvonic {
namespace {

std::vector<unsigned char> ler(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

unsigned modo(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Icone, DecodesTo64By64RgbaWithAShapeOnATransparentGround) {
  const auto im = icone::rgba();
  ASSERT_TRUE(im.has_value());
  EXPECT_EQ(im->largura, icone::LADO);
  EXPECT_EQ(im->altura, icone::LADO);
  ASSERT_EQ(im->rgba.size(), std::size_t(64 * 64 * 4));
  int opacos = 0, transparentes = 0;
  std::set<std::uint32_t> cores;
  for (std::size_t i = 0; i < im->rgba.size(); i += 4) {
    const auto a = im->rgba[i + 3];
    opacos += a == 255;
    transparentes += a == 0;
    if (a == 255) cores.insert(im->rgba[i] << 16 | im->rgba[i + 1] << 8 | im->rgba[i + 2]);
  }
  // Most of it is drawn, the rounded corners are not, and there is a glyph on the ground colour.
  EXPECT_GT(opacos, 64 * 64 / 2);
  EXPECT_GT(transparentes, 0);
  EXPECT_GE(cores.size(), 2u);
  EXPECT_EQ(im->rgba[3], 0) << "top-left corner";
  EXPECT_EQ(im->rgba[(32 * 64 + 32) * 4 + 3], 255) << "centre";
}

TEST(Icone, DataThatIsNotAWholePngGivesNothing) {
  const auto png = icone::png();
  const std::vector<unsigned char> inteiro(png.begin(), png.end());
  std::vector<unsigned char> dados_corrompidos = inteiro;
  dados_corrompidos[dados_corrompidos.size() / 2] ^= 0xFF;  // inside the compressed pixels
  const std::vector<std::vector<unsigned char>> casos = {
      {},
      {'n', 'a', 'o', ' ', 'p', 'n', 'g'},
      std::vector<unsigned char>(inteiro.begin(), inteiro.begin() + 8),  // the signature alone
      std::vector<unsigned char>(inteiro.begin(), inteiro.begin() + 33),  // the header, no pixels
      std::vector<unsigned char>(inteiro.begin(), inteiro.begin() + static_cast<long>(inteiro.size() / 2)),
      dados_corrompidos,
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    EXPECT_FALSE(icone::decodificar(casos[i]).has_value()) << "caso " << i;
  }
  EXPECT_TRUE(icone::decodificar(inteiro).has_value());
}

TEST(Icone, WritesAPrivateWholeCopyAndReplacesAnOldOne) {
  teste::PastaTemporaria t;
  const auto pasta = t / "run";
  const auto r = icone::gravar(pasta, "tarvonic.png");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), pasta / "tarvonic.png");
  EXPECT_EQ(modo(pasta), 0700u);
  EXPECT_EQ(modo(r.value()), 0600u);
  const auto png = icone::png();
  EXPECT_EQ(ler(r.value()), std::vector<unsigned char>(png.begin(), png.end()));

  // A stale, longer, world-readable file is replaced whole; only the icon is left in the folder.
  {
    std::ofstream velho(r.value(), std::ios::binary | std::ios::trunc);
    velho << std::string(5000, 'x');
  }
  ::chmod(r.value().c_str(), 0644);
  ASSERT_TRUE(icone::gravar(pasta, "tarvonic.png").ok());
  EXPECT_EQ(ler(r.value()), std::vector<unsigned char>(png.begin(), png.end()));
  EXPECT_EQ(modo(r.value()), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pasta), std::filesystem::directory_iterator()),
            1);
}

TEST(Icone, AFolderThatCannotBeUsedIsAnError) {
  teste::PastaTemporaria t;
  { std::ofstream(t / "arquivo") << "x"; }
  EXPECT_FALSE(icone::gravar(t / "arquivo", "tarvonic.png").ok());           // not a folder
  EXPECT_FALSE(icone::gravar(t / "falta" / "pasta", "tarvonic.png").ok());  // parent missing
}

}  // namespace
}  // namespace tarvonic
