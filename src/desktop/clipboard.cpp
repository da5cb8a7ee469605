// The clipboard's portable side: the echo filter, the text limit, file URLs and the images that
// cross between the computer and the phone.
#include "src/desktop/clipboard.hpp"

#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "src/core/diario.hpp"
#include "src/desktop/files.hpp"
#include "src/util/console.hpp"
#include "src/util/texto.hpp"
#include "src/util/utf8.hpp"

namespace tarvonic {
namespace clipboard {
namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void poe16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(x & 0xFF);
  v.push_back((x >> 8) & 0xFF);
}
void poe32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  poe16(v, x & 0xFFFF);
  poe16(v, x >> 16);
}

bool comeca_com(std::span<const std::uint8_t> b, std::string_view m) {
  return b.size() >= m.size() && std::memcmp(b.data(), m.data(), m.size()) == 0;
}

// The pixel budget, checked on the header's figures before anything is allocated.
rt::Result<void> dentro_do_orcamento(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return rt::fail("a imagem não tem pixels");
  if (w * h > PIXELS_NO_MAXIMO) {
    return rt::fail("imagem de " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels passa do limite de " + std::to_string(PIXELS_NO_MAXIMO) + " pixels");
  }
  return rt::ok();
}

Pixels sem_alfa(Pixels p) {
  if (p.canais == 3) return p;
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  // In place: the three bytes of pixel i never overtake the four of pixel i.
  for (std::size_t i = 0; i < n; ++i) {
    p.dados[i * 3] = p.dados[i * 4];
    p.dados[i * 3 + 1] = p.dados[i * 4 + 1];
    p.dados[i * 3 + 2] = p.dados[i * 4 + 2];
  }
  p.dados.resize(n * 3);
  p.canais = 3;
  return p;
}

rt::Result<Pixels> ler_png(std::span<const std::uint8_t> b) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return rt::fail(std::string(img.message));
  if (auto r = dentro_do_orcamento(img.width, img.height); !r) {
    png_image_free(&img);
    return r.failure();
  }
  img.format = PNG_FORMAT_RGBA;
  Pixels p{img.width, img.height, 4, {}};
  p.dados.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.dados.data(), 0, nullptr)) {
    std::string erro = img.message;
    png_image_free(&img);
    return rt::fail(erro);
  }
  return p;
}

rt::Result<Pixels> ler_jpeg(std::span<const std::uint8_t> b) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return rt::fail(std::string(tjGetErrorStr2(nullptr)));
  struct Fim {
    tjhandle h;
    ~Fim() { tjDestroy(h); }
  } fim{h};
  int w = 0, alt = 0, sub = 0, cores = 0;
  if (tjDecompressHeader3(h, b.data(), static_cast<unsigned long>(b.size()), &w, &alt, &sub, &cores) != 0) {
    return rt::fail(std::string(tjGetErrorStr2(h)));
  }
  if (w <= 0 || alt <= 0) return rt::fail("a imagem não tem pixels");
  if (auto r = dentro_do_orcamento(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(alt)); !r) {
    return r.failure();
  }
  Pixels p{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(alt), 4, {}};
  p.dados.resize(static_cast<std::size_t>(w) * alt * 4);
  if (tjDecompress2(h, b.data(), static_cast<unsigned long>(b.size()), p.dados.data(), w, 0, alt, TJPF_RGBA,
                    0) != 0 &&
      tjGetErrorCode(h) != TJERR_WARNING) {
    return rt::fail(std::string(tjGetErrorStr2(h)));
  }
  return p;
}

// Uncompressed 24- and 32-bit BMP files (32-bit also with byte-aligned bit fields), either row order.
rt::Result<Pixels> ler_bmp(std::span<const std::uint8_t> b) {
  if (b.size() < 54) return rt::fail("BMP truncado");
  const std::uint8_t* d = b.data();
  const std::uint32_t inicio = le32(d + 10);
  const std::uint32_t cabecalho = le32(d + 14);
  if (cabecalho < 40) return rt::fail("cabeçalho de BMP não suportado");
  const auto largura = static_cast<std::int32_t>(le32(d + 18));
  const auto altura_lida = static_cast<std::int32_t>(le32(d + 22));
  const std::uint32_t bits = le16(d + 28);
  const std::uint32_t compressao = le32(d + 30);
  if (largura <= 0 || altura_lida == 0 || altura_lida == INT32_MIN)
    return rt::fail("a imagem não tem pixels");
  const bool de_cima = altura_lida < 0;
  const std::uint64_t w = static_cast<std::uint64_t>(largura);
  const std::uint64_t h =
      static_cast<std::uint64_t>(de_cima ? -static_cast<std::int64_t>(altura_lida) : altura_lida);
  if (auto r = dentro_do_orcamento(w, h); !r) return r.failure();
  int pos[4] = {2, 1, 0, -1};  // byte of red, green, blue, alpha in a pixel
  if (bits == 24 && compressao == 0) {
  } else if (bits == 32 && compressao == 0) {
  } else if (bits == 32 && compressao == 3) {
    if (b.size() < 66) return rt::fail("BMP truncado");
    const std::uint32_t mascaras[4] = {le32(d + 54), le32(d + 58), le32(d + 62),
                                       cabecalho >= 56 && b.size() >= 70 ? le32(d + 66) : 0u};
    for (int c = 0; c < 4; ++c) {
      pos[c] = -1;
      for (int byte = 0; byte < 4; ++byte) {
        if (mascaras[c] == (0xFFu << (8 * byte))) pos[c] = byte;
      }
      if (c < 3 && pos[c] < 0) return rt::fail("campos de bits de BMP não suportados");
    }
  } else {
    return rt::fail("BMP de " + std::to_string(bits) + " bits ou comprimido não suportado");
  }
  const std::uint64_t bpp = bits / 8;
  const std::uint64_t passo = (w * bits + 31) / 32 * 4;
  if (inicio > b.size() || (b.size() - inicio) / passo < h) return rt::fail("BMP truncado");
  Pixels p{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, {}};
  p.dados.resize(w * h * 4);
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* linha = d + inicio + (de_cima ? y : h - 1 - y) * passo;
    std::uint8_t* saida = p.dados.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint8_t* px = linha + x * bpp;
      for (int c = 0; c < 3; ++c) saida[x * 4 + c] = px[pos[c]];
      saida[x * 4 + 3] = pos[3] >= 0 ? px[pos[3]] : 255;
    }
  }
  return p;
}

rt::Result<std::vector<std::uint8_t>> png_de(const Pixels& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = p.width;
  img.height = p.height;
  img.format = p.canais == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t tamanho = 0;
  if (!png_image_write_to_memory(&img, nullptr, &tamanho, 0, p.dados.data(), 0, nullptr)) {
    return rt::fail(std::string(img.message));
  }
  std::vector<std::uint8_t> saida(tamanho);
  if (!png_image_write_to_memory(&img, saida.data(), &tamanho, 0, p.dados.data(), 0, nullptr)) {
    return rt::fail(std::string(img.message));
  }
  saida.resize(tamanho);
  return saida;
}

rt::Result<std::vector<std::uint8_t>> jpeg_de(const Pixels& p) {
  tjhandle h = tjInitCompress();
  if (h == nullptr) return rt::fail(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* buf = nullptr;
  unsigned long tamanho = 0;
  const int r =
      tjCompress2(h, p.dados.data(), static_cast<int>(p.width), 0, static_cast<int>(p.height),
                  p.canais == 4 ? TJPF_RGBA : TJPF_RGB, &buf, &tamanho, TJSAMP_420, QUALIDADE_JPEG, 0);
  std::string erro = r != 0 ? tjGetErrorStr2(h) : "";
  std::vector<std::uint8_t> saida;
  if (r == 0) saida.assign(buf, buf + tamanho);
  tjFree(buf);
  tjDestroy(h);
  if (r != 0) return rt::fail(erro);
  return saida;
}

rt::Result<std::vector<std::uint8_t>> bmp_de(const Pixels& p) {
  const std::uint64_t passo = (static_cast<std::uint64_t>(p.width) * 3 + 3) / 4 * 4;
  const std::uint64_t dados = passo * p.height;
  if (54 + dados > UINT32_MAX) return rt::fail("imagem grande demais para BMP");
  std::vector<std::uint8_t> v;
  v.reserve(54 + dados);
  v.push_back('B');
  v.push_back('M');
  poe32(v, static_cast<std::uint32_t>(54 + dados));
  poe32(v, 0);
  poe32(v, 54);
  poe32(v, 40);
  poe32(v, p.width);
  poe32(v, p.height);  // positive: rows bottom to top
  poe16(v, 1);
  poe16(v, 24);
  poe32(v, 0);
  poe32(v, static_cast<std::uint32_t>(dados));
  poe32(v, 2835);  // 72 dpi
  poe32(v, 2835);
  poe32(v, 0);
  poe32(v, 0);
  const std::size_t c = static_cast<std::size_t>(p.canais);
  for (std::uint32_t y = p.height; y-- > 0;) {
    const std::uint8_t* linha = p.dados.data() + static_cast<std::size_t>(y) * p.width * c;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      v.push_back(linha[x * c + 2]);
      v.push_back(linha[x * c + 1]);
      v.push_back(linha[x * c]);
    }
    for (std::uint64_t k = static_cast<std::uint64_t>(p.width) * 3; k < passo; ++k) v.push_back(0);
  }
  return v;
}

// The weights of one axis of a triangle-filter resampling: for each output position, the first
// input position and its weights (summing to 1).
struct Contribuicao {
  std::uint32_t primeiro = 0;
  std::vector<float> pesos;
};

std::vector<Contribuicao> contribuicoes(std::uint32_t de, std::uint32_t para) {
  const double escala = static_cast<double>(de) / para;
  const double raio = std::max(1.0, escala);
  std::vector<Contribuicao> r(para);
  for (std::uint32_t i = 0; i < para; ++i) {
    const double centro = (i + 0.5) * escala - 0.5;
    const auto ini = static_cast<std::int64_t>(std::max(0.0, std::floor(centro - raio + 1)));
    const auto fim = static_cast<std::int64_t>(std::min<double>(de - 1, std::ceil(centro + raio - 1)));
    double soma = 0;
    for (std::int64_t k = ini; k <= fim; ++k) {
      const double peso = std::max(0.0, 1.0 - std::abs(k - centro) / raio);
      r[i].pesos.push_back(static_cast<float>(peso));
      soma += peso;
    }
    if (soma <= 0) {  // cannot happen with a radius of at least 1, kept for safety
      r[i].pesos.assign(1, 1.0f);
      r[i].primeiro = static_cast<std::uint32_t>(std::clamp<double>(std::round(centro), 0, de - 1));
      continue;
    }
    for (auto& p : r[i].pesos) p = static_cast<float>(p / soma);
    r[i].primeiro = static_cast<std::uint32_t>(ini);
  }
  return r;
}

Pixels redimensionar(const Pixels& p, std::uint32_t w, std::uint32_t h) {
  const std::size_t c = static_cast<std::size_t>(p.canais);
  const auto horiz = contribuicoes(p.width, w);
  const auto vert = contribuicoes(p.height, h);
  Pixels r{w, h, p.canais, {}};
  r.dados.resize(static_cast<std::size_t>(w) * h * c);
  // One output row at a time: the input rows it needs are blended first, then the columns.
  std::vector<float> linha(static_cast<std::size_t>(p.width) * c);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(linha.begin(), linha.end(), 0.0f);
    const Contribuicao& cv = vert[y];
    for (std::size_t k = 0; k < cv.pesos.size(); ++k) {
      const std::uint8_t* fonte = p.dados.data() + (cv.primeiro + k) * p.width * c;
      const float peso = cv.pesos[k];
      for (std::size_t i = 0; i < linha.size(); ++i) linha[i] += peso * fonte[i];
    }
    std::uint8_t* saida = r.dados.data() + static_cast<std::size_t>(y) * w * c;
    for (std::uint32_t x = 0; x < w; ++x) {
      const Contribuicao& ch = horiz[x];
      for (std::size_t canal = 0; canal < c; ++canal) {
        float soma = 0;
        for (std::size_t k = 0; k < ch.pesos.size(); ++k)
          soma += ch.pesos[k] * linha[(ch.primeiro + k) * c + canal];
        saida[x * c + canal] = static_cast<std::uint8_t>(std::clamp(std::lround(soma), 0L, 255L));
      }
    }
  }
  return r;
}

}  // namespace

std::optional<std::string> Tracker::accept(std::string texto) {
  if (ultimo_ && *ultimo_ == texto) return std::nullopt;
  ultimo_ = texto;
  return texto;
}

std::string limited(std::string texto) {
  if (texto.size() <= LIMITE_DE_TEXTO) return texto;
  std::size_t corte = LIMITE_DE_TEXTO;
  while (corte > 0 && (static_cast<unsigned char>(texto[corte]) & 0xC0) == 0x80) --corte;
  texto.resize(corte);
  return texto;
}

rt::Result<Pixels> decodificar(std::span<const std::uint8_t> bytes, bool rgb) {
  rt::Result<Pixels> r = rt::fail("formato de imagem desconhecido");
  if (comeca_com(bytes, "\x89PNG\r\n\x1a\n")) {
    r = ler_png(bytes);
  } else if (comeca_com(bytes, "\xFF\xD8\xFF")) {
    r = ler_jpeg(bytes);
  } else if (comeca_com(bytes, "BM")) {
    r = ler_bmp(bytes);
  }
  if (r && rgb) return sem_alfa(std::move(r).value());
  return r;
}

Pixels caber(Pixels p, std::uint32_t largura, std::uint32_t altura) {
  if (p.width <= largura && p.height <= altura) return p;
  std::uint64_t w = 0, h = 0;
  // The side that meets its bound first sets the scale; the other is rounded down so it still fits.
  if (static_cast<std::uint64_t>(p.width) * altura >= static_cast<std::uint64_t>(p.height) * largura) {
    w = largura;
    h = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(p.height) * largura / p.width);
  } else {
    h = altura;
    w = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(p.width) * altura / p.height);
  }
  return redimensionar(p, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

Pixels para_rgb(Pixels p) { return sem_alfa(std::move(p)); }

rt::Result<std::vector<std::uint8_t>> codificar(const Pixels& p, Formato f) {
  rt::Result<std::vector<std::uint8_t>> r = f == Formato::png    ? png_de(p)
                                            : f == Formato::jpeg ? jpeg_de(p)
                                                                 : bmp_de(p);
  if (!r) return rt::fail("não consegui codificar a imagem: " + r.error());
  return r;
}

rt::Result<ImagemCodificada> preparar_imagem(std::span<const std::uint8_t> bytes) {
  auto lida = decodificar(bytes);
  if (!lida) return rt::fail("não consegui ler a imagem copiada: " + lida.error());
  Pixels atual = caber(std::move(lida).value(), LADO_ENVIADO, LADO_ENVIADO);
  for (int rodadas = RODADAS;; --rodadas) {
    if (auto png = codificar(atual, Formato::png); png && png->size() <= LIMITE_DA_IMAGEM) {
      return ImagemCodificada{std::move(png).value(), "image/png", atual.width, atual.height};
    }
    if (auto jpeg = codificar(para_rgb(atual), Formato::jpeg); jpeg && jpeg->size() <= LIMITE_DA_IMAGEM) {
      return ImagemCodificada{std::move(jpeg).value(), "image/jpeg", atual.width, atual.height};
    }
    if (rodadas == 0) return rt::fail("a imagem copiada é grande demais para caber na mensagem");
    const std::uint32_t w = std::max(1u, atual.width / 2);
    const std::uint32_t h = std::max(1u, atual.height / 2);
    atual = caber(std::move(atual), w, h);
  }
}

rt::Result<std::vector<std::uint8_t>> imagem_para_bmp(std::span<const std::uint8_t> bytes) {
  auto lida = decodificar(bytes, true);
  if (!lida) return rt::fail("a imagem chegou num formato que o computador não lê");
  return codificar(para_rgb(caber(std::move(lida).value(), LADO_RECEBIDO, LADO_RECEBIDO)), Formato::bmp);
}

rt::Result<std::vector<std::uint8_t>> png_da_bmp(std::span<const std::uint8_t> bmp) {
  if (bmp.size() < 2 || bmp[0] != 'B' || bmp[1] != 'M')
    return rt::fail("não consegui ler a imagem: não é um arquivo BMP");
  auto lida = decodificar(bmp);
  if (!lida) return rt::fail("não consegui ler a imagem: " + lida.error());
  auto png = png_de(*lida);
  if (!png) return rt::fail("não consegui preparar a imagem: " + png.error());
  return png;
}

std::optional<std::string> caminho_do_url_de_arquivo(std::string_view url) {
  constexpr std::string_view esquema = "file://";
  if (!url.starts_with(esquema)) return std::nullopt;
  std::string_view resto = url.substr(esquema.size());
  if (resto.starts_with("localhost")) resto.remove_prefix(9);
  if (resto.empty() || resto[0] != '/') return std::nullopt;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string caminho;
  for (std::size_t i = 0; i < resto.size(); ++i) {
    if (resto[i] == '%' && i + 2 < resto.size()) {
      const int alto = hex(resto[i + 1]);
      const int baixo = hex(resto[i + 2]);
      if (alto < 0 || baixo < 0) return std::nullopt;
      caminho.push_back(static_cast<char>(alto * 16 + baixo));
      i += 2;
    } else {
      caminho.push_back(resto[i]);
    }
  }
  if (!utf8::is_valid(caminho)) return std::nullopt;
  while (!caminho.empty() && caminho.back() == '/') caminho.pop_back();
  if (caminho.empty()) return "/";
  return caminho;
}

std::vector<std::string> linhas_de_uri_list(std::string_view texto) {
  std::vector<std::string> r;
  for (std::string_view linha : dividir(texto, '\n')) {
    if (linha.ends_with('\r')) linha.remove_suffix(1);
    if (linha.empty() || linha[0] == '#') continue;
    r.emplace_back(linha);
  }
  return r;
}

std::pair<std::vector<protocol::FileEntry>, std::uint64_t> entradas_de_arquivos(
    const std::vector<std::string>& urls) {
  std::vector<protocol::FileEntry> entradas;
  std::uint64_t ignorados = 0;
  for (const std::string& url : urls) {
    const auto caminho = caminho_do_url_de_arquivo(url);
    if (!caminho) continue;
    const auto resolvido = files::resolve(*caminho);
    if (!resolvido) {
      ++ignorados;
      continue;
    }
    protocol::FileEntry e;
    const std::string texto = resolvido->string();
    const std::string nome = resolvido->filename().string();
    e.name = utf8::make_valid(nome.empty() ? *caminho : nome);
    e.path = utf8::make_valid(texto);
    struct stat st {};
    if (::stat(texto.c_str(), &st) == 0) {
      e.is_dir = S_ISDIR(st.st_mode);
      // The phone's browser shows no size for a folder; the folder's own inode size means nothing there.
      e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    }
    entradas.push_back(std::move(e));
  }
  if (ignorados > 0) {
    imprimir("Área de transferência: " + std::to_string(ignorados) +
             " arquivo(s) copiado(s) fora da pasta do usuário, ignorado(s)");
  }
  return {std::move(entradas), ignorados};
}

}  // namespace clipboard

Clipboard Clipboard::novo() {
  Clipboard c;
  c.contagem_ = clipboard::imp::contagem();
  return c;
}

std::optional<std::string> Clipboard::changed() {
  const std::int64_t agora = clipboard::imp::contagem();
  if (agora == contagem_) return std::nullopt;
  contagem_ = agora;
  auto texto = clipboard::imp::texto_atual();
  if (!texto) return std::nullopt;
  return tracker_.accept(clipboard::limited(std::move(*texto)));
}

std::optional<std::string> Clipboard::read() {
  auto texto = clipboard::imp::texto_atual();
  if (!texto) return std::nullopt;
  std::string cortado = clipboard::limited(std::move(*texto));
  tracker_.set(cortado);
  return cortado;
}

rt::Result<void> Clipboard::write(std::string texto) {
  std::string cortado = clipboard::limited(std::move(texto));
  auto r = clipboard::imp::escrever_texto(cortado);
  if (!r) return rt::fail("o computador recusou o texto na área de transferência");
  contagem_ = *r;
  tracker_.set(std::move(cortado));
  return rt::ok();
}

std::optional<clipboard::ImagemCodificada> Clipboard::image() const {
  auto bytes = clipboard::imp::imagem_atual();
  if (!bytes) return std::nullopt;
  auto r = clipboard::preparar_imagem(*bytes);
  if (!r) {
    diario("Área de transferência: " + r.error());
    return std::nullopt;
  }
  return std::move(r).value();
}

rt::Result<void> Clipboard::write_image(std::span<const std::uint8_t> bmp) {
  auto png = clipboard::png_da_bmp(bmp);
  if (!png) return png.failure();
  return write_png(std::move(png).value());
}

rt::Result<void> Clipboard::write_png(std::vector<std::uint8_t> png) {
  auto r = clipboard::imp::escrever_png(std::move(png));
  if (!r) return rt::fail("o computador recusou a imagem na área de transferência");
  contagem_ = *r;
  return rt::ok();
}

std::pair<std::vector<protocol::FileEntry>, std::uint64_t> Clipboard::files() const {
  return clipboard::entradas_de_arquivos(clipboard::imp::urls_atuais());
}

}  // namespace tarvonic
