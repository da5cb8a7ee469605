#include "src/ui/dialogos.hpp"

namespace tarvonic::dialogos {

std::string depois_de_desinstalar(std::string_view pasta_do_programa) {
  if (pasta_do_programa.empty()) return "Depois, apague a pasta do programa.";
  return "Depois, apague a pasta " + std::string(pasta_do_programa) + ".";
}

std::string pergunta_de_desinstalar(std::string_view pasta_do_programa) {
  const std::string_view consequencias =
      "• este computador sai da sua conta\n"
      "• o programa para de iniciar com o computador\n"
      "• as configurações do Tarvonic são apagadas\n"
      "\n";
  return "Desinstalar o Tarvonic deste computador?\n\n" + std::string(consequencias) +
         depois_de_desinstalar(pasta_do_programa);
}

std::string pergunta_de_atualizar() {
  return "Há uma versão nova do Tarvonic.\n\nAtualizar agora? Leva alguns segundos: o Tarvonic reinicia "
         "sozinho, "
         "e o celular reconecta em seguida.";
}

std::string falha_na_verificacao(std::string_view erro) {
  return "Não consegui verificar agora.\n\n" + std::string(erro);
}

std::string em_dia() { return "O Tarvonic está em dia: este computador já tem a versão mais recente."; }

std::string nao_se_atualiza(std::string_view motivo) {
  return "Este Tarvonic não se atualiza sozinho: " + std::string(motivo) + ".";
}

std::string falha_ao_atualizar(std::string_view erro) {
  return "Não deu para atualizar.\n\n" + std::string(erro);
}

std::string texto_applescript(std::string_view texto) {
  std::string saida = "\"";
  for (char c : texto) {
    if (c == '\\' || c == '"') saida += '\\';
    saida += c;
  }
  saida += '"';
  return saida;
}

std::string script_de_caixa(std::string_view mensagem, const std::vector<std::string>& botoes,
                            std::string_view padrao) {
  std::string lista;
  for (const auto& b : botoes) {
    if (!lista.empty()) lista += ", ";
    lista += texto_applescript(b);
  }
  return "button returned of (display dialog " + texto_applescript(mensagem) + " with title \"" +
         std::string(TITULO) + "\" buttons {" + lista + "} default button " + texto_applescript(padrao) + ")";
}

namespace {

std::vector<std::string> comuns(std::string_view tipo, std::string_view mensagem) {
  // The "=" form keeps a message that starts with "--" from reading as an option.
  return {"zenity", std::string(tipo), "--no-markup", "--title=" + std::string(TITULO),
          "--text=" + std::string(mensagem)};
}

}  // namespace

std::vector<std::string> argumentos_de_pergunta(std::string_view mensagem, std::string_view confirmar,
                                                std::string_view padrao) {
  auto args = comuns("--question", mensagem);
  args.push_back("--ok-label=" + std::string(confirmar));
  args.push_back("--cancel-label=" + std::string(AGORA_NAO));
  if (padrao != confirmar) args.push_back("--default-cancel");
  return args;
}

std::vector<std::string> argumentos_de_caixa(std::string_view mensagem) {
  auto args = comuns("--info", mensagem);
  args.push_back("--ok-label=" + std::string(OK));
  return args;
}

}  // namespace tarvonic::dialogos
