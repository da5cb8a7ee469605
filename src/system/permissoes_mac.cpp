#include "src/system/permissoes_mac.hpp"

#include "src/core/diario.hpp"

namespace tarvonic::permissoes_mac {

std::string_view nome(Permissao p) {
  switch (p) {
    case Permissao::GravacaoDeTela:
      return "Gravação de Tela";
    case Permissao::Acessibilidade:
      return "Acessibilidade";
  }
  return "Acessibilidade";
}

std::string_view para_que(Permissao p) {
  return p == Permissao::GravacaoDeTela ? "para o celular ver a tela"
                                        : "para o celular mexer o mouse e digitar";
}

std::vector<Permissao> faltando() {
  const imp::Sondagem s = imp::sondar();
  std::vector<Permissao> r;
  if (s.pendente) return r;
  if (!s.tela) r.push_back(Permissao::GravacaoDeTela);
  if (!s.acessibilidade) r.push_back(Permissao::Acessibilidade);
  return r;
}

void conferir_na_partida() {
  conferir_de_novo();
}

void conferir_de_novo() {
  const imp::Sondagem s = imp::sondar();
  if (s.pendente) {
    for (const Permissao p : {Permissao::GravacaoDeTela, Permissao::Acessibilidade})
      diario("permissão " + std::string(nome(p)) + ": aguardando a resposta ao pedido do portal");
    return;
  }
  for (const auto& [p, liberada] : {std::pair{Permissao::GravacaoDeTela, s.tela},
                                    std::pair{Permissao::Acessibilidade, s.acessibilidade}}) {
    diario("permissão " + std::string(nome(p)) + ": " + (liberada ? "liberada" : "falta"));
    if (!liberada) pedir(p);
  }
}

// The X server grants both or not by its own configuration; there is no prompt to show.
void pedir(Permissao) {}

void abrir_ajustes(Permissao p) { diario(imp::texto_dos_ajustes(p)); }

void reabrir() {
  // Our own executable; a missing one still gets its try, and the failure its journal line.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  imp::reabrir_para(ec ? std::filesystem::path() : exe);
}

std::optional<std::filesystem::path> pacote_do_app(const std::filesystem::path& executavel) {
  const auto pacote = executavel.parent_path().parent_path().parent_path();
  if (pacote.extension() == ".app") return pacote;
  return std::nullopt;
}

std::string citar_para_o_shell(std::string_view texto) {
  std::string r = "'";
  for (const char c : texto) {
    if (c == '\'') {
      r += "'\\''";
    } else {
      r += c;
    }
  }
  r += '\'';
  return r;
}

std::string comando_de_reabrir_executavel(const std::filesystem::path& executavel) {
  return "sleep 1; " + citar_para_o_shell(executavel.string()) + " &";
}

std::string comando_de_reabrir(const std::filesystem::path& executavel) {
  if (auto pacote = pacote_do_app(executavel))
    return "sleep 1; /usr/bin/open " + citar_para_o_shell(pacote->string());
  return comando_de_reabrir_executavel(executavel);
}

}  // namespace tarvonic::permissoes_mac
