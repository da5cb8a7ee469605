#include "src/desktop/salvar.hpp"

#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "src/core/cfg.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::salvar {
namespace {

// Editors by the name their process or application goes by. The first block is the usual
// editors, office and creative programs of every desktop; the last one the Linux editors that
// the first misses (others, such as code, soffice, gimp or inkscape, already are in it).
constexpr std::string_view EDITORES[] = {
    "code",       "code-insiders", "cursor",      "windsurf",   "zed",          "devenv",    "notepad",
    "notepad++",  "sublime_text",  "gvim",        "emacs",      "geany",        "atom",      "idea",
    "idea64",     "pycharm",       "pycharm64",   "webstorm",   "webstorm64",   "clion",     "clion64",
    "rider",      "rider64",       "phpstorm",    "phpstorm64", "goland",       "goland64",  "rubymine",
    "rubymine64", "datagrip",      "datagrip64",  "studio64",   "winword",      "excel",     "powerpnt",
    "onenote",    "msaccess",      "mspub",       "visio",      "wordpad",      "write",     "soffice",
    "swriter",    "scalc",         "simpress",    "obsidian",   "typora",       "joplin",    "logseq",
    "photoshop",  "illustrator",   "indesign",    "premiere",   "afterfx",      "audition",  "animate",
    "gimp",       "inkscape",      "krita",       "blender",    "audacity",     "kdenlive",  "shotcut",
    "resolve",    "acad",          "freecad",     "kicad",
    // Linux
    "gedit", "gnome-text-editor", "kate", "kwrite", "mousepad", "pluma", "xed", "codium", "libreoffice",
};
static_assert(std::size(EDITORES) == 76);

bool separa(char c) { return c == ' ' || c == '\t' || c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9'); }

}  // namespace

bool e_editor(std::string_view nome) {
  const std::string n = minusculas_ascii(aparar(nome));
  for (std::string_view e : EDITORES) {
    if (n.size() < e.size() || n.compare(0, e.size(), e) != 0) continue;
    if (n.size() == e.size() || separa(n[e.size()])) return true;
  }
  return false;
}

std::vector<Alvo> alvos(const std::vector<protocol::AppInfo>& aplicativos) {
  std::vector<Alvo> out;
  std::set<std::uint32_t> vistos;
  for (const auto& app : aplicativos) {
    if (out.size() >= max_alvos) break;
    if (!e_editor(app.name)) continue;
    const auto pid = ler_u32(app.id);
    if (!pid || !vistos.insert(*pid).second) continue;
    out.push_back({app.name, *pid});
  }
  return out;
}

std::vector<Alvo> alvos(const std::vector<mac::Programa>& programas) {
  std::vector<Alvo> out;
  std::set<std::uint32_t> vistos;
  for (const auto& p : programas) {
    if (out.size() >= max_alvos) break;
    if (p.pid <= 0 || !(e_editor(p.name) || e_editor(p.exe))) continue;
    const auto pid = static_cast<std::uint32_t>(p.pid);
    if (!vistos.insert(pid).second) continue;
    out.push_back({p.name, pid});
  }
  return out;
}

Desfecho salvar(const std::vector<Alvo>& alvos, const Focar& focar, const Injetar& injetar, const Dormir& dormir,
                const PausasDoAtalho& tempos) {
  Desfecho d;
  for (const Alvo& alvo : alvos) {
    if (auto r = focar(alvo.pid); !r) {
      d.falhas.push_back(alvo.nome + ": " + r.error());
      continue;
    }
    dormir(tempos.depois_de_focar);
    // Ctrl is the shortcut key here (the injector's Command on a Mac): Ctrl+S saves.
    const input::InputAction salvar_atalho{input::InputAction::KeyCombo{{input::Modifier::ctrl}, "s"}};
    if (auto r = injetar(salvar_atalho); !r) {
      d.falhas.push_back(alvo.nome + ": " + r.error());
      continue;
    }
    dormir(tempos.depois_de_salvar);
    ++d.salvos;
  }
  return d;
}

}  // namespace tarvonic::salvar
