// The portable side of the application lists: which list is asked for, the Dock text and the names
// the phone sends.
#include "src/desktop/apps.hpp"

#include <string>

#include "src/desktop/clipboard.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::apps {

std::vector<AppInfo> list(AppKind kind) {
  switch (kind) {
    case AppKind::desktop:
      return imp::list_desktop();
    case AppKind::installed:
      return imp::list_installed();
    case AppKind::running:
      return imp::list_running();
  }
  return {};
}

std::vector<std::string> apps_do_dock(std::string_view texto) {
  // The key with both of its quotes, so that "_CFURLStringType" does not count.
  constexpr std::string_view chave = "\"_CFURLString\"";
  std::vector<std::string> caminhos;
  for (const std::string_view linha : dividir(texto, '\n')) {
    if (linha.find(chave) == std::string_view::npos) continue;
    // The value is the fourth piece between quotes: `"_CFURLString" = "file:///…/";`.
    const auto pecas = dividir(linha, '"');
    if (pecas.size() < 4) continue;
    const auto caminho = clipboard::caminho_do_url_de_arquivo(pecas[3]);
    if (!caminho || !caminho->ends_with(".app")) continue;
    caminhos.push_back(*caminho);
  }
  return caminhos;
}

std::string nome_para_o_mac(std::string_view nome) {
  const std::size_t barra = nome.find_last_of("/\\");
  if (barra != std::string_view::npos) nome.remove_prefix(barra + 1);
  nome = aparar(nome);
  const std::size_t ponto = nome.rfind('.');
  if (ponto != std::string_view::npos && ponto > 0) {
    const std::string ext = minusculas(nome.substr(ponto + 1));
    if (ext == "lnk" || ext == "exe" || ext == "app" || ext == "url") nome = nome.substr(0, ponto);
  }
  return std::string(nome);
}

}  // namespace tarvonic::apps
