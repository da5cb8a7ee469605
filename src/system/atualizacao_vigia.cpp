#include "src/system/atualizacao_vigia.hpp"

#include <system_error>
#include <thread>
#include <variant>

#include "rt/thread.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::atualizacao {

namespace {

constexpr std::string_view ARQUIVO_TENTADA = "atualizacao-tentada";

// A new build was found: announce it, then decide whether to install it now. The wait before the
// next check.
std::chrono::seconds diante_de_nova(const Vigia& v, const std::string& resumo) {
  if (v.anunciar(true)) diario("há versão nova do Tarvonic no site");
  const bool controlando = v.controlando();

  // Read before deciding, outside any lock; a missing or unreadable file counts as not tried.
  const auto pasta = v.pasta.empty() ? config_dir() : v.pasta;
  const auto tentada = ler_sem_seguir_link(pasta / ARQUIVO_TENTADA);

  // The unattended install waits for a moment when nobody controls the computer.
  if (controlando) return v.tempos.com_controle;
  if (tentada && ja_tentada(*tentada, resumo)) {
    diario("a versão publicada já foi tentada e desfeita; fica para o botão");
    return v.tempos.periodo;
  }
  diario("instalando a versão nova: ninguém está controlando");
  // Returns only when the install failed; it has journalled why and set the "failed" state.
  if (v.aplicar) v.aplicar();
  return v.tempos.periodo;
}

}  // namespace

bool ja_tentada(std::string_view texto_do_arquivo, std::string_view resumo) {
  return minusculas_ascii(aparar(texto_do_arquivo)) == minusculas_ascii(resumo);
}

void vigiar_aqui(const Vigia& v) {
  const auto dormir = [&v](std::chrono::seconds s) {
    if (v.dormir) {
      v.dormir(s);
    } else {
      std::this_thread::sleep_for(s);
    }
  };

  dormir(v.tempos.primeira);
  for (;;) {
    const std::string servidor = v.servidor();
    const auto consulta = v.consultar ? v.consultar(servidor) : consultar(servidor);
    if (!consulta) {
      // Network failures never touch the window's state; the next try is a period later.
      diario("não verifiquei atualização: " + consulta.error());
      dormir(v.tempos.periodo);
      continue;
    }
    if (const auto* d = std::get_if<Desligada>(&*consulta)) {
      diario("atualização automática desligada: " + d->motivo);
      return;
    }
    if (std::holds_alternative<EmDia>(*consulta)) {
      diario("atualização: este computador está em dia");
      (void)v.anunciar(false);
      dormir(v.tempos.periodo);
      continue;
    }
    dormir(diante_de_nova(v, std::get<Nova>(*consulta).resumo));
  }
}

void vigiar(Vigia vigia) {
  try {
    rt::start_thread("tarvonic-atualizacao", [v = std::move(vigia)] { vigiar_aqui(v); }).detach();
  } catch (const std::system_error&) {
    // Without the thread the copy is simply not checked; the window's button still works.
  }
}

}  // namespace tarvonic::atualizacao
