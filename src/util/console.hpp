#pragma once
// Console lines: the agent usually runs under a service manager with its output in a file, so
// every line is written whole and flushed at once.
#include <cstdio>
#include <string_view>

namespace tarvonic {

// `texto` and a line end on `saida`, flushed. Always exactly one line: control characters and
// invalid UTF-8 in `texto` are written as visible escapes (escapar_controles); a text meant to
// span lines is printed one line per call.
void linha(std::FILE* saida, std::string_view texto);
// A line on standard output.
inline void imprimir(std::string_view texto) { linha(stdout, texto); }
// A line on standard error.
inline void relatar(std::string_view texto) { linha(stderr, texto); }

}  // namespace tarvonic
