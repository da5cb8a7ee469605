#include "src/ui/janela.hpp"

#include <algorithm>

#include "src/core/diario.hpp"
#include "src/ui/dialogos.hpp"
#include "src/util/protegido.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::janela {
namespace {

using namespace std::string_literals;

int posto(TipoDeAparelho t) {
  switch (t) {
    case TipoDeAparelho::discreta:
      return 0;
    case TipoDeAparelho::integrada:
      return 1;
    case TipoDeAparelho::virtual_:
      return 2;
    case TipoDeAparelho::cpu:
      return 3;
    case TipoDeAparelho::outro:
      return 4;
  }
  return 4;
}

Protegido<Acoes> acoes_do_processo;
Protegido<AcoesDasPermissoes> acoes_das_permissoes_do_processo;

}  // namespace

std::string_view nome(TipoDeAparelho t) {
  switch (t) {
    case TipoDeAparelho::discreta:
      return "DiscreteGpu";
    case TipoDeAparelho::integrada:
      return "IntegratedGpu";
    case TipoDeAparelho::virtual_:
      return "VirtualGpu";
    case TipoDeAparelho::cpu:
      return "Cpu";
    case TipoDeAparelho::outro:
      return "Other";
  }
  return "Other";
}

rt::Result<Adaptador> escolher_adaptador(const std::vector<Adaptador>& adaptadores, bool ha_superficie) {
  const Adaptador* melhor = nullptr;
  for (const Adaptador& a : adaptadores) {
    if (ha_superficie && !a.serve_a_superficie) continue;
    if (melhor == nullptr || posto(a.tipo) < posto(melhor->tipo)) melhor = &a;
  }
  if (melhor == nullptr) {
    return rt::fail("nenhum adaptador serve a esta janela ("s + std::to_string(adaptadores.size()) +
                    " encontrado(s))");
  }
  diario("janela: usando "s + melhor->nome + " (" + std::string(nome(melhor->tipo)) + ", " +
         melhor->interface_grafica + ")");
  return *melhor;
}

TipoDeAparelho tipo_do_renderizador(std::string_view renderizador) {
  const std::string r = minusculas_ascii(renderizador);
  const auto tem = [&r](std::initializer_list<std::string_view> nomes) {
    return std::any_of(nomes.begin(), nomes.end(),
                       [&r](std::string_view n) { return r.find(n) != std::string::npos; });
  };
  // Software rasterisers first: "llvmpipe (LLVM 15.0.6, 256 bits)" names no vendor but is the CPU.
  if (tem({"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe"})) return TipoDeAparelho::cpu;
  if (tem({"virgl", "svga3d", "vmware", "virtio", "virtualbox", "parallels", "qxl"}))
    return TipoDeAparelho::virtual_;
  if (tem({"intel", "apple", "mali", "adreno", "vivante", "videocore", "v3d"}))
    return TipoDeAparelho::integrada;
  if (tem({"nvidia", "geforce", "quadro", "radeon", "amd", "nv1", "nv5", "navi"}))
    return TipoDeAparelho::discreta;
  return TipoDeAparelho::outro;
}

std::string texto_versao(std::string_view versao) { return "versão "s.append(versao); }

std::string texto_expira(std::uint64_t minutos) {
  return "Digite este código no aplicativo. Expira em "s + std::to_string(minutos) + " min.";
}

std::string texto_aviso(std::uint16_t minuto, std::optional<int> agora) {
  if (!agora) return "Roda em 5 minutos.";
  const int faltam = static_cast<int>(minuto) - *agora;
  if (faltam >= 2) return "Roda em " + std::to_string(faltam) + " minutos.";
  return "Roda em instantes.";
}

std::string texto_manter_pronto(bool manter_pronto, bool segurando, const std::optional<std::string>& sem_efeito) {
  if (manter_pronto && segurando) return "ativo agora";
  if (manter_pronto && sem_efeito) return "sem efeito: " + *sem_efeito;
  if (manter_pronto) return "ligado (na bateria, sem efeito)";
  return "desligado";
}

std::string_view texto_conexao(bool conectado) { return conectado ? "Conectado" : "Sem conexão"; }

std::string texto_o_que_a_desinstalacao_faz(std::string_view pasta_do_programa) {
  return std::string(textos::O_QUE_A_DESINSTALACAO_FAZ) + "\n\n" + dialogos::depois_de_desinstalar(pasta_do_programa);
}

std::optional<PainelDeAtualizacao> painel_de_atualizacao(const gui::Atualizacao& a) {
  if (a.e<gui::Atualizacao::Disponivel>()) {
    return PainelDeAtualizacao{
        "Há uma versão nova do Tarvonic",
        "Leva alguns segundos. O Tarvonic reinicia sozinho, e o celular reconecta em seguida.", "Atualizar"};
  }
  if (a.e<gui::Atualizacao::Aplicando>()) {
    return PainelDeAtualizacao{"Atualizando...", "O Tarvonic reinicia sozinho em instantes.", std::nullopt};
  }
  if (const auto* f = std::get_if<gui::Atualizacao::Falhou>(&a.valor)) {
    return PainelDeAtualizacao{"Não deu para atualizar",
                               f->texto + ".\nEste computador continua na versão de antes.",
                               "Tentar de novo"};
  }
  return std::nullopt;
}

const std::vector<std::string_view>& textos_fixos() {
  static const std::vector<std::string_view> textos = {
      textos::TITULO_DA_PAGINA,
      textos::CODIGO,
      textos::COPIAR,
      textos::COPIADO,
      textos::FALTA_LIBERAR,
      textos::GRAVACAO_DE_TELA,
      textos::PARA_VER_A_TELA,
      textos::ACESSIBILIDADE,
      textos::PARA_MEXER,
      textos::ABRIR_AJUSTES,
      textos::COMO_LIBERAR,
      textos::REABRIR,
      textos::ARRASTE,
      textos::RODANDO_DO_ARQUIVO,
      textos::AUTOMACAO_AGENDADA,
      textos::CANCELAR_HOJE,
      textos::PONTO,
      textos::COMPUTADOR,
      textos::SERVIDOR,
      textos::IDENTIFICADOR,
      textos::MANTER_PRONTO,
      textos::FECHAR_NAO_ENCERRA,
      textos::SEM_BANDEJA,
      textos::PROCURAR_ATUALIZACAO,
      textos::SAIR,
      textos::DESINSTALAR_O_TARVONIC,
      textos::DESINSTALAR_PERGUNTA,
      textos::O_QUE_A_DESINSTALACAO_FAZ,
      textos::NADA_E_TOCADO,
      textos::AGORA_NAO,
      textos::DESINSTALAR,
      textos::DESINSTALANDO,
  };
  return textos;
}

const std::vector<std::uint32_t>& faixas_de_glifos() {
  // Latin-1 and Latin Extended-A (names of computers and phones), the general punctuation (quotes, dashes,
  // bullet, ellipsis, guillemets in error texts) and the status dot.
  static const std::vector<std::uint32_t> faixas = {0x0020, 0x017F, 0x2010, 0x203A, 0x25CF, 0x25CF, 0};
  return faixas;
}

std::vector<char32_t> fora_das_faixas(std::string_view texto) {
  const auto& f = faixas_de_glifos();
  const auto coberto = [&f](char32_t c) {
    if (c == U'\n') return true;  // a line break, not a glyph
    for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
      if (c >= f[i] && c <= f[i + 1]) return true;
    }
    return false;
  };
  std::vector<char32_t> fora;
  for (char32_t c : pontos_de_codigo(texto)) {
    if (!coberto(c)) fora.push_back(c);
  }
  return fora;
}

std::vector<char32_t> pontos_de_codigo(std::string_view texto) {
  std::vector<char32_t> r;
  for (std::size_t i = 0; i < texto.size();) {
    const auto b = static_cast<unsigned char>(texto[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = 0xFFFD;
    if (n == 0 || i + n > texto.size()) {
      n = 1;
    } else {
      c = n == 1 ? b : static_cast<char32_t>(b & (0x7F >> n));
      for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(texto[i + k]) & 0x3F);
    }
    i += static_cast<std::size_t>(n);
    r.push_back(c);
  }
  return r;
}

void ao_agir(Acoes a) { acoes_do_processo.trocar(std::move(a)); }

void completar_acoes(Acoes a) {
  acoes_do_processo.com([&a](Acoes& r) {
    if (!r.atualizar) r.atualizar = std::move(a.atualizar);
    if (!r.desinstalar) r.desinstalar = std::move(a.desinstalar);
    if (!r.procurar) r.procurar = std::move(a.procurar);
    if (!r.sair) r.sair = std::move(a.sair);
    if (!r.ha_bandeja) r.ha_bandeja = std::move(a.ha_bandeja);
  });
}

Acoes acoes() { return acoes_do_processo.copia(); }

void ao_liberar(AcoesDasPermissoes a) { acoes_das_permissoes_do_processo.trocar(std::move(a)); }

AcoesDasPermissoes acoes_das_permissoes() { return acoes_das_permissoes_do_processo.copia(); }

}  // namespace tarvonic::janela
