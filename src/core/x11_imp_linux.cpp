#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/Xge.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "src/core/x11.hpp"

namespace tarvonic::x11 {

namespace {

// Errors reach the error handler on the thread that reads the server's answer, which is the thread
// using the connection: so the record is per thread.
struct Registro {
  int armadilhas = 0;
  int codigo = 0;
};
thread_local Registro registro;

int ao_erro(Display* dpy, XErrorEvent* e) {
  if (registro.armadilhas > 0) {
    if (registro.codigo == 0) registro.codigo = e->error_code;
    return 0;
  }
  char texto[256] = "";
  XGetErrorText(dpy, e->error_code, texto, sizeof texto);
  std::fprintf(stderr, "X: %s (pedido %d.%d, recurso 0x%lx)\n", texto, e->request_code, e->minor_code,
               e->resourceid);
  return 0;
}

// Xlib's own handler ends the process; returning hands over to the connection's exit handler.
int ao_perder_conexao(Display*) { return 0; }

}  // namespace

void preparar() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    XInitThreads();
    XSetErrorHandler(ao_erro);
    XSetIOErrorHandler(ao_perder_conexao);
  });
}

Armadilha::Armadilha() : antes_(registro.codigo) {
  registro.codigo = 0;
  ++registro.armadilhas;
}

Armadilha::~Armadilha() {
  --registro.armadilhas;
  registro.codigo = antes_;
}

std::optional<std::string> Armadilha::erro(Display* dpy) {
  XSync(dpy, False);
  if (registro.codigo == 0) return std::nullopt;
  char texto[256] = "";
  XGetErrorText(dpy, registro.codigo, texto, sizeof texto);
  return std::string(texto);
}

struct ConexaoX::Estado {
  Display* dpy = nullptr;
  std::atomic<bool> perdida{false};
};

namespace {
// Called once per connection after its breakdown; Xlib's default here is exit().
void ao_encerrar(Display*, void* dado) { static_cast<std::atomic<bool>*>(dado)->store(true); }

// libXext's generic-event record and libXi's record hold every connection of the process, each made
// on the first use of an extension on some connection and freed as the last connection in it closes,
// without a lock of their own. A connection closing beside another, or beside a first use on a third,
// finds the record freed or frees it twice. Under this lock every connection enters both as it opens,
// so that first uses later on any thread only look it up and the records live while it is open, and
// closes one at a time.
std::mutex registros;

void registrar(Display* dpy) {
  std::lock_guard lock(registros);
  int evento = 0, erro = 0, codigo = 0;
  XGEQueryExtension(dpy, &evento, &erro);
  if (XQueryExtension(dpy, INAME, &codigo, &evento, &erro)) {
    XExtensionVersion* v = XGetExtensionVersion(dpy, INAME);
    if (v != nullptr && v != reinterpret_cast<XExtensionVersion*>(NoSuchExtension)) XFree(v);
  }
}
}  // namespace

ConexaoX ConexaoX::abrir() {
  preparar();
  ConexaoX c;
  // Outside the lock: it touches none of the records, and may wait as long as another client holds
  // the server.
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return c;
  c.e_ = std::make_unique<Estado>();
  c.e_->dpy = dpy;
  XSetIOErrorExitHandler(dpy, ao_encerrar, &c.e_->perdida);
  registrar(dpy);
  return c;
}

ConexaoX::ConexaoX() = default;
ConexaoX::ConexaoX(ConexaoX&&) noexcept = default;
ConexaoX& ConexaoX::operator=(ConexaoX&& o) noexcept {
  if (this != &o) {
    ConexaoX velha(std::move(*this));
    e_ = std::move(o.e_);
  }
  return *this;
}

ConexaoX::~ConexaoX() {
  if (!e_ || !e_->dpy) return;
  std::lock_guard lock(registros);
  XCloseDisplay(e_->dpy);
}

Display* ConexaoX::dpy() const { return e_ ? e_->dpy : nullptr; }

bool ConexaoX::perdida() const { return e_ && e_->perdida.load(); }

std::string nome_da_tela() {
  const char* nome = XDisplayName(nullptr);
  return nome ? nome : "";
}

}  // namespace tarvonic::x11
