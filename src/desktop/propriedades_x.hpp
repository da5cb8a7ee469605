#pragma once
// Reading window properties, shared by the running-programs list and the full-screen test. The
// caller includes Xlib and owns the connection; every read is bounded and frees what Xlib gave.
#include <X11/Xlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvonic::propriedades_x {

// A format-32 property of type `tipo` (CARDINAL, ATOM, WINDOW …), at most `maximo` items; empty
// when it is missing or of another type.
std::vector<unsigned long> numeros(Display* d, Window w, Atom prop, Atom tipo, long maximo);
// Whether the window has the property at all, of any type.
bool tem(Display* d, Window w, Atom prop);
// Latin-1 (the STRING type's encoding) as UTF-8.
std::string latin1_para_utf8(std::string_view s);

}  // namespace tarvonic::propriedades_x
