#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "src/client/passos.hpp"
#include "src/desktop/apps.hpp"
#include "src/desktop/injector.hpp"
#include "src/desktop/janelas.hpp"
#include "src/desktop/mac.hpp"
#include "src/desktop/salvar.hpp"
#include "src/system/brightness.hpp"
#include "src/system/power.hpp"

namespace tarvonic::client {
namespace {

using automacao::Desfecho;
using protocol::acao::Brightness;
using protocol::acao::Close;
using protocol::acao::CloseAll;
using protocol::acao::Input;
using protocol::acao::Launch;
using protocol::acao::Media;
using protocol::acao::Power;
using protocol::acao::SaveAll;

// The one injector of every automation step in the process: one X connection however many
// automations run, opened again when the display was lost. A step holds it for its whole run and
// lets go of whatever it still held at its end.
template <class F>
auto com_injetor(F&& passo) {
  static std::mutex trava;
  static std::unique_ptr<InputInjector>* injetor = new std::unique_ptr<InputInjector>();
  std::lock_guard lock(trava);
  if (!*injetor || !(*injetor)->conectado()) *injetor = injector::imp::controller();
  InputInjector& i = **injetor;
  auto r = passo(i);
  i.soltar();
  return r;
}

Desfecho salvar_tudo() {
  const auto alvos = salvar::alvos(mac::programas_abertos());
  const auto feito = com_injetor([&alvos](InputInjector& injetor) {
    return salvar::salvar(
        alvos, [](std::uint32_t pid) { return janelas::imp::focar(pid); },
        [&injetor](const input::InputAction& a) { return injetor.apply(a); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  });
  std::string nota = std::to_string(feito.salvos) + " editor(es) salvo(s)";
  if (!feito.falhas.empty()) {
    nota += "; falhou em ";
    for (std::size_t i = 0; i < feito.falhas.size(); ++i) nota += (i ? ", " : "") + feito.falhas[i];
  }
  return Desfecho::com_nota(std::move(nota));
}

struct ExecutarAcao {
  Desfecho operator()(const Launch& a) const { return abrir_e_posicionar(lote::Item{a.id, a.zone}); }
  Desfecho operator()(const Close& a) const { return Desfecho::de(apps::imp::close_by_name(a.name)); }
  Desfecho operator()(const CloseAll&) const {
    return Desfecho::com_nota(std::to_string(apps::imp::close_all()) + " programa(s) fechado(s)");
  }
  Desfecho operator()(const SaveAll&) const { return salvar_tudo(); }
  Desfecho operator()(const Input& a) const {
    return Desfecho::de(com_injetor([&a](InputInjector& i) { return i.apply(a.action); }));
  }
  Desfecho operator()(const Media& a) const {
    return Desfecho::de(com_injetor([&a](InputInjector& i) { return i.media(a.action); }));
  }
  Desfecho operator()(const Brightness& a) const {
    auto r = brightness::ajustar(a.level, a.delta);
    return r ? Desfecho::feito() : Desfecho::falhou(r.error());
  }
  Desfecho operator()(const Power& a) const { return Desfecho::de(power::imp::apply(a.action)); }
};

}  // namespace

automacao::Desfecho executar_passo(const automacao::Passo& passo) {
  return std::visit(ExecutarAcao{}, passo.acao.value);
}

automacao::Desfecho abrir_e_posicionar(const lote::Item& item) {
  if (auto r = apps::imp::launch(item.id); !r) return Desfecho::falhou(r.error());
  if (!item.zone) return Desfecho::feito();
  return Desfecho::com_nota(
      "neste computador o Tarvonic ainda não posiciona a janela; o programa abriu onde o gerenciador de janelas "
      "quis");
}

rt::BlockingPool& pool_de_automacoes() {
  static rt::BlockingPool* pool = new rt::BlockingPool(
      4, MAX_AUTOMACOES, "automações demais na fila (no máximo " + std::to_string(MAX_AUTOMACOES) + "); pedido recusado");
  return *pool;
}

}  // namespace tarvonic::client
