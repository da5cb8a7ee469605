// The system sound of one backend connection.
#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/asio/post.hpp>

#include "rt/thread.hpp"
#include "src/client/som.hpp"
#include "src/core/diario.hpp"
#include "src/ui/aviso.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {

namespace {

constexpr std::chrono::seconds PERIODO_DO_RELATO{10};

std::string sem_decimais(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%.0f", x);
  return b;
}

}  // namespace

std::optional<std::string> AudioStats::report_if_due(bool alguem_ouvindo, Relogio::time_point agora) {
  const auto passado = agora - since;
  if (passado < PERIODO_DO_RELATO) return std::nullopt;
  const double segundos = std::max(std::chrono::duration<double>(passado).count(), 0.001);
  const double kbps = static_cast<double>(bytes) * 8 / 1000 / segundos;
  const std::uint64_t descartados = audio::DROPPED.exchange(0);
  const std::string parte_descartada =
      descartados != 0 ? ", " + std::to_string(descartados) + " DESCARTADOS" : std::string();
  std::string texto = "Áudio: " + std::to_string(packets) + " quadros em " + sem_decimais(segundos) + "s (" +
                      sem_decimais(kbps) + " kbps" + parte_descartada + "), faixa " +
                      (alguem_ouvindo ? "conectada" : "SEM ninguém ouvindo");
  packets = 0;
  bytes = 0;
  since = agora;
  return texto;
}

namespace {

void tomar_o_som(CapturaDeSom& captura, rt::Result<CapturaDeSom> iniciada) {
  if (!iniciada) {
    diario("Áudio indisponível: " + iniciada.error());
    aviso::avisar("Sem o som do computador: " + iniciada.error() + ".");
    return;
  }
  captura = std::move(iniciada).value();
  diario("Áudio: ligado");
}

}  // namespace

void ligar_som(CapturaDeSom& captura, const rt::Sender<audio::Packet>& packets,
               const std::shared_ptr<audio::Gain>& gain, audio::imp::PrazosDoSom tempos) {
  if (captura) return;
  tomar_o_som(captura, audio::imp::start(packets, gain, tempos));
}

rt::awaitable<void> remetente_de_som(rt::Receiver<audio::Packet> pacotes,
                                     std::shared_ptr<webrtc::SaidaDeSom> saida) {
  AudioStats estatisticas = AudioStats::padrao();
  bool primeiro_relato = true;
  for (;;) {
    std::optional<audio::Packet> p = co_await pacotes.recv();
    if (!p) break;
    ++estatisticas.packets;
    estatisticas.bytes += p->data.size();
    saida->escrever(p->data, p->duration);
    if (auto texto = estatisticas.report_if_due(saida->alguem_ouvindo())) {
      if (primeiro_relato) {
        diario(*texto);
      } else {
        imprimir(*texto);
      }
      primeiro_relato = false;
    }
  }
  co_return;
}

Som::Som(const boost::asio::any_io_executor& ex, std::shared_ptr<webrtc::SaidaDeSom> saida,
         audio::imp::PrazosDoSom tempos)
    : ex_(ex), tempos_(tempos) {
  porta_->som = this;
  auto [tx, rx] = rt::channel<audio::Packet>(audio::CAPACIDADE_DO_CANAL);
  pacotes_ = std::move(tx);
  remetente_ = AbortarAoSair(rt::spawn(ex, remetente_de_som(std::move(rx), std::move(saida))));
}

Som::~Som() {
  {
    std::lock_guard trava(porta_->m);
    porta_->som = nullptr;
  }
  // The capture first (its thread holds a sender), then ours; the task goes with `remetente_`.
  captura_.reset();
  pacotes_.reset();
}

void Som::mensagem(const protocol::msg::Audio& m) {
  ganho_->set(m.gain);
  if (m.enabled) {
    ligar();
  } else {
    desligar("Áudio: desligado");
  }
}

rt::awaitable<Resposta> Som::tratar(protocol::msg::Audio& m) {
  mensagem(m);
  co_return std::nullopt;
}

void Som::ligar() {
  if (!iniciando_) ligar_som(captura_, pacotes_, ganho_, tempos_);
}

void Som::ligar_sem_esperar() {
  if (captura_ || iniciando_) return;
  iniciando_ = std::make_shared<int>();
  rt::start_thread("tarvonic-som-in", [ex = ex_, porta = porta_, inicio = std::weak_ptr<int>(iniciando_),
                                       pacotes = pacotes_, ganho = ganho_, tempos = tempos_]() mutable {
    auto iniciada = std::make_shared<rt::Result<CapturaDeSom>>(audio::imp::start(std::move(pacotes), ganho, tempos));
    // Once the connection is gone its executor may be too: the capture then stops here.
    std::lock_guard trava(porta->m);
    if (!porta->som) return;
    boost::asio::post(ex, [porta, inicio = std::move(inicio), iniciada] {
      Som* som;
      {
        std::lock_guard trava(porta->m);
        som = porta->som;
      }
      // A stop meanwhile: the capture goes as it came.
      auto este = inicio.lock();
      if (!som || !este || som->iniciando_ != este) return;
      som->iniciando_.reset();
      tomar_o_som(som->captura_, std::move(*iniciada));
    });
  }).detach();
}

void Som::desligar(std::string_view texto) {
  iniciando_.reset();
  if (!captura_) return;
  captura_.reset();
  if (!texto.empty()) imprimir(texto);
}

}  // namespace tarvonic::client
