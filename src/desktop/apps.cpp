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
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fim = texto.find('\n', inicio);
    if (fim == std::string_view::npos) fim = texto.size();
    const std::string_view linha = texto.substr(inicio, fim - inicio);
    inicio = fim + 1;
    if (linha.find(chave) == std::string_view::npos) continue;
    // The value is the fourth piece between quotes: `"_CFURLString" = "file:///…/";`.
    std::size_t pos = 0;
    std::string_view peca;
    bool achou = true;
    for (int i = 0; i < 4; ++i) {
      const std::size_t aspa = linha.find('"', pos);
      if (i < 3 && aspa == std::string_view::npos) {
        achou = false;
        break;
      }
      const std::size_t ate = aspa == std::string_view::npos ? linha.size() : aspa;
      peca = linha.substr(pos, ate - pos);
      pos = ate + 1;
    }
    if (!achou) continue;
    const auto caminho = clipboard::caminho_do_url_de_arquivo(peca);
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
