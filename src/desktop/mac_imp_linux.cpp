// Running programs on an X display. A program is a process (by _NET_WM_PID) with at least one
// normal top-level window; its name comes from the desktop entry that matches its WM_CLASS, its
// executable from /proc, its icon from _NET_WM_ICON or the desktop entry's icon theme file.
//
// Every public call opens its own X connection (callers run on different threads) and traps X
// errors for the whole call: windows come and go while we read them.
#include "src/desktop/mac.hpp"  // before Xlib, whose macros clash with its names

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "src/desktop/propriedades_x.hpp"

#include <limits.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "src/core/x11.hpp"
#include "src/util/base64.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::mac {
namespace {

using propriedades_x::latin1_para_utf8;
const auto tem_propriedade = propriedades_x::tem;

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

constexpr std::uint32_t LADO_DO_ICONE = 64;
// Icons come from other programs and files: caps that keep a hostile one from costing much.
constexpr std::uint64_t MAXIMO_DE_PIXELS = 4096ull * 4096ull;
constexpr std::uintmax_t MAXIMO_DO_PNG = 4u << 20;
constexpr long MAXIMO_DO_NET_WM_ICON = 1l << 21;  // in 32-bit items
constexpr std::uintmax_t MAXIMO_DO_DESKTOP = 256u << 10;
constexpr std::size_t MAXIMO_DE_ENTRADAS = 20000;
constexpr auto VALIDADE_DO_INDICE = std::chrono::seconds(5);

// ---------------------------------------------------------------------------------------------
// Text


bool termina_com(std::string_view s, std::string_view fim) {
  return s.size() >= fim.size() && minusculas_ascii(s.substr(s.size() - fim.size())) == fim;
}

// ---------------------------------------------------------------------------------------------
// X properties

struct Atomos {
  Atom net_client_list, net_supported, net_active_window, net_wm_pid, net_wm_name, utf8_string;
  Atom net_wm_window_type, tipo_normal, tipo_dialogo, tipo_area_de_trabalho, net_wm_state, fora_da_barra;
  Atom net_wm_icon, wm_state, wm_protocols, wm_delete_window;  // (the order of NOMES below)
  // The window types that say "not a program's main window" (besides the desktop).
  std::set<Atom> tipos_excluidos;

  // One round trip for all of them: the lists are asked for often.
  explicit Atomos(Display* d) {
    static const char* const NOMES[] = {
        "_NET_CLIENT_LIST", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME",
        "UTF8_STRING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
        "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_ICON",
        "WM_STATE", "WM_PROTOCOLS", "WM_DELETE_WINDOW",
        // the excluded types, to the end
        "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
        "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
        "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"};
    constexpr int N = static_cast<int>(std::extent_v<decltype(NOMES)>);
    Atom v[N] = {};
    XInternAtoms(d, const_cast<char**>(NOMES), N, False, v);
    Atom* const campos[] = {
        &net_client_list, &net_supported,      &net_active_window, &net_wm_pid,   &net_wm_name,
        &utf8_string,     &net_wm_window_type, &tipo_normal,       &tipo_dialogo, &tipo_area_de_trabalho,
        &net_wm_state,    &fora_da_barra,      &net_wm_icon,       &wm_state,     &wm_protocols,
        &wm_delete_window};
    constexpr int C = static_cast<int>(std::extent_v<decltype(campos)>);
    for (int i = 0; i < C; ++i) *campos[i] = v[i];
    tipos_excluidos.insert(v + C, v + N);
  }
};

// A format-32 property as numbers (Xlib hands those over as longs), at most `maximo` of them;
// empty when absent, of another type or of another format.
std::vector<unsigned long> numeros(Display* d, Window w, Atom prop, Atom tipo, long maximo = 4096) {
  return propriedades_x::numeros(d, w, prop, tipo, maximo);
}


// A format-8 text property in UTF-8: UTF8_STRING as it is, STRING from Latin-1, anything else
// (compound text) only when it is plain ASCII.
std::optional<std::string> texto(Display* d, Window w, Atom prop, const Atomos& at) {
  Atom t = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* p = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, AnyPropertyType, &t, &formato, &n, &resto, &p) !=
      Success) {
    return std::nullopt;
  }
  std::optional<std::string> r;
  if (p != nullptr && formato == 8) {
    std::string s(reinterpret_cast<const char*>(p), n);
    if (t == at.utf8_string) {
      if (utf8_valido(s)) r = std::move(s);
    } else if (t == XA_STRING) {
      r = latin1_para_utf8(s);
    } else if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      r = std::move(s);
    }
  }
  if (p != nullptr) XFree(p);
  if (r && r->empty()) r.reset();
  return r;
}

struct Classe {
  std::string instancia, nome;
};

Classe classe_de(Display* d, Window w) {
  Classe c;
  XClassHint dica{};
  if (XGetClassHint(d, w, &dica) != 0) {
    if (dica.res_name != nullptr) c.instancia = latin1_para_utf8(dica.res_name);
    if (dica.res_class != nullptr) c.nome = latin1_para_utf8(dica.res_class);
    if (dica.res_name != nullptr) XFree(dica.res_name);
    if (dica.res_class != nullptr) XFree(dica.res_class);
  }
  return c;
}

std::int32_t pid_de(Display* d, Window w, const Atomos& at) {
  const auto v = numeros(d, w, at.net_wm_pid, XA_CARDINAL, 1);
  if (v.empty() || v[0] == 0 || v[0] > static_cast<unsigned long>(INT32_MAX)) return 0;
  return static_cast<std::int32_t>(v[0]);
}

// A pid is only meaningful here when the window's client runs on this machine.
bool desta_maquina(Display* d, Window w, const Atomos& at) {
  const auto maquina = texto(d, w, XA_WM_CLIENT_MACHINE, at);
  if (!maquina || *maquina == "localhost") return true;
  char nome[HOST_NAME_MAX + 1] = "";
  if (::gethostname(nome, sizeof nome - 1) != 0) return true;
  return *maquina == nome;
}

Window raiz(Display* d) { return DefaultRootWindow(d); }

std::vector<Window> filhas(Display* d, Window w) {
  Window r = 0, pai = 0;
  Window* f = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &r, &pai, &f, &n) == 0) return {};
  std::vector<Window> v(f, f + n);
  if (f != nullptr) XFree(f);
  return v;
}

// The client window inside a top-level window: itself or the first descendant with WM_STATE (a
// reparenting window manager's frame holds the client a level or two down).
std::optional<Window> cliente_dentro(Display* d, Window w, const Atomos& at, int profundidade = 3) {
  if (tem_propriedade(d, w, at.wm_state)) return w;
  if (profundidade == 0) return std::nullopt;
  for (Window f : filhas(d, w)) {
    if (auto c = cliente_dentro(d, f, at, profundidade - 1)) return c;
  }
  return std::nullopt;
}

// The top-level client windows, in the window manager's order. With an EWMH window manager that
// is its _NET_CLIENT_LIST. Otherwise the root's children, bottom to top: a child counts through
// the client window (WM_STATE) that a window manager put in it or on it, mapped or not (an iconic
// window's frame is unmapped); without any WM_STATE (no window manager at all) a child counts when
// it is viewable, takes input and output, is not override-redirect (menus, tooltips) and has a
// WM_CLASS or a name.
std::vector<Window> janelas_de_topo(Display* d, const Atomos& at) {
  if (tem_propriedade(d, raiz(d), at.net_client_list)) {
    const auto v = numeros(d, raiz(d), at.net_client_list, XA_WINDOW, 65536);
    return {v.begin(), v.end()};
  }
  std::vector<Window> r;
  for (Window f : filhas(d, raiz(d))) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, f, &a) == 0 || a.c_class != InputOutput || a.override_redirect) continue;
    if (auto c = cliente_dentro(d, f, at)) {
      const auto estado = numeros(d, *c, at.wm_state, at.wm_state, 2);
      if (!estado.empty() && estado[0] == WithdrawnState) continue;
      r.push_back(*c);
      continue;
    }
    if (a.map_state != IsViewable) continue;
    const Classe c = classe_de(d, f);
    if (!c.instancia.empty() || !c.nome.empty() || texto(d, f, XA_WM_NAME, at)) r.push_back(f);
  }
  return r;
}

enum class Tipo { normal, area_de_trabalho, excluido };

// The first window type we know among those listed (most preferred first) decides; none known
// counts as normal, as an untyped top-level window does.
Tipo tipo_de(Display* d, Window w, const Atomos& at) {
  for (unsigned long t : numeros(d, w, at.net_wm_window_type, XA_ATOM)) {
    if (t == at.tipo_normal || t == at.tipo_dialogo) return Tipo::normal;
    if (t == at.tipo_area_de_trabalho) return Tipo::area_de_trabalho;
    if (at.tipos_excluidos.count(t) != 0) return Tipo::excluido;
  }
  return Tipo::normal;
}

bool fora_da_barra(Display* d, Window w, const Atomos& at) {
  const auto v = numeros(d, w, at.net_wm_state, XA_ATOM);
  return std::find(v.begin(), v.end(), at.fora_da_barra) != v.end();
}

// ---------------------------------------------------------------------------------------------
// Desktop entries

// One application's .desktop file in the index.
struct ArquivoDesktop {
  fs::path arquivo;
  std::string id;  // the file name without ".desktop", in lower case for matching
  std::string nome;
  std::string classe_da_janela;  // StartupWMClass
  std::string icone;
};

std::vector<fs::path> pastas_de_dados() {
  std::vector<fs::path> r;
  const char* casa = std::getenv("XDG_DATA_HOME");
  if (casa != nullptr && casa[0] == '/') {
    r.emplace_back(casa);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    r.push_back(fs::path(home) / ".local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string_view lista = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  for (const std::string_view um : dividir(lista, ':')) {
    if (!um.empty() && um[0] == '/') r.emplace_back(std::string(um));
  }
  return r;
}

std::optional<std::string> ler_arquivo(const fs::path& caminho, std::uintmax_t maximo) {
  std::error_code ec;
  if (!fs::is_regular_file(caminho, ec)) return std::nullopt;
  const auto tamanho = fs::file_size(caminho, ec);
  if (ec || tamanho > maximo) return std::nullopt;
  std::ifstream f(caminho, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s(static_cast<std::size_t>(tamanho), '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

// The keys we use from the [Desktop Entry] group; nothing when the file is not an application
// entry or is hidden. The name prefers Brazilian Portuguese, then Portuguese.
struct Campos {
  std::string nome, nome_pt, nome_pt_br, classe_da_janela, icone, tipo;
  bool oculta = false;
};

std::optional<Campos> ler_entrada(const fs::path& arquivo) {
  const auto conteudo = ler_arquivo(arquivo, MAXIMO_DO_DESKTOP);
  if (!conteudo) return std::nullopt;
  Campos c;
  bool no_grupo = false;
  for (std::string_view linha : dividir(*conteudo, '\n')) {
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    if (linha.empty() || linha[0] == '#') continue;
    if (linha[0] == '[') {
      no_grupo = linha == "[Desktop Entry]";
      continue;
    }
    if (!no_grupo) continue;
    const auto igual = linha.find('=');
    if (igual == std::string_view::npos) continue;
    const std::string chave(aparar(linha.substr(0, igual)));
    const std::string valor(aparar(linha.substr(igual + 1)));
    static const std::pair<std::string_view, std::string Campos::*> CHAVES[] = {
        {"Name", &Campos::nome},
        {"Name[pt]", &Campos::nome_pt},
        {"Name[pt_BR]", &Campos::nome_pt_br},
        {"StartupWMClass", &Campos::classe_da_janela},
        {"Icon", &Campos::icone},
        {"Type", &Campos::tipo}};
    for (const auto& [nome, campo] : CHAVES) {
      if (chave == nome) c.*campo = valor;
    }
    if (chave == "Hidden") c.oculta = valor == "true";
  }
  if (c.oculta) return std::nullopt;
  return c;
}

// Every application entry of the data folders; an entry in an earlier folder hides one with the
// same id further on, as the desktop does.
std::vector<ArquivoDesktop> montar_indice(const std::vector<fs::path>& pastas) {
  std::vector<ArquivoDesktop> r;
  std::set<std::string> vistos;
  for (const auto& pasta : pastas) {
    const fs::path aplicativos = pasta / "applications";
    std::error_code ec;
    fs::recursive_directory_iterator it(aplicativos, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (r.size() >= MAXIMO_DE_ENTRADAS) return r;
      const fs::path& arquivo = it->path();
      if (arquivo.extension() != ".desktop") continue;
      // Entries in subfolders have ids with "-" for "/" ("kde4/foo.desktop" is "kde4-foo").
      std::string id = arquivo.lexically_relative(aplicativos).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!vistos.insert(id).second) continue;
      auto c = ler_entrada(arquivo);
      if (!c || (!c->tipo.empty() && c->tipo != "Application")) continue;
      std::string nome = !c->nome_pt_br.empty() ? c->nome_pt_br : !c->nome_pt.empty() ? c->nome_pt : c->nome;
      if (nome.empty()) continue;
      r.push_back(ArquivoDesktop{arquivo, minusculas(id), std::move(nome), std::move(c->classe_da_janela),
                                 std::move(c->icone)});
    }
  }
  return r;
}

// The entry of a window class: StartupWMClass equal to the class (else to the instance), else the
// entry whose id is the instance or the class, case folded. The phone asks for the list often: the
// index is rebuilt at most every few seconds, or at once when the data folders changed.
std::optional<ArquivoDesktop> entrada_para(const Classe& c) {
  static std::mutex m;
  static std::vector<fs::path> pastas;
  static std::vector<ArquivoDesktop> indice;
  static std::optional<Relogio::time_point> montado;
  if (c.instancia.empty() && c.nome.empty()) return std::nullopt;
  std::lock_guard trava(m);
  auto agora = pastas_de_dados();
  if (!montado || agora != pastas || Relogio::now() - *montado > VALIDADE_DO_INDICE) {
    indice = montar_indice(agora);
    pastas = std::move(agora);
    montado = Relogio::now();
  }
  for (const auto& alvo : {c.nome, c.instancia}) {
    if (alvo.empty()) continue;
    for (const auto& e : indice) {
      if (e.classe_da_janela == alvo) return e;
    }
  }
  const std::string instancia = minusculas(c.instancia), nome = minusculas(c.nome);
  for (const auto& e : indice) {
    if ((!instancia.empty() && e.id == instancia) || (!nome.empty() && e.id == nome)) return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Images

std::optional<std::vector<std::uint8_t>> png_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t l,
                                                  std::uint32_t a) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = l;
  img.height = a;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t tamanho = 0;
  if (!png_image_write_to_memory(&img, nullptr, &tamanho, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> saida(tamanho);
  if (!png_image_write_to_memory(&img, saida.data(), &tamanho, 0, rgba.data(), 0, nullptr))
    return std::nullopt;
  saida.resize(tamanho);
  return saida;
}

// Area-weighted reduction (every source pixel counts by how much of it falls in the target
// pixel), with premultiplied alpha so that transparent pixels do not darken the edges.
std::vector<std::uint8_t> reduzir(const ImagemArgb& im, std::uint32_t l, std::uint32_t a) {
  const double ex = static_cast<double>(im.largura) / l, ey = static_cast<double>(im.altura) / a;
  std::vector<std::uint8_t> saida(static_cast<std::size_t>(l) * a * 4);
  for (std::uint32_t y = 0; y < a; ++y) {
    const double y0 = y * ey, y1 = (y + 1) * ey;
    for (std::uint32_t x = 0; x < l; ++x) {
      const double x0 = x * ex, x1 = (x + 1) * ex;
      double soma[4] = {0, 0, 0, 0}, peso_total = 0;
      for (auto sy = static_cast<std::uint32_t>(y0); sy < im.altura && sy < y1; ++sy) {
        const double py = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (auto sx = static_cast<std::uint32_t>(x0); sx < im.largura && sx < x1; ++sx) {
          const double peso = py * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          if (peso <= 0) continue;
          const std::uint32_t p = im.argb[static_cast<std::size_t>(sy) * im.largura + sx];
          const double alfa = (p >> 24) / 255.0;
          soma[0] += peso * alfa * ((p >> 16) & 0xFF);
          soma[1] += peso * alfa * ((p >> 8) & 0xFF);
          soma[2] += peso * alfa * (p & 0xFF);
          soma[3] += peso * alfa;
          peso_total += peso;
        }
      }
      std::uint8_t* o = &saida[(static_cast<std::size_t>(y) * l + x) * 4];
      if (peso_total <= 0 || soma[3] <= 0) continue;  // transparent black
      for (int k = 0; k < 3; ++k)
        o[k] = static_cast<std::uint8_t>(std::clamp(soma[k] / soma[3] + 0.5, 0.0, 255.0));
      o[3] = static_cast<std::uint8_t>(std::clamp(soma[3] / peso_total * 255.0 + 0.5, 0.0, 255.0));
    }
  }
  return saida;
}

std::optional<ImagemArgb> ler_png(const fs::path& caminho) {
  const auto bytes = ler_arquivo(caminho, MAXIMO_DO_PNG);
  if (!bytes) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) return std::nullopt;
  if (img.width == 0 || img.height == 0 ||
      static_cast<std::uint64_t>(img.width) * img.height > MAXIMO_DE_PIXELS) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  ImagemArgb im{img.width, img.height,
                std::vector<std::uint32_t>(static_cast<std::size_t>(img.width) * img.height)};
  for (std::size_t i = 0; i < im.argb.size(); ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    im.argb[i] =
        (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
  return im;
}

std::optional<std::string> icone_de_png(const fs::path& caminho) {
  const auto im = ler_png(caminho);
  return im ? icone(*im) : std::nullopt;
}

// A desktop entry's Icon: an absolute path to a PNG, or a name looked up in the hicolor theme
// (PNG sizes nearest 64 first; SVG is not drawn here) and then in the pixmaps folder.
std::optional<std::string> icone_pelo_nome(std::string nome) {
  if (nome.empty()) return std::nullopt;
  if (nome[0] == '/') return termina_com(nome, ".png") ? icone_de_png(nome) : std::nullopt;
  if (nome.find('/') != std::string::npos) return std::nullopt;
  if (termina_com(nome, ".png")) nome.resize(nome.size() - 4);
  const auto pastas = pastas_de_dados();
  for (const char* tamanho : {"64x64", "48x48", "128x128", "256x256", "32x32"}) {
    for (const auto& pasta : pastas) {
      if (auto r = icone_de_png(pasta / "icons/hicolor" / tamanho / "apps" / (nome + ".png"))) return r;
    }
  }
  return icone_de_png(fs::path("/usr/share/pixmaps") / (nome + ".png"));
}

// The largest-enough picture of a _NET_WM_ICON (the smallest of at least 64 on its longer side,
// else the largest). The property is a run of width, height, pixels; a size that does not fit in
// what is left ends the run.
std::optional<ImagemArgb> imagem_do_net_wm_icon(const std::vector<unsigned long>& v) {
  std::optional<std::pair<std::size_t, std::pair<std::uint32_t, std::uint32_t>>> escolhida;
  auto lado = [](const auto& e) { return std::max(e->second.first, e->second.second); };
  std::size_t i = 0;
  while (v.size() - i >= 2) {
    const unsigned long l = v[i], a = v[i + 1];
    if (l == 0 || a == 0 || l > 65535 || a > 65535) break;
    const std::uint64_t n = static_cast<std::uint64_t>(l) * a;
    if (n > v.size() - i - 2 || n > MAXIMO_DE_PIXELS) break;
    std::optional<std::pair<std::size_t, std::pair<std::uint32_t, std::uint32_t>>> esta{
        {i + 2, {static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(a)}}};
    if (!escolhida) {
      escolhida = esta;
    } else {
      const auto atual = lado(escolhida), nova = lado(esta);
      const bool melhor = atual >= LADO_DO_ICONE ? (nova >= LADO_DO_ICONE && nova < atual) : nova > atual;
      if (melhor) escolhida = esta;
    }
    i += 2 + static_cast<std::size_t>(n);
  }
  if (!escolhida) return std::nullopt;
  ImagemArgb im{escolhida->second.first, escolhida->second.second, {}};
  const auto inicio = v.begin() + static_cast<std::ptrdiff_t>(escolhida->first);
  im.argb.reserve(static_cast<std::size_t>(im.largura) * im.altura);
  for (auto it = inicio; it != inicio + static_cast<std::ptrdiff_t>(im.largura) * im.altura; ++it) {
    im.argb.push_back(static_cast<std::uint32_t>(*it & 0xFFFFFFFFul));
  }
  return im;
}

// ---------------------------------------------------------------------------------------------
// Programs

std::string exe_de(std::int32_t pid) {
  std::error_code ec;
  const fs::path alvo = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string nome = alvo.filename().string();
  // An executable replaced by an update since the start is shown as "name (deleted)".
  constexpr std::string_view APAGADO = " (deleted)";
  if (nome.size() > APAGADO.size() && nome.ends_with(APAGADO)) nome.resize(nome.size() - APAGADO.size());
  return nome;
}

std::optional<Programa> descrever_janela(Display* d, Window w, std::int32_t pid, const Atomos& at) {
  if (pid <= 0) return std::nullopt;
  const Classe c = classe_de(d, w);
  std::string nome;
  if (auto e = entrada_para(c)) {
    nome = e->nome;
  } else if (!c.nome.empty()) {
    nome = c.nome;
  } else if (!c.instancia.empty()) {
    nome = c.instancia;
  } else if (auto t = texto(d, w, at.net_wm_name, at)) {
    nome = *t;
  } else if (auto t2 = texto(d, w, XA_WM_NAME, at)) {
    nome = *t2;
  }
  if (nome.empty()) return std::nullopt;
  Programa p;
  p.exe = exe_de(pid);
  p.exe = minusculas(p.exe.empty() ? nome : p.exe);
  p.name = std::move(nome);
  p.pid = pid;
  if (!c.instancia.empty() || !c.nome.empty()) p.classe = c.instancia + "." + c.nome;
  p.janelas = {w};
  return p;
}

std::vector<Programa> programas(Display* d, const Atomos& at) {
  const std::int32_t eu = static_cast<std::int32_t>(::getpid());
  std::vector<std::int32_t> ordem;
  std::map<std::int32_t, std::vector<Window>> janelas;
  std::set<std::int32_t> com_area_de_trabalho;
  for (Window w : janelas_de_topo(d, at)) {
    const std::int32_t pid = pid_de(d, w, at);
    if (pid <= 0 || pid == eu || !desta_maquina(d, w, at)) continue;
    switch (tipo_de(d, w, at)) {
      case Tipo::area_de_trabalho:
        com_area_de_trabalho.insert(pid);
        continue;
      case Tipo::excluido:
        continue;
      case Tipo::normal:
        break;
    }
    if (fora_da_barra(d, w, at)) continue;
    auto& lista = janelas[pid];
    if (lista.empty()) ordem.push_back(pid);
    lista.push_back(w);
  }
  std::vector<Programa> r;
  for (std::int32_t pid : ordem) {
    const auto& lista = janelas[pid];
    auto p = descrever_janela(d, lista.front(), pid, at);
    if (!p) continue;
    p->janelas.assign(lista.begin(), lista.end());
    p->area_de_trabalho = com_area_de_trabalho.count(pid) != 0;
    r.push_back(std::move(*p));
  }
  return r;
}

}  // namespace

std::vector<Programa> programas_abertos() {
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) return {};
  x11::Armadilha armadilha;
  const Atomos at(c.dpy());
  return programas(c.dpy(), at);
}

std::optional<Programa> descrever(unsigned long janela) {
  if (janela == 0) return std::nullopt;
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) return std::nullopt;
  x11::Armadilha armadilha;
  const Atomos at(c.dpy());
  return descrever_janela(c.dpy(), janela, pid_de(c.dpy(), janela, at), at);
}

std::optional<std::string> icone(const ImagemArgb& imagem) {
  const std::uint64_t n = static_cast<std::uint64_t>(imagem.largura) * imagem.altura;
  if (n == 0 || n > MAXIMO_DE_PIXELS || imagem.argb.size() < n) return std::nullopt;
  // Scaled by the longer side, so that a tall icon fits as well as a wide one.
  std::uint32_t l = imagem.largura, a = imagem.altura;
  const std::uint32_t maior = std::max(l, a);
  if (maior > LADO_DO_ICONE) {
    l = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>((std::uint64_t{l} * LADO_DO_ICONE + maior / 2) / maior));
    a = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>((std::uint64_t{a} * LADO_DO_ICONE + maior / 2) / maior));
  }
  std::vector<std::uint8_t> rgba;
  if (l == imagem.largura && a == imagem.altura) {
    rgba.resize(static_cast<std::size_t>(n) * 4);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t p = imagem.argb[i];
      rgba[i * 4] = static_cast<std::uint8_t>(p >> 16);
      rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
      rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
      rgba[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
    }
  } else {
    rgba = reduzir(imagem, l, a);
  }
  const auto png = png_rgba(rgba, l, a);
  if (!png) return std::nullopt;
  return base64::encode(std::span<const std::uint8_t>(*png));
}

std::optional<std::string> icone_do_programa(const Programa& programa) {
  Classe classe;
  {
    x11::ConexaoX c = x11::ConexaoX::abrir();
    if (!c) return std::nullopt;
    x11::Armadilha armadilha;
    const Atomos at(c.dpy());
    for (Window w : programa.janelas) {
      if (classe.instancia.empty() && classe.nome.empty()) classe = classe_de(c.dpy(), w);
      const auto v = numeros(c.dpy(), w, at.net_wm_icon, XA_CARDINAL, MAXIMO_DO_NET_WM_ICON);
      if (v.empty()) continue;
      if (auto im = imagem_do_net_wm_icon(v)) {
        if (auto r = icone(*im)) return r;
      }
    }
  }
  if (auto e = entrada_para(classe)) return icone_pelo_nome(e->icone);
  return std::nullopt;
}

std::optional<std::string> icone_do_caminho(const std::string& caminho) {
  if (termina_com(caminho, ".desktop")) {
    const auto e = ler_entrada(caminho);
    return e ? icone_pelo_nome(e->icone) : std::nullopt;
  }
  if (termina_com(caminho, ".png")) return icone_de_png(caminho);
  return std::nullopt;
}

rt::Result<void> trazer_para_frente(std::int32_t pid) {
  const std::string nenhum = "nenhum programa aberto com o PID " + std::to_string(pid);
  if (pid <= 0 || pid == static_cast<std::int32_t>(::getpid())) return rt::fail(nenhum);
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) return rt::fail(nenhum);
  Display* d = c.dpy();
  const Atomos at(d);
  std::optional<Window> janela;
  {
    x11::Armadilha listagem;  // windows that vanish while listed are not the activation's concern
    for (const auto& p : programas(d, at)) {
      if (p.pid == pid) janela = p.janelas.front();
    }
  }
  if (!janela) return rt::fail(nenhum);

  x11::Armadilha armadilha;
  const auto suportados = numeros(d, raiz(d), at.net_supported, XA_ATOM, 65536);
  if (std::find(suportados.begin(), suportados.end(), at.net_active_window) != suportados.end()) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = *janela;
    ev.xclient.message_type = at.net_active_window;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // asked for by the user (a pager's request)
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, raiz(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XMapRaised(d, *janela);
    XSetInputFocus(d, *janela, RevertToParent, CurrentTime);
  }
  if (armadilha.erro(d) || c.perdida()) return rt::fail("o computador não trouxe o programa para a frente");
  return rt::ok();
}

bool pedir_para_fechar(const Programa& programa) {
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) return false;
  Display* d = c.dpy();
  const Atomos at(d);
  bool algum = false;
  for (Window w : programa.janelas) {
    x11::Armadilha armadilha;
    Atom* protocolos = nullptr;
    int n = 0;
    bool aceita = false;
    if (XGetWMProtocols(d, w, &protocolos, &n) != 0) {
      aceita = std::find(protocolos, protocolos + n, at.wm_delete_window) != protocolos + n;
      XFree(protocolos);
    }
    if (!aceita || armadilha.erro(d)) continue;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = at.wm_protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(at.wm_delete_window);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    if (!armadilha.erro(d) && !c.perdida()) algum = true;
  }
  return algum;
}

}  // namespace tarvonic::mac
