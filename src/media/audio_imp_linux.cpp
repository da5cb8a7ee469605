#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/media/audio_imp.hpp"

namespace tarvonic::audio::imp {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t TAXA = 48000;
constexpr std::uint8_t CANAIS = 2;
// 20 ms of 48 kHz stereo floats, one Opus frame: one read, one block. Half the wake-ups of 10 ms
// reads, for at most 10 ms more delay (a block's last frame waits for the next block).
constexpr std::size_t VALORES_POR_LEITURA = TAXA / 50 * CANAIS;
constexpr auto PASSO_DA_ESPERA = 100ms;

struct Fluxo {
  pa_simple* s = nullptr;
  Fluxo() = default;
  explicit Fluxo(pa_simple* p) : s(p) {}
  Fluxo(Fluxo&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  Fluxo& operator=(Fluxo&& o) noexcept {
    std::swap(s, o.s);
    return *this;
  }
  ~Fluxo() {
    if (s) pa_simple_free(s);
  }
};

struct Aberto {
  Fluxo fluxo;
  std::unique_ptr<SaidaDeSom> saida;
};

// Opens the recording of the default sink's monitor, in the format the processor likes best, so
// that the server converts whatever its sink runs at.
rt::Result<Aberto> abrir(rt::Sender<Packet> packets, std::shared_ptr<Gain> gain) {
  const pa_sample_spec formato{PA_SAMPLE_FLOAT32LE, TAXA, CANAIS};
  pa_buffer_attr buffer;
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = static_cast<std::uint32_t>(-1);
  buffer.prebuf = static_cast<std::uint32_t>(-1);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(VALORES_POR_LEITURA * sizeof(float));
  int erro = 0;
  pa_simple* s = pa_simple_new(nullptr, "Tarvonic", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                               "som do computador", &formato, nullptr, &buffer, &erro);
  if (s == nullptr) {
    if (erro == PA_ERR_CONNECTIONREFUSED || erro == PA_ERR_INVALIDSERVER) {
      return rt::fail("nenhum servidor de som respondeu (PulseAudio ou PipeWire): " +
                      std::string(pa_strerror(erro)));
    }
    return rt::fail("o servidor de som recusou a gravação do som do computador: " +
                    std::string(pa_strerror(erro)));
  }
  Aberto a{Fluxo(s), std::make_unique<SaidaDeSom>(std::move(packets), std::move(gain))};
  diario("Som do computador: captura iniciada; esperando o primeiro bloco");
  return a;
}

void esperar_parada(const std::atomic<bool>& parar) {
  while (!parar.load()) std::this_thread::sleep_for(PASSO_DA_ESPERA);
}

// The owner thread: opens, reports, then reads until the stop flag is set. A stream the server
// ends is only journalled; the thread then waits for the stop like a running one.
void dono(const std::shared_ptr<std::atomic<bool>>& parar, rt::Sender<Packet> packets,
          std::shared_ptr<Gain> gain, std::promise<rt::Result<void>>& aviso) {
  auto aberto = abrir(std::move(packets), std::move(gain));
  if (!aberto) {
    aviso.set_value(aberto.failure());
    return;
  }
  aviso.set_value(rt::Result<void>{});
  Aberto a = std::move(aberto).value();

  std::array<float, VALORES_POR_LEITURA> valores{};
  Bloco bloco;
  bloco.descricao = Descricao{static_cast<double>(TAXA), FORMATO_FLOAT, CANAIS, 32};
  bloco.buffers.emplace_back(valores.data(), valores.size());
  while (!parar->load()) {
    int erro = 0;
    if (pa_simple_read(a.fluxo.s, valores.data(), sizeof valores, &erro) < 0) {
      a.saida->parou(pa_strerror(erro));
      esperar_parada(*parar);
      break;
    }
    a.saida->chegou(Tipo::audio, bloco);
  }
}

}  // namespace

rt::Result<std::unique_ptr<Capture>> start(rt::Sender<Packet> packets, std::shared_ptr<Gain> gain,
                                           PrazosDoSom tempos) {
  std::unique_ptr<Capture> c(new Capture);
  c->tempos_ = tempos;
  c->stop_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<rt::Result<void>> aviso;
  auto resposta = aviso.get_future();
  std::promise<void> fim;
  c->ended_ = fim.get_future();
  c->owner_ = rt::start_thread("tarvonic-som", [parar = c->stop_, packets = std::move(packets), gain = std::move(gain),
                           aviso = std::move(aviso), fim = std::move(fim)]() mutable {
    try {
      dono(parar, std::move(packets), std::move(gain), aviso);
    } catch (const std::exception& e) {
      try {
        aviso.set_value(rt::fail(std::string("falha na captura do som: ") + e.what()));
      } catch (...) {
      }
    }
    fim.set_value();
  });

  if (resposta.wait_for(tempos.resposta) != std::future_status::ready) {
    c->stop_->store(true);
    c->owner_.detach();
    return rt::fail("o computador não respondeu ao pedido de som");
  }
  auto r = resposta.get();
  if (!r) return r.failure();  // the owner ends right after its report; the drop joins it
  return c;
}

Capture::~Capture() {
  if (stop_) stop_->store(true);
  if (!owner_.joinable()) return;
  if (ended_.valid() && ended_.wait_for(tempos_.parada + PASSO_DA_ESPERA) != std::future_status::ready) {
    owner_.detach();
    return;
  }
  owner_.join();
}

}  // namespace tarvonic::audio::imp
