#pragma once
// The licence texts embedded at build time (see cmake/licencas.cmake).
#include <cstddef>
#include <string_view>

namespace tarvonic {

struct Licenca {
  std::string_view nome;       // "Apache License 2.0"
  std::string_view spdx;       // "Apache-2.0"
  std::string_view usada_por;  // "OpenSSL 3.0.17, ..."
  std::string_view texto;      // as published, ending with a line break
};

extern const Licenca LICENCAS[];
extern const std::size_t QUANTAS_LICENCAS;

}  // namespace tarvonic
