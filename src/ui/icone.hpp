#pragma once
// The agent's icon: a 64 x 64 RGBA PNG built into the program, for the window and the tray item.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/result.hpp"

namespace tarvonic::icone {

inline constexpr int LADO = 64;

// The PNG file's bytes, as built into the program.
std::span<const unsigned char> png();

struct ImagemRgba {
  int largura = 0;
  int altura = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel, not premultiplied
};

// `dados` decoded to 8-bit RGBA; nothing when it is not a PNG that can be read.
std::optional<ImagemRgba> decodificar(std::span<const unsigned char> dados);
// The built-in icon decoded (nothing when it cannot be).
std::optional<ImagemRgba> rgba();

// Writes the built-in PNG as `pasta`/`nome`: the folder is created 0700 when missing, the file replaced
// whole (written aside, then renamed over) with mode 0600. The error says what failed.
rt::Result<std::filesystem::path> gravar(const std::filesystem::path& pasta, const std::string& nome);

}  // namespace tarvonic::icone
