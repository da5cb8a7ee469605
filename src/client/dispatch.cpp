// The dispatch of backend messages: the kinds done at once are done here, the rest goes back to
// the select loop as a ServerFollowUp.
#include <string>
#include <utility>

#include "src/client/dispatch.hpp"
#include "src/core/cfg.hpp"
#include "src/desktop/apps.hpp"
#include "src/desktop/mac.hpp"
#include "src/system/power.hpp"
#include "src/ui/aviso.hpp"
#include "src/ui/notify.hpp"
#include "src/util/console.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::client {
namespace {

// Characters as a reader counts them: UTF-8 continuation bytes do not count.
std::size_t caracteres(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view verbo(protocol::PowerAction a) {
  switch (a) {
    case protocol::PowerAction::shutdown:
      return "desligou";
    case protocol::PowerAction::restart:
      return "reiniciou";
    case protocol::PowerAction::suspend:
      return "suspendeu";
  }
  return "desligou";
}

}  // namespace

std::vector<std::string> caixa_do_codigo(std::string_view codigo, std::uint64_t expira_em_segundos) {
  std::string horizontal;
  for (int i = 0; i < 43; ++i) horizontal += "─";
  std::string meio = "│  Código de pareamento: " + std::string(codigo);
  const std::size_t n = caracteres(codigo);
  if (n < 19) meio.append(19 - n, ' ');
  meio += "│";
  return {
      "",
      "┌" + horizontal + "┐",
      meio,
      "└" + horizontal + "┘",
      "Informe esse código no aplicativo (expira em " + std::to_string(expira_em_segundos / 60) + " min).",
  };
}

std::optional<std::uint32_t> pid_de(std::string_view id) { return ler_u32(id); }

namespace msg = protocol::msg;

namespace {

// The kinds of `Imediatos`, one `fazer` each; every other kind goes on to the loop unchanged.
struct Imediato {
  const AgentIdentity& identidade;
  InputInjector& injetor;
  LinhasDoServidor* linhas;

  // A line of `linhas`' kind `tipo`, or a plain one without them.
  void dizer(LimiteDeLinhas LinhasDoServidor::*tipo, std::string_view l) {
    if (linhas) {
      (linhas->*tipo)(l);
    } else {
      relatar(l);
    }
  }

  template <class T>
  std::optional<ServerFollowUp> operator()(T& m) {
    constexpr bool tratado = requires(Imediato& i, T& x) { i.fazer(x); };
    if constexpr (Imediatos::tem<T>) {
      static_assert(tratado, "a kind listed in Imediatos needs its fazer here");
      fazer(m);
      return std::nullopt;
    } else {
      static_assert(!tratado, "a kind not listed in Imediatos is the select loop's");
      return ServerFollowUp{std::move(m)};
    }
  }

  void fazer(msg::Ack&) {}

  void fazer(msg::Error& m) { dizer(&LinhasDoServidor::erros, "Erro do backend: " + m.message); }

  void fazer(msg::PairCode& m) {
    // The code comes from the backend: escaped before the box is measured, so the box stays
    // aligned with what the console shows.
    for (const auto& l : caixa_do_codigo(escapar_controles(m.code), m.expires_in_seconds)) imprimir(l);
    notify::announce_pairing_code(m.code, m.expires_in_seconds);
  }

  void fazer(msg::Paired& m) {
    identidade.guardar_segredo(m.secret);
    imprimir("✓ Dispositivo já pareado com a conta " + m.user_email);
    imprimir(
        "  (para gerar um novo código, remova este computador no app — o código aparece aqui "
        "automaticamente)");
    notify::clear_pairing_code();
  }

  void fazer(msg::Input& m) {
    if (auto r = injetor.apply(m.action); !r)
      dizer(&LinhasDoServidor::entradas, "Falha ao aplicar entrada: " + r.error());
  }

  void fazer(msg::Media& m) {
    if (auto r = injetor.media(m.action); !r)
      dizer(&LinhasDoServidor::entradas, "Falha ao aplicar comando de mídia: " + r.error());
  }

  void fazer(msg::Power& m) {
    imprimir("Comando de energia recebido: " + std::string(protocol::display_name(m.action)));
    if (auto r = power::imp::apply(m.action); !r) {
      relatar("Falha ao executar comando de energia: " + r.error());
      aviso::avisar("O computador não " + std::string(verbo(m.action)) + ": " + r.error());
    }
  }

  void fazer(msg::LaunchApp& m) {
    imprimir("Abrindo aplicativo: " + m.id);
    if (auto r = apps::imp::launch(m.id); !r) {
      relatar("Falha ao abrir aplicativo: " + r.error());
      aviso::avisar("Não consegui abrir o programa: " + r.error());
    }
  }

  void fazer(msg::CloseApp& m) {
    imprimir("Encerrando aplicativo (PID " + m.id + ")");
    if (auto r = apps::imp::close(m.id); !r) relatar("Falha ao encerrar aplicativo: " + r.error());
  }

  void fazer(msg::FocusApp& m) {
    imprimir("Trazendo para frente (PID " + m.id + ")");
    const auto pid = pid_de(m.id);
    if (!pid) {
      relatar("PID inválido: " + m.id);
      return;
    }
    if (auto r = mac::trazer_para_frente(static_cast<std::int32_t>(*pid)); !r) relatar("Falha ao trazer para frente: " + r.error());
  }
};

}  // namespace

std::optional<ServerFollowUp> handle_server_text(std::string_view texto, const AgentIdentity& identidade,
                                                 InputInjector& injetor, LinhasDoServidor* linhas) {
  Imediato imediato{identidade, injetor, linhas};
  auto lido = protocol::parse_server_message(texto);
  if (!lido) {
    // The text may carry the device secret: it never reaches the console in the clear.
    imediato.dizer(&LinhasDoServidor::recusadas, "Mensagem desconhecida do servidor: " +
                                                     protocol::mascarar_segredo(texto) + " (" + lido.error() + ")");
    return std::nullopt;
  }
  return std::visit(imediato, lido->value);
}

}  // namespace tarvonic::client
