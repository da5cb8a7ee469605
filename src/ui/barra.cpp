#include "src/ui/barra.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "src/util/texto.hpp"

namespace tarvonic::barra {

namespace {

struct Partes {
  std::string_view aparelho;
  std::vector<std::string_view> nomes;
};

Partes partes(const std::vector<protocol::Controlador>& controladores) {
  Partes p;
  for (const auto& c : controladores) {
    if (p.aparelho.empty()) p.aparelho = aparar(c.aparelho);
    const std::string_view nome = aparar(c.nome);
    if (!nome.empty() && std::find(p.nomes.begin(), p.nomes.end(), nome) == p.nomes.end())
      p.nomes.push_back(nome);
  }
  return p;
}

// The text with the first `mostrados` names; the others are counted at the end.
std::string montar(std::string_view aparelho, const std::vector<std::string_view>& nomes,
                   std::size_t mostrados) {
  std::string sufixo;
  if (!nomes.empty()) {
    sufixo = " (";
    for (std::size_t i = 0; i < mostrados && i < nomes.size(); ++i) {
      if (i > 0) sufixo += ", ";
      sufixo += nomes[i];
    }
    if (mostrados < nomes.size()) sufixo += " e mais " + std::to_string(nomes.size() - mostrados);
    sufixo += ")";
  }
  if (aparelho.empty()) return "Este computador está sendo controlado pelo Tarvonic" + sufixo;
  return std::string(aparelho) + " está controlando este computador" + sufixo;
}

// The first `n` code points of a valid UTF-8 text.
std::string_view primeiros(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t vistos = 0; i < s.size() && vistos < n; ++vistos) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::size_t pontos(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string texto(const std::vector<protocol::Controlador>& controladores) {
  if (controladores.empty()) return "";
  const Partes p = partes(controladores);
  return montar(p.aparelho, p.nomes, p.nomes.size());
}

std::string texto_que_cabe(const std::vector<protocol::Controlador>& controladores, int largura,
                           const std::function<int(std::string_view)>& medir) {
  if (controladores.empty()) return "";
  const Partes p = partes(controladores);
  const std::string aparelho = utf8_com_substituicao(p.aparelho);
  for (std::size_t mostrados = p.nomes.size(); mostrados > 1; --mostrados) {
    std::string t = montar(aparelho, p.nomes, mostrados);
    if (medir(t) <= largura) return t;
  }
  const std::size_t mostrados = std::min<std::size_t>(p.nomes.size(), 1);
  std::string t = montar(aparelho, p.nomes, mostrados);
  if (aparelho.empty() || medir(t) <= largura) return t;
  // The longest start of the device's name that fits, at least one code point.
  const auto com = [&](std::size_t n) {
    return montar(std::string(aparar(primeiros(aparelho, n))) + "…", p.nomes, mostrados);
  };
  std::size_t cabe = 1, nao_cabe = pontos(aparelho);
  while (nao_cabe - cabe > 1) {
    const std::size_t meio = cabe + (nao_cabe - cabe) / 2;
    (medir(com(meio)) <= largura ? cabe : nao_cabe) = meio;
  }
  return com(cabe);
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

bool contem(const RetanguloEmPixels& r, int x, int y) {
  // In 64 bits: a rectangle at the far end of the int range must not wrap.
  const long long px = x, py = y;
  return r.x <= px && px < static_cast<long long>(r.x) + r.largura && r.y <= py &&
         py < static_cast<long long>(r.y) + r.altura;
}

int largura_maxima_do_rotulo(const std::optional<RetanguloEmPixels>& area_visivel, double escala) {
  return std::max(geometria(area_visivel, 1 << 20, escala).rotulo.largura, 0);
}

Geometria geometria(const std::optional<RetanguloEmPixels>& area_visivel, int largura_do_rotulo, double escala) {
  const auto px = [escala](int pontos) { return static_cast<int>(std::lround(pontos * escala)); };
  const int margem = px(8);
  const int fora = px(FORA_DO_ROTULO);
  const RetanguloEmPixels area = area_visivel.value_or(RetanguloEmPixels{0, 0, 1280, 800});
  // A screen narrower than the label's surroundings still gets a bar that is not empty.
  const int larga = std::max(px(LARGURA_MAXIMA), static_cast<int>(area.largura * PARTE_MAXIMA_DA_TELA));
  const int maxima = std::max(std::min(area.largura - 2 * margem, larga), 1);
  const int largura =
      std::clamp(std::max(largura_do_rotulo, 0) + fora, std::min(px(LARGURA_MINIMA), maxima), maxima);
  Geometria g;
  g.painel = {area.x + (area.largura - largura) / 2, area.y + margem, largura, px(ALTURA)};
  g.rotulo = {px(14), px(12), std::max(largura - fora, 0), px(20)};
  g.botao = {largura - px(126), px(8), px(118), px(28)};
  return g;
}

bool deve_desviar(bool visivel, bool desviando_agora, const RetanguloEmPixels& painel, int x, int y) {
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
