#include "src/desktop/propriedades_x.hpp"

namespace tarvonic::propriedades_x {

std::vector<unsigned long> numeros(Display* d, Window w, Atom prop, Atom tipo, long maximo) {
  Atom t = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* p = nullptr;
  std::vector<unsigned long> r;
  if (XGetWindowProperty(d, w, prop, 0, maximo, False, tipo, &t, &formato, &n, &resto, &p) == Success &&
      p != nullptr && formato == 32 && t == tipo) {
    const auto* v = reinterpret_cast<const unsigned long*>(p);
    r.assign(v, v + n);
  }
  if (p != nullptr) XFree(p);
  return r;
}

bool tem(Display* d, Window w, Atom prop) {
  Atom t = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* p = nullptr;
  const bool ok = XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, &t, &formato, &n, &resto, &p) ==
                      Success &&
                  t != None;
  if (p != nullptr) XFree(p);
  return ok;
}

std::string latin1_para_utf8(std::string_view s) {
  std::string r;
  for (unsigned char c : s) {
    if (c < 0x80) {
      r += static_cast<char>(c);
    } else {
      r += static_cast<char>(0xC0 | (c >> 6));
      r += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return r;
}

}  // namespace tarvonic::propriedades_x
