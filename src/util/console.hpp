#pragma once
// Console lines: the agent usually runs under a service manager with its output in a file, so
// every line is written whole and flushed at once.
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace tarvonic {

// The longest text of a console or journal line, in bytes: texts from outside (a backend's id, a
// file name, an error) can be megabytes long, and a line of them is cut to this.
inline constexpr std::size_t LIMITE_DA_LINHA = 4096;

// `texto` and a line end on `saida`, flushed. Always exactly one line: control characters and
// invalid UTF-8 in `texto` are written as visible escapes (escapar_controles), and a text longer
// than LIMITE_DA_LINHA loses its middle (Corte::meio), so that the reason at its end still shows; a
// text meant to span lines is printed one line per call.
void linha(std::FILE* saida, std::string_view texto);
// A line on standard output.
inline void imprimir(std::string_view texto) { linha(stdout, texto); }
// A line on standard error.
inline void relatar(std::string_view texto) { linha(stderr, texto); }

}  // namespace tarvonic
