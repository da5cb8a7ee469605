#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "src/core/diario.hpp"
#include "src/core/portal.hpp"
#include "src/media/capture_imp.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>

namespace tarvonic::capture::imp {

namespace {

enum class Fase { esperando, rodando, falhou };

// The stream and what its callbacks share with the recorder; it does not move once connected.
struct Estado {
  std::uint32_t no = 0;
  std::chrono::microseconds intervalo{0};
  rt::Sender<RawFrame> quadros;
  pw_thread_loop* laco = nullptr;
  pw_context* contexto = nullptr;
  pw_core* nucleo = nullptr;
  pw_stream* fluxo = nullptr;
  spa_hook ouvinte{};
  // Only the loop's thread touches these once the stream is connected.
  spa_video_info_raw formato{};
  bool tem_formato = false;
  bool algum_enviado = false;
  bool receptor_foi = false;
  bool parando = false;  // the stream is being taken down on purpose

  std::mutex m;
  std::condition_variable mudou;
  Fase fase = Fase::esperando;
  std::string erro;

  std::mutex reserva_m;
  Bytes reserva;

  void marcar(Fase f, std::string texto = {}) {
    {
      std::lock_guard lk(m);
      if (fase != Fase::esperando && f != Fase::falhou) return;
      fase = f;
      if (!texto.empty()) erro = std::move(texto);
    }
    mudou.notify_all();
  }

  static void ao_mudar_estado(void* dados, pw_stream_state, pw_stream_state estado, const char* erro) {
    auto* e = static_cast<Estado*>(dados);
    if (estado == PW_STREAM_STATE_STREAMING) e->marcar(Fase::rodando);
    if (estado == PW_STREAM_STATE_ERROR) e->marcar(Fase::falhou, erro ? erro : "erro no fluxo do PipeWire");
    if (estado == PW_STREAM_STATE_UNCONNECTED && !e->parando) {
      std::unique_lock lk(e->m);
      if (e->fase != Fase::rodando) return;
      lk.unlock();
      diario("Tela do computador: o fluxo da tela do portal terminou");
    }
  }

  static void ao_mudar_parametro(void* dados, std::uint32_t id, const spa_pod* parametro) {
    auto* e = static_cast<Estado*>(dados);
    if (parametro == nullptr || id != SPA_PARAM_Format) return;
    std::uint32_t tipo = 0, subtipo = 0;
    if (spa_format_parse(parametro, &tipo, &subtipo) < 0 || tipo != SPA_MEDIA_TYPE_video ||
        subtipo != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw f{};
    if (spa_format_video_raw_parse(parametro, &f) < 0) return;
    e->formato = f;
    e->tem_formato = f.format == SPA_VIDEO_FORMAT_BGRx || f.format == SPA_VIDEO_FORMAT_BGRA;
    // Shared memory only: no GPU is needed to read the frames.
    std::uint8_t memoria[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memoria, sizeof memoria);
    const spa_pod* p[1];
    p[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(e->fluxo, p, 1);
  }

  static void ao_processar(void* dados) {
    auto* e = static_cast<Estado*>(dados);
    // Only the newest buffer counts; older ones go straight back.
    pw_buffer* b = nullptr;
    while (pw_buffer* n = pw_stream_dequeue_buffer(e->fluxo)) {
      if (b) pw_stream_queue_buffer(e->fluxo, b);
      b = n;
    }
    if (b == nullptr) return;
    e->enviar(*b->buffer);
    pw_stream_queue_buffer(e->fluxo, b);
  }

  void enviar(const spa_buffer& buffer) {
    if (!tem_formato || receptor_foi || buffer.n_datas < 1) return;
    const spa_data& d = buffer.datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
      return;
    const std::uint32_t largura = formato.size.width, altura = formato.size.height;
    if (largura == 0 || altura == 0) return;
    const std::size_t passo = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : largura * 4u;
    const std::size_t inicio = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    const std::size_t tamanho = std::min<std::size_t>(d.chunk->size, d.maxsize - inicio);
    if (passo < largura * 4u || tamanho < passo * (altura - 1) + largura * 4u) return;

    RawFrame q;
    q.width = largura;
    q.height = altura;
    {
      std::lock_guard lk(reserva_m);
      q.pixels = std::exchange(reserva, Bytes());
    }
    bgra_para_rgba(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(d.data) + inicio, tamanho), largura,
                   altura, passo, q.pixels);
    if (!algum_enviado) {
      diario("Tela do computador: primeiro quadro do portal, " + std::to_string(largura) + "x" +
             std::to_string(altura));
      algum_enviado = true;
    }
    if (!quadros.try_send(std::move(q)).ok()) receptor_foi = true;
  }
};

pw_stream_events eventos() {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = &Estado::ao_mudar_estado;
  e.param_changed = &Estado::ao_mudar_parametro;
  e.process = &Estado::ao_processar;
  return e;
}
const pw_stream_events kEventos = eventos();

// The recorder of Wayland sessions: the screen stream the desktop portal shares, read with
// libpipewire on PipeWire's thread loop. Frames come from the compositor only when the screen
// changes (with the pointer drawn in), at most once a frame interval. There is no fallback.
class GravadorPipewire final : public Gravador {
 public:
  // Connects to the portal's PipeWire remote, without streaming yet.
  static rt::Result<std::unique_ptr<GravadorPipewire>> abrir(std::uint32_t no, std::chrono::microseconds intervalo,
                                                             rt::Sender<RawFrame> quadros);
  // Connects the stream and waits (at most 12 s) until it streams or fails.
  rt::Result<void> iniciar() override;
  // Stops the stream and its thread; the frame channel's sender goes with it.
  ~GravadorPipewire() override;

  void devolver(Bytes pixels) override;
  bool preferido() const override { return true; }

 private:
  explicit GravadorPipewire(std::unique_ptr<Estado> e) : e_(std::move(e)) {}
  std::unique_ptr<Estado> e_;
};

GravadorPipewire::~GravadorPipewire() {
  Estado& e = *e_;
  if (e.laco == nullptr) return;
  pw_thread_loop_lock(e.laco);
  e.parando = true;
  if (e.fluxo) {
    pw_stream_disconnect(e.fluxo);
    pw_stream_destroy(e.fluxo);
  }
  if (e.nucleo) pw_core_disconnect(e.nucleo);
  pw_thread_loop_unlock(e.laco);
  pw_thread_loop_stop(e.laco);
  if (e.contexto) pw_context_destroy(e.contexto);
  pw_thread_loop_destroy(e.laco);
}

rt::Result<std::unique_ptr<GravadorPipewire>> GravadorPipewire::abrir(std::uint32_t no,
                                                                     std::chrono::microseconds intervalo,
                                                                     rt::Sender<RawFrame> quadros) {
  static std::once_flag iniciado;
  std::call_once(iniciado, [] { pw_init(nullptr, nullptr); });
  auto fd = portal::remoto_pipewire();
  if (!fd) return fd.failure();

  auto e = std::make_unique<Estado>();
  e->no = no;
  e->intervalo = std::max(intervalo, std::chrono::microseconds(1000));
  e->quadros = std::move(quadros);
  std::unique_ptr<GravadorPipewire> g(new GravadorPipewire(std::move(e)));
  Estado& s = *g->e_;
  s.laco = pw_thread_loop_new("tarvonic-pw", nullptr);
  if (s.laco == nullptr) {
    ::close(*fd);
    return rt::fail("não consegui iniciar o PipeWire");
  }
  s.contexto = pw_context_new(pw_thread_loop_get_loop(s.laco), nullptr, 0);
  if (s.contexto == nullptr || pw_thread_loop_start(s.laco) < 0) {
    ::close(*fd);
    return rt::fail("não consegui iniciar o PipeWire");
  }
  pw_thread_loop_lock(s.laco);
  s.nucleo = pw_context_connect_fd(s.contexto, *fd, nullptr, 0);  // owns the descriptor from here
  if (s.nucleo) {
    s.fluxo = pw_stream_new(s.nucleo, "tarvonic",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (s.fluxo) pw_stream_add_listener(s.fluxo, &s.ouvinte, &kEventos, &s);
  }
  pw_thread_loop_unlock(s.laco);
  if (s.nucleo == nullptr) return rt::fail("não consegui conectar ao PipeWire do portal");
  if (s.fluxo == nullptr) return rt::fail("não consegui criar o fluxo do PipeWire");
  return g;
}

rt::Result<void> GravadorPipewire::iniciar() {
  Estado& s = *e_;
  const auto fps = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(1'000'000 / std::max<std::int64_t>(s.intervalo.count(), 1), 1, 60));
  std::uint8_t memoria[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(memoria, sizeof memoria);
  spa_rectangle tamanho = SPA_RECTANGLE(1280, 800), menor = SPA_RECTANGLE(1, 1), maior = SPA_RECTANGLE(16384, 16384);
  spa_fraction zero = SPA_FRACTION(0, 1), maximo = SPA_FRACTION(fps, 1), minimo = SPA_FRACTION(1, 1);
  const spa_pod* p[1];
  // The compositor sends a frame when the screen changes, at most `fps` a second.
  p[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&tamanho, &menor, &maior), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&maximo, &minimo, &maximo)));
  pw_thread_loop_lock(s.laco);
  const int r = pw_stream_connect(s.fluxo, PW_DIRECTION_INPUT, s.no,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  p, 1);
  pw_thread_loop_unlock(s.laco);
  if (r < 0) return rt::fail("não consegui ligar o fluxo da tela do portal (" + std::string(std::strerror(-r)) + ")");
  std::unique_lock lk(s.m);
  if (!s.mudou.wait_for(lk, std::chrono::seconds(12), [&] { return s.fase != Fase::esperando; }))
    return rt::fail("o fluxo da tela do portal não começou em 12 s");
  if (s.fase == Fase::falhou) return rt::fail("o fluxo da tela do portal falhou: " + s.erro);
  diario("Tela do computador: capturando pelo portal a até " + std::to_string(fps) + " quadros/s");
  return rt::ok();
}

void GravadorPipewire::devolver(Bytes pixels) {
  std::lock_guard lk(e_->reserva_m);
  if (pixels.capacity() > e_->reserva.capacity()) e_->reserva = std::move(pixels);
}

// The screens the portal shares, and their streams.
class EstradaDoPortal final : public Estrada {
 public:
  // The first screen is the primary one. Nothing waits for the user's answer to the portal's
  // dialog: the list is asked for on the backend connection's strand too.
  rt::Result<std::vector<DescricaoDoMonitor>> telas() const override {
    const portal::Estado e = portal::estado();
    switch (e.situacao) {
      case portal::Situacao::aberta:
        break;
      case portal::Situacao::abrindo:
        return rt::fail("o portal ainda espera a resposta ao pedido de compartilhar a tela");
      case portal::Situacao::negada:
        return rt::fail("o compartilhamento da tela foi recusado no pedido do portal");
      case portal::Situacao::fechada:
        return rt::fail("o portal encerrou o compartilhamento da tela");
      default:
        return rt::fail("o compartilhamento da tela pelo portal não abriu" +
                        (e.erro.empty() ? "" : ": " + e.erro));
    }
    if (!e.tela) return rt::fail("o portal não compartilhou nenhuma tela");
    std::vector<DescricaoDoMonitor> lista;
    for (const portal::Fluxo& f : e.fluxos) {
      DescricaoDoMonitor t;
      t.id = f.no;
      t.x = f.x;
      t.y = f.y;
      t.largura = f.largura;
      t.altura = f.altura;
      t.principal = lista.empty();
      t.escala = 1.0;
      lista.push_back(std::move(t));
    }
    return lista;
  }

  // The stream has no fallback: either step's failure is the capture's.
  rt::Result<Gravacao> gravar(std::optional<std::uint32_t> monitor,
                              std::chrono::microseconds intervalo) const override {
    auto tela = escolher(monitor);
    if (!tela) return tela.failure();
    const std::string erro = "não consegui abrir a captura da tela: ";
    const auto abrir = [&](rt::Sender<RawFrame> quadros) {
      return GravadorPipewire::abrir(tela->id, intervalo, std::move(quadros));
    };
    return abrir_e_iniciar(abrir, erro, erro);
  }
};

}  // namespace

const Estrada& estrada_do_portal() {
  static const EstradaDoPortal estrada;
  return estrada;
}

}  // namespace tarvonic::capture::imp
