#include "src/ui/barra.hpp"

#include <algorithm>
#include <mutex>

#include "src/util/texto.hpp"

namespace tarvonic::barra {

std::string texto(const std::vector<protocol::Controlador>& controladores) {
  if (controladores.empty()) return "";
  std::string_view aparelho;
  std::vector<std::string_view> nomes;
  for (const auto& c : controladores) {
    if (aparelho.empty()) aparelho = aparar(c.aparelho);
    const std::string_view nome = aparar(c.nome);
    if (!nome.empty() && std::find(nomes.begin(), nomes.end(), nome) == nomes.end()) nomes.push_back(nome);
  }
  std::string sufixo;
  if (!nomes.empty()) {
    sufixo = " (";
    for (std::size_t i = 0; i < nomes.size(); ++i) {
      if (i > 0) sufixo += ", ";
      sufixo += nomes[i];
    }
    sufixo += ")";
  }
  if (aparelho.empty()) return "Este computador está sendo controlado pelo Tarvonic" + sufixo;
  return std::string(aparelho) + " está controlando este computador" + sufixo;
}

std::string rotulo(std::string_view t) { return "\u25CF  " + utf8_com_substituicao(t); }

void desconectar(const gui::Compartilhado& estado) {
  estado->com([](gui::Estado& e) {
    e.desconectar_pedido = true;
    e.controladores.clear();
  });
}

namespace {

std::mutex trava_do_desvio;
std::optional<Instante> desvio_ate;

}  // namespace

void marcar_desvio(Instante agora) {
  std::lock_guard lock(trava_do_desvio);
  desvio_ate = agora + DURACAO_DO_DESVIO;
}

bool desviando(Instante agora) {
  std::lock_guard lock(trava_do_desvio);
  return desvio_ate && *desvio_ate > agora;
}

void marcar_desvio() { marcar_desvio(std::chrono::steady_clock::now()); }
bool desviando() { return desviando(std::chrono::steady_clock::now()); }

bool contem(const Retangulo& r, int x, int y) {
  // In 64 bits: a rectangle at the far end of the int range must not wrap.
  const long long px = x, py = y;
  return r.x <= px && px < static_cast<long long>(r.x) + r.largura && r.y <= py &&
         py < static_cast<long long>(r.y) + r.altura;
}

Geometria geometria(const std::optional<Retangulo>& area_visivel) {
  constexpr int ALTURA = 44;
  constexpr int MARGEM = 8;
  const Retangulo area = area_visivel.value_or(Retangulo{0, 0, 1280, 800});
  // A screen narrower than the label's surroundings still gets a bar that is not empty.
  const int largura = std::max(std::min(area.largura - 2 * MARGEM, 620), 1);
  Geometria g;
  g.painel = {area.x + (area.largura - largura) / 2, area.y + MARGEM, largura, ALTURA};
  g.rotulo = {14, 12, std::max(largura - 146, 0), 20};
  g.botao = {largura - 126, 8, 118, 28};
  return g;
}

bool deve_desviar(bool visivel, bool desviando_agora, const Retangulo& painel, int x, int y) {
  return (visivel || desviando_agora) && contem(painel, x, y);
}

std::optional<std::string> Refresco::tique(std::string t, bool desviando_agora) {
  const bool acabou_desvio = desviava_ && !desviando_agora;
  desviava_ = desviando_agora;
  if (t == ultimo_ && !acabou_desvio) return std::nullopt;
  ultimo_ = t;
  return t;
}

}  // namespace tarvonic::barra
