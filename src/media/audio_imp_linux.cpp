#include <poll.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/media/audio_imp.hpp"

namespace tarvonic::audio::imp {

// The owner thread's own PulseAudio main loop. The stop is a flag and a wake-up of the loop's
// poll, which the library allows from any thread, so a stop never waits for the server: not for
// the first block either, which an idle sink's monitor may hold back for up to two seconds, nor
// for the end of a wait before a new try.
struct Capture::Dono {
  pa_mainloop* m = pa_mainloop_new();
  std::atomic<bool> parar{false};
  Dono() = default;
  Dono(const Dono&) = delete;
  Dono& operator=(const Dono&) = delete;
  ~Dono() {
    if (m) pa_mainloop_free(m);
  }
  void acordar() {
    parar.store(true);
    if (m) pa_mainloop_wakeup(m);
  }
};

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t TAXA = 48000;
constexpr std::uint8_t CANAIS = 2;
constexpr std::size_t BYTES_POR_QUADRO = CANAIS * sizeof(float);
// 10 ms of 48 kHz stereo floats: the server hands over about this much at a time, and a sound's
// onset waits for the end of its piece before it can leave. Half an Opus frame, so the piece adds at
// most 10 ms to the frame's own wait, whatever phase the stream started in. Each piece wakes only
// this thread; the runtime and the socket still wake once a packet, every 20 ms.
constexpr std::size_t VALORES_POR_FRAGMENTO = TAXA / 100 * CANAIS;

// What the loop's callbacks see. Lives on the owner thread's stack.
struct Gravacao {
  pa_context* contexto = nullptr;
  pa_stream* fluxo = nullptr;
  std::unique_ptr<SaidaDeSom> saida;
  std::vector<float> valores;       // the whole frames of one fragment, aligned for floats
  std::vector<std::uint8_t> resto;  // a partial frame left over from the last fragment
  Bloco bloco;
  bool avisou_fim = false;

  ~Gravacao() {
    if (fluxo) {
      pa_stream_set_read_callback(fluxo, nullptr, nullptr);
      pa_stream_set_state_callback(fluxo, nullptr, nullptr);
      pa_stream_disconnect(fluxo);
      pa_stream_unref(fluxo);
    }
    if (contexto) {
      pa_context_set_state_callback(contexto, nullptr, nullptr);
      pa_context_disconnect(contexto);
      pa_context_unref(contexto);
    }
  }

  void entregar(const std::uint8_t* dados, std::size_t n) {
    // The usual piece, whole frames in float-aligned memory, goes on as it is; only a piece that
    // splits a frame, and those after it until a frame ends with a piece, are copied.
    if (resto.empty() && n % BYTES_POR_QUADRO == 0 && reinterpret_cast<std::uintptr_t>(dados) % alignof(float) == 0) {
      passar(std::span<const float>(reinterpret_cast<const float*>(dados), n / sizeof(float)));
      return;
    }
    resto.insert(resto.end(), dados, dados + n);
    const std::size_t inteiros = resto.size() / BYTES_POR_QUADRO * BYTES_POR_QUADRO;
    if (inteiros == 0) return;
    valores.resize(inteiros / sizeof(float));
    std::memcpy(valores.data(), resto.data(), inteiros);
    resto.erase(resto.begin(), resto.begin() + static_cast<std::ptrdiff_t>(inteiros));
    passar(valores);
  }

  void passar(std::span<const float> amostras) {
    bloco.buffers.assign(1, amostras);
    saida->chegou(Tipo::audio, bloco);
  }

  void terminou() {
    if (std::exchange(avisou_fim, true)) return;
    saida->parou(pa_strerror(pa_context_errno(contexto)));
  }
};

void ao_ler(pa_stream* s, std::size_t, void* dado) {
  auto* g = static_cast<Gravacao*>(dado);
  while (pa_stream_readable_size(s) > 0) {
    const void* dados = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &dados, &n) < 0) return;
    if (n == 0) return;
    // A hole (no data, only a length) is left out.
    if (dados != nullptr) g->entregar(static_cast<const std::uint8_t*>(dados), n);
    pa_stream_drop(s);
  }
}

// Runs the loop until the context and the stream are ready, one of them fails, or the stop.
enum class Abertura { pronta, falhou, parada };

Abertura esperar_abertura(Capture::Dono& laco, Gravacao& g) {
  for (;;) {
    if (laco.parar.load()) return Abertura::parada;
    const pa_context_state_t c = pa_context_get_state(g.contexto);
    if (!PA_CONTEXT_IS_GOOD(c)) return Abertura::falhou;
    if (g.fluxo) {
      const pa_stream_state_t f = pa_stream_get_state(g.fluxo);
      if (f == PA_STREAM_READY) return Abertura::pronta;
      if (!PA_STREAM_IS_GOOD(f)) return Abertura::falhou;
    }
    if (c == PA_CONTEXT_READY && !g.fluxo) return Abertura::pronta;
    if (pa_mainloop_iterate(laco.m, 1, nullptr) < 0) return Abertura::falhou;
  }
}

// Connects and opens the recording of the default sink's monitor, in the format the processor
// likes best, so that the server converts whatever its sink runs at.
rt::Result<void> abrir(Capture::Dono& laco, Gravacao& g) {
  pa_mainloop_api* api = pa_mainloop_get_api(laco.m);
  pa_proplist* p = pa_proplist_new();
  pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, "Tarvonic");
  g.contexto = pa_context_new_with_proplist(api, "Tarvonic", p);
  pa_proplist_free(p);
  if (g.contexto == nullptr) return rt::fail("o servidor de som recusou a gravação do som do computador: sem memória");

  const auto sem_servidor = [&g] {
    const int erro = pa_context_errno(g.contexto);
    if (erro == PA_ERR_CONNECTIONREFUSED || erro == PA_ERR_INVALIDSERVER) {
      return rt::fail("nenhum servidor de som respondeu (PulseAudio ou PipeWire): " + std::string(pa_strerror(erro)));
    }
    return rt::fail("o servidor de som recusou a gravação do som do computador: " + std::string(pa_strerror(erro)));
  };
  if (pa_context_connect(g.contexto, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return sem_servidor();
  switch (esperar_abertura(laco, g)) {
    case Abertura::pronta: break;
    case Abertura::parada: return rt::fail("parada");
    case Abertura::falhou: return sem_servidor();
  }

  const pa_sample_spec formato{PA_SAMPLE_FLOAT32LE, TAXA, CANAIS};
  g.fluxo = pa_stream_new(g.contexto, "som do computador", &formato, nullptr);
  const auto recusou = [&g] {
    return rt::fail("o servidor de som recusou a gravação do som do computador: " +
                    std::string(pa_strerror(pa_context_errno(g.contexto))));
  };
  if (g.fluxo == nullptr) return recusou();
  pa_buffer_attr buffer;
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = static_cast<std::uint32_t>(-1);
  buffer.prebuf = static_cast<std::uint32_t>(-1);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(VALORES_POR_FRAGMENTO * sizeof(float));
  pa_stream_set_read_callback(g.fluxo, ao_ler, &g);
  if (pa_stream_connect_record(g.fluxo, "@DEFAULT_MONITOR@", &buffer, PA_STREAM_ADJUST_LATENCY) < 0) return recusou();
  switch (esperar_abertura(laco, g)) {
    case Abertura::pronta: break;
    case Abertura::parada: return rt::fail("parada");
    case Abertura::falhou: return recusou();
  }
  diario("Som do computador: captura iniciada; esperando o primeiro bloco");
  return {};
}

std::unique_ptr<Gravacao> nova_gravacao(const rt::Sender<Packet>& packets, const std::shared_ptr<Gain>& gain) {
  auto g = std::make_unique<Gravacao>();
  g->saida = std::make_unique<SaidaDeSom>(packets, gain);
  g->bloco.descricao = Descricao{static_cast<double>(TAXA), FORMATO_FLOAT, CANAIS, 32};
  return g;
}

enum class Fim { parada, servidor, laco };

// Runs the loop while the stream lasts. A stream the server ends is journalled.
Fim gravar(Capture::Dono& laco, Gravacao& g) {
  while (!laco.parar.load()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(g.contexto)) || !PA_STREAM_IS_GOOD(pa_stream_get_state(g.fluxo))) {
      g.terminou();
      return Fim::servidor;
    }
    if (pa_mainloop_iterate(laco.m, 1, nullptr) < 0) {
      g.terminou();
      return Fim::laco;
    }
  }
  return Fim::parada;
}

// Waits `t` in the loop's poll, which the stop wakes; false at the stop.
bool esperar(Capture::Dono& laco, std::chrono::milliseconds t) {
  const auto ate = std::chrono::steady_clock::now() + t;
  while (!laco.parar.load()) {
    const auto resta = std::chrono::duration_cast<std::chrono::microseconds>(ate - std::chrono::steady_clock::now());
    if (resta.count() <= 0) return true;
    if (pa_mainloop_prepare(laco.m, static_cast<int>(resta.count())) < 0 || pa_mainloop_poll(laco.m) < 0 ||
        pa_mainloop_dispatch(laco.m) < 0) {
      ::poll(nullptr, 0, 100);
    }
  }
  return false;
}

// The owner thread: opens, reports, then runs the loop until the stop. A stream the server ends
// is opened again after a wait that doubles up to its limit; a failed try is journalled when its
// text differs from the previous one's, the stream's return with the number of tries.
void dono(const std::shared_ptr<Capture::Dono>& laco, const rt::Sender<Packet>& packets,
          const std::shared_ptr<Gain>& gain, PrazosDoSom tempos, std::promise<rt::Result<void>>& aviso) {
  if (laco->m == nullptr) {
    aviso.set_value(rt::fail("o servidor de som recusou a gravação do som do computador: sem memória"));
    return;
  }
  auto g = nova_gravacao(packets, gain);
  auto aberta = abrir(*laco, *g);
  if (!aberta) {
    aviso.set_value(aberta.failure());
    return;
  }
  aviso.set_value(rt::Result<void>{});
  for (;;) {
    switch (gravar(*laco, *g)) {
      case Fim::parada:
        return;
      case Fim::laco:
        while (!laco->parar.load()) ::poll(nullptr, 0, 100);
        return;
      case Fim::servidor:
        break;
    }
    g.reset();
    auto espera = tempos.primeira_retomada;
    std::string falha;
    for (std::uint64_t tentativas = 1;; ++tentativas) {
      if (!esperar(*laco, espera)) return;
      g = nova_gravacao(packets, gain);
      auto de_novo = abrir(*laco, *g);
      if (de_novo) {
        diario("Som do computador: captura retomada na tentativa " + std::to_string(tentativas));
        break;
      }
      if (laco->parar.load()) return;
      if (de_novo.error() != falha) {
        falha = de_novo.error();
        diario("Som do computador: a tentativa " + std::to_string(tentativas) + " de retomar a captura falhou: " +
               falha + "; tentando de novo a cada " + std::to_string(tempos.maior_retomada.count()) + " ms no máximo");
      }
      g.reset();
      espera = std::min(espera * 2, tempos.maior_retomada);
    }
  }
}

}  // namespace

rt::Result<std::unique_ptr<Capture>> start(rt::Sender<Packet> packets, std::shared_ptr<Gain> gain,
                                           PrazosDoSom tempos) {
  std::unique_ptr<Capture> c(new Capture);
  c->tempos_ = tempos;
  auto laco = std::make_shared<Capture::Dono>();
  c->dono_ = laco;
  std::promise<rt::Result<void>> aviso;
  auto resposta = aviso.get_future();
  std::promise<void> fim;
  c->ended_ = fim.get_future();
  c->owner_ = rt::start_thread("tarvonic-som", [laco, packets = std::move(packets), gain = std::move(gain), tempos,
                                                aviso = std::move(aviso), fim = std::move(fim)]() mutable {
    try {
      dono(laco, packets, gain, tempos, aviso);
    } catch (const std::exception& e) {
      try {
        aviso.set_value(rt::fail(std::string("falha na captura do som: ") + e.what()));
      } catch (...) {
      }
    }
    fim.set_value();
  });

  if (resposta.wait_for(tempos.resposta) != std::future_status::ready) {
    laco->acordar();
    c->owner_.detach();
    return rt::fail("o computador não respondeu ao pedido de som");
  }
  auto r = resposta.get();
  if (!r) return r.failure();  // the owner ends right after its report; the drop joins it
  return c;
}

Capture::~Capture() {
  if (dono_) dono_->acordar();
  if (!owner_.joinable()) return;
  if (ended_.valid() && ended_.wait_for(tempos_.parada) != std::future_status::ready) {
    owner_.detach();
    return;
  }
  owner_.join();
}

}  // namespace tarvonic::audio::imp
