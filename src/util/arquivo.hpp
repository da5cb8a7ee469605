#pragma once
// Whole-file reads and atomic replacement of small files.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvonic {

// The file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> ler_arquivo(const std::filesystem::path& caminho);

// As ler_arquivo, but a symbolic link in the file's place is not followed: nothing is read.
std::optional<std::string> ler_sem_seguir_link(const std::filesystem::path& caminho);

// At most `limite` bytes from the start of the file, or nothing when it cannot be opened or read.
// Opened without blocking, so a pipe or a device in the file's place never holds the reader.
std::optional<std::string> ler_ate(const std::filesystem::path& caminho, std::size_t limite);

// Writes `conteudo` to a new temporary file in the same folder with the given mode,
// flushes it to disk and renames it over `caminho`. On failure `caminho` is untouched and
// the system's error description is returned.
std::optional<std::string> substituir_arquivo(const std::filesystem::path& caminho, std::string_view conteudo,
                                              mode_t modo);

// The text saying why this process cannot open one more file (no descriptor left), or nothing
// when it can. A reply built from files and sockets checks it before and after, so that one made
// while descriptors ran out says so instead of looking empty.
std::optional<std::string> falta_de_descritores();

// 0666 less the process's file-creation mask, read without changing the mask.
mode_t modo_padrao_de_arquivo();

}  // namespace tarvonic
