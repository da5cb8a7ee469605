// The keep-awake keeper and the reading of the power report. The keeper's worker thread is the
// only thread that starts or ends its hold, so a hold never outlives a release that was asked for.
//
// The power report is text in the shape of the Mac's `pmset -g batt`, which the platform side
// writes from what it finds:
//   Now drawing from 'Battery Power'
//    -InternalBattery-0 (id=0) <tab> 85%; discharging; present: true
// The first line names the source ('AC Power' or 'Battery Power'; absent when unknown); each
// battery that powers the computer adds a line with its charge before the first "%".
#include "src/system/awake.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "rt/thread.hpp"
#include "src/util/console.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

struct Keeper::Falha {
  mutable std::mutex m;
  bool falhou = false;
  std::string motivo;
};

namespace {

constexpr std::string_view kMantendo = "Mantendo o computador acordado (tela continua apagando normalmente)";
constexpr std::string_view kSoltando = "Soltando o computador: ele volta a poder suspender";

void anotar(Keeper::Falha& f, bool falhou) {
  std::lock_guard trava(f.m);
  f.falhou = falhou;
  f.motivo = falhou ? awake::imp::motivo() : std::string();
}

void trabalhar(rt::Receiver<bool> rx, bool da_tela, TemposDoKeeper tempos, std::shared_ptr<Keeper::Falha> falha) {
  const std::stop_token nunca;
  bool segura = false;
  for (;;) {
    auto p = rx.recv_for(nunca, segura ? tempos.olhar : std::chrono::hours(1));
    if (p.item && *p.item) {
      segura = awake::imp::set(true, da_tela, tempos.inicio);
      anotar(*falha, !segura);
      if (segura) imprimir(kMantendo);
    } else if (p.item) {
      if (segura) imprimir(kSoltando);
      segura = awake::imp::set(false, da_tela);
      anotar(*falha, false);
    } else if (p.closed) {
      // The keeper is gone: whatever it held goes with it.
      awake::imp::set(false, da_tela);
      return;
    } else if (segura && !awake::imp::conferir()) {
      segura = false;
      anotar(*falha, true);
    }
  }
}

}  // namespace

Keeper Keeper::padrao() { return criar(false); }
Keeper Keeper::da_tela() { return criar(true); }

Keeper Keeper::criar(bool da_tela, TemposDoKeeper tempos) {
  auto [tx, rx] = rt::unbounded_channel<bool>();
  Keeper k;
  auto falha = std::make_shared<Falha>();
  try {
    rt::start_thread("tarvonic-awake", [rx = std::move(rx), da_tela, tempos, falha]() mutable {
      trabalhar(std::move(rx), da_tela, tempos, falha);
    }).detach();
  } catch (const std::system_error& e) {
    relatar(std::string("Não consegui criar a thread que mantém o computador acordado: ") +
            std::strerror(e.code().value()));
    return k;
  }
  k.canal_.emplace(std::move(tx));
  k.falha_ = std::move(falha);
  return k;
}

bool Keeper::segurando() const {
  if (!ativo_) return false;
  if (!falha_) return true;
  std::lock_guard trava(falha_->m);
  return !falha_->falhou;
}

std::optional<std::string> Keeper::sem_efeito() const {
  if (!ativo_ || !falha_) return std::nullopt;
  std::lock_guard trava(falha_->m);
  if (!falha_->falhou) return std::nullopt;
  return falha_->motivo;
}

void Keeper::set(bool ligado) {
  // A keeper that was moved from keeps an empty sender: it does nothing, like one without worker.
  if (!canal_ || !*canal_ || ligado == ativo_) return;
  if (!canal_->try_send(ligado)) return;
  ativo_ = ligado;
}

namespace awake {

PowerSource power_source() { return imp::power_source(); }

PowerSource fonte_do_pmset(std::string_view texto) {
  if (texto.find("'AC Power'") != std::string_view::npos) return PowerSource::Ac;
  if (texto.find("'Battery Power'") != std::string_view::npos) return PowerSource::Battery;
  return PowerSource::Unknown;
}

std::optional<std::uint8_t> bateria_do_pmset(std::string_view texto) {
  const auto linhas = dividir(texto, '\n');
  const auto bateria = std::find_if(linhas.begin(), linhas.end(), [](std::string_view l) {
    return l.find("InternalBattery") != std::string_view::npos;
  });
  if (bateria == linhas.end()) return std::nullopt;
  std::string_view linha = *bateria;
  if (linha.ends_with('\r')) linha.remove_suffix(1);
  linha = linha.substr(0, linha.find('%'));
  std::size_t inicio = linha.size();
  while (inicio > 0 && linha[inicio - 1] >= '0' && linha[inicio - 1] <= '9') --inicio;
  const std::string_view digitos = linha.substr(inicio);
  if (digitos.empty()) return std::nullopt;
  unsigned valor = 0;
  for (const char c : digitos) {
    valor = valor * 10 + static_cast<unsigned>(c - '0');
    if (valor > 255) return std::nullopt;  // does not fit the 8-bit reading
  }
  if (valor > 100) return std::nullopt;
  return static_cast<std::uint8_t>(valor);
}

}  // namespace awake

}  // namespace tarvonic
