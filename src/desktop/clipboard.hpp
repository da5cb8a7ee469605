#pragma once
// The computer's clipboard, kept in step with the phone's through the backend.
//
// One `Clipboard` per backend connection, used from the connection's task only (no lock). It
// remembers the change count of its last look and, in its `Tracker`, the last text reported,
// written or read, so that text never echoes between the two sides.
//
// On Linux the clipboard is the X11 CLIPBOARD selection. One process-wide thread with its own
// display connection owns the selection when the agent writes and serves it to other programs; the
// change count is the number of selection-owner changes it has seen. Reads from other programs
// wait at most `TemposDoClipboard::leitura` and take at most a bounded number of bytes, so an owner that never
// answers or answers without end holds the caller only that long. Every call that reads or writes
// the selection blocks for that bound at most.
//
// The pure parts (text limit, file URLs, image preparation) need no display.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic {

namespace clipboard {

// Texts either way are cut to this many bytes on a character boundary.
inline constexpr std::size_t LIMITE_DE_TEXTO = 65'536;
// The longer side of a clipboard image sent to the phone.
inline constexpr std::uint32_t LADO_ENVIADO = 1600;
// An image file sent to the phone is at most this many bytes.
inline constexpr std::size_t LIMITE_DA_IMAGEM = 2'097'152;
inline constexpr int QUALIDADE_JPEG = 80;
// Halving rounds after the first attempt.
inline constexpr int RODADAS = 2;
// The longer side of an image received from the phone.
inline constexpr std::uint32_t LADO_RECEBIDO = 8192;
// No image is decoded whose header declares more pixels than this: a small file that claims a
// huge picture is refused before any memory is spent on it. As many as the largest picture the
// clipboard keeps (LADO_RECEBIDO on each side): 256 MiB decoded, a 48-megapixel photograph fits.
inline constexpr std::uint64_t PIXELS_NO_MAXIMO = std::uint64_t{LADO_RECEBIDO} * LADO_RECEBIDO;

// The echo filter for text.
class Tracker {
 public:
  // The text when it differs from the last text (which it then becomes), else nothing.
  std::optional<std::string> accept(std::string texto);
  void set(std::string texto) { ultimo_ = std::move(texto); }
  const std::optional<std::string>& ultimo() const { return ultimo_; }

 private:
  std::optional<std::string> ultimo_;
};

// An image prepared for the phone.
struct ImagemCodificada {
  std::vector<std::uint8_t> bytes;  // the encoded file
  const char* mime = "image/png";   // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A decoded picture: rows top to bottom, 3 (RGB) or 4 (RGBA) bytes per pixel, no padding.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int canais = 4;
  std::vector<std::uint8_t> dados;
};

enum class Formato { png, jpeg, bmp };

// At most LIMITE_DE_TEXTO bytes, ending on a character boundary.
std::string limited(std::string texto);

// Decodes a PNG, JPEG or BMP file, recognised from its content. A declared size above
// PIXELS_NO_MAXIMO (or a zero side) is refused from the header, before decoding. Gives 4 channels
// unless `rgb` asks for 3 (alpha dropped).
rt::Result<Pixels> decodificar(std::span<const std::uint8_t> bytes, bool rgb = false);
// Fits the picture inside the box, keeping its aspect (the largest size that fits), with a
// triangle filter. A picture that already fits comes back unchanged.
Pixels caber(Pixels p, std::uint32_t largura, std::uint32_t altura);
// The same picture with 3 channels.
Pixels para_rgb(Pixels p);
// The picture as a file of the format in memory (JPEG at QUALIDADE_JPEG);
// "não consegui codificar a imagem: {}" on failure.
rt::Result<std::vector<std::uint8_t>> codificar(const Pixels& p, Formato f);

// A clipboard image made ready for the phone: within LADO_ENVIADO and LIMITE_DA_IMAGEM, as PNG or
// else as JPEG, halving at most RODADAS times.
rt::Result<ImagemCodificada> preparar_imagem(std::span<const std::uint8_t> bytes);
// An image received from the phone as a 24-bit BMP file, within LADO_RECEBIDO.
rt::Result<std::vector<std::uint8_t>> imagem_para_bmp(std::span<const std::uint8_t> bytes);
// The PNG file that `Clipboard::write_image` puts on the clipboard for a BMP file; its texts.
// Pure work that may take seconds for a large picture: callers keep it off the connection's loop.
rt::Result<std::vector<std::uint8_t>> png_da_bmp(std::span<const std::uint8_t> bmp);
// The path of a local "file://" URL, percent-decoded; nothing for another host, a bad escape or
// bytes that are not UTF-8.
std::optional<std::string> caminho_do_url_de_arquivo(std::string_view url);

// The file URLs of a "text/uri-list" text (comment lines and blanks skipped).
std::vector<std::string> linhas_de_uri_list(std::string_view texto);
// The clipboard's files that lie inside the home folder as entries (a folder's size is 0), and
// the count of the others. Prints the count of the others when there are any.
std::pair<std::vector<protocol::FileEntry>, std::uint64_t> entradas_de_arquivos(
    const std::vector<std::string>& urls);

// Bounds of the X11 side; tests shorten them.
struct TemposDoClipboard {
  // The longest wait for another program's answer to one read of the selection.
  std::chrono::milliseconds leitura{1'500};
};
// Bytes taken from another program's selection at most, per kind.
inline constexpr std::size_t LIMITE_LIDO_TEXTO = LIMITE_DE_TEXTO + 4;
inline constexpr std::size_t LIMITE_LIDO_IMAGEM = 64u << 20;
inline constexpr std::size_t LIMITE_LIDO_ARQUIVOS = 1u << 20;

namespace imp {
// The bounds the X11 side uses from now on.
void definir_tempos(TemposDoClipboard t);
// The number of selection-owner changes seen so far, after every change the server had made when
// the call began.
std::int64_t contagem();
// The clipboard's text as valid UTF-8, read with the byte cap; nothing when it holds none.
std::optional<std::string> texto_atual();
// Takes the selection with this text; the change count that this write produced.
rt::Result<std::int64_t> escrever_texto(std::string texto);
// Takes the selection with this PNG file; the change count that this write produced.
rt::Result<std::int64_t> escrever_png(std::vector<std::uint8_t> png);
// The clipboard's image file (PNG, else JPEG, else BMP), read with the byte cap.
std::optional<std::vector<std::uint8_t>> imagem_atual();
// The clipboard's "text/uri-list" lines.
std::vector<std::string> urls_atuais();
}  // namespace imp

}  // namespace clipboard

// The clipboard of one backend connection.
class Clipboard {
 public:
  // The current change count is taken as seen: what the clipboard holds now is never reported.
  static Clipboard novo();

  // The text copied since the last look, when there is new text to report.
  std::optional<std::string> changed();
  // The current text, cut; it becomes the tracker's last text.
  std::optional<std::string> read();
  // Puts a text on the clipboard; neither the text nor the change it makes is reported back.
  rt::Result<void> write(std::string texto);
  // The clipboard's image prepared for the phone; a failure is journalled and gives nothing.
  // Touches no state of this object: any thread may call it (it decodes and encodes, which may
  // take seconds).
  std::optional<clipboard::ImagemCodificada> image() const;
  // Puts an image given as a BMP file on the clipboard as PNG: `png_da_bmp`, then `write_png`.
  rt::Result<void> write_image(std::span<const std::uint8_t> bmp);
  // Puts a PNG file made by `png_da_bmp` on the clipboard.
  rt::Result<void> write_png(std::vector<std::uint8_t> png);
  // The copied files inside the home folder and the count of the others.
  std::pair<std::vector<protocol::FileEntry>, std::uint64_t> files() const;

 private:
  clipboard::Tracker tracker_;
  std::int64_t contagem_ = 0;
};

}  // namespace tarvonic
