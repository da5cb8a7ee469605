// System metrics from /proc and /sys, read under a root folder so that tests can build the tree.
//
// Rates and CPU load are differences between two samples, so the monitor keeps the previous
// counters. Disks, interfaces and sensors that disappear stay in their lists with their last
// values; an interface that appears, or whose counters went back (a reset), adds nothing to the
// rate of the snapshot that first sees it.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rt/thread.hpp"
#include "src/desktop/system_info.hpp"
#include "src/system/awake.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"
#include "src/util/utf8.hpp"

namespace tarvonic::system_info {
namespace {

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

// The files read here are small; a file that goes on past this is not what it claims to be.
constexpr std::size_t kLimite = 1 << 20;
constexpr auto kPassoDaCpu = std::chrono::milliseconds(200);

std::optional<std::string> ler(const fs::path& caminho, std::size_t limite = kLimite) {
  return ler_ate(caminho, limite);
}

std::vector<std::string_view> campos(std::string_view linha) {
  std::vector<std::string_view> r;
  std::size_t i = 0;
  while (i < linha.size()) {
    while (i < linha.size() && (linha[i] == ' ' || linha[i] == '\t')) ++i;
    const std::size_t ini = i;
    while (i < linha.size() && linha[i] != ' ' && linha[i] != '\t') ++i;
    if (i > ini) r.push_back(linha.substr(ini, i - ini));
  }
  return r;
}

std::optional<std::uint64_t> numero(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint64_t soma_saturada(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// ---------------------------------------------------------------------------------------------
// CPU and memory.

struct TemposDaCpu {
  std::uint64_t ocioso = 0;
  std::uint64_t total = 0;
};

std::optional<TemposDaCpu> ler_cpu(const fs::path& raiz) {
  const auto texto = ler(raiz / "proc/stat");
  if (!texto) return std::nullopt;
  const std::string_view primeira = std::string_view(*texto).substr(0, texto->find('\n'));
  const auto f = campos(primeira);
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already counted in user.
  TemposDaCpu t;
  for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
    const auto v = numero(f[i]);
    if (!v) return std::nullopt;
    t.total = soma_saturada(t.total, *v);
    if (i == 4 || i == 5) t.ocioso = soma_saturada(t.ocioso, *v);
  }
  return t;
}

struct Memoria {
  std::uint64_t total = 0;
  std::uint64_t usada = 0;
};

Memoria ler_memoria(const fs::path& raiz) {
  const auto texto = ler(raiz / "proc/meminfo");
  if (!texto) return {};
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> disponivel;
  std::optional<std::uint64_t> livre;
  for (const std::string_view l : dividir(*texto, '\n')) {
    const auto f = campos(l);
    if (f.size() < 2) continue;
    const auto kib = numero(f[1]);
    if (!kib) continue;
    const std::uint64_t bytes = *kib > std::numeric_limits<std::uint64_t>::max() / 1024
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : *kib * 1024;
    if (f[0] == "MemTotal:") total = bytes;
    if (f[0] == "MemAvailable:") disponivel = bytes;
    if (f[0] == "MemFree:") livre = bytes;
  }
  Memoria m;
  m.total = total.value_or(0);
  // Kernels before 3.14 have no MemAvailable; free memory is the closest they tell.
  const std::uint64_t sobra = disponivel ? *disponivel : livre.value_or(0);
  m.usada = m.total > sobra ? m.total - sobra : 0;
  return m;
}

std::uint64_t ler_uptime(const fs::path& raiz) {
  const auto texto = ler(raiz / "proc/uptime", 4096);
  if (!texto) return 0;
  const auto f = campos(std::string_view(*texto).substr(0, texto->find('\n')));
  if (f.empty()) return 0;
  const auto inteiro = f[0].substr(0, f[0].find('.'));
  return numero(inteiro).value_or(0);
}

// ---------------------------------------------------------------------------------------------
// Disks.

struct Disco {
  std::string ponto;  // mount point, escapes of the mount table undone
  std::uint64_t total = 0;
  std::uint64_t livre = 0;
  bool removivel = false;
};

// The mount table writes space, tab, line feed and backslash as a backslash and three octal digits.
std::string sem_escapes(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      r.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

// File systems that hold no disk: kernel views, memory, and network shares (asking a share that
// stopped answering for its size would hang the caller).
bool sistema_de_disco(std::string_view tipo) {
  static constexpr std::string_view kFora[] = {
      "proc",       "sysfs",      "tmpfs",     "devtmpfs",    "devpts",          "ramfs",
      "securityfs", "pstore",     "debugfs",   "tracefs",     "configfs",        "fusectl",
      "mqueue",     "hugetlbfs",  "bpf",       "binfmt_misc", "autofs",          "efivarfs",
      "nsfs",       "rpc_pipefs", "selinuxfs", "cgroup",      "cgroup2",         "nfs",
      "nfs4",       "cifs",       "smb3",      "smbfs",       "fuse.gvfsd-fuse", "fuse.portal",
      "fuse.sshfs", "none",
  };
  if (tipo.rfind("cgroup", 0) == 0) return false;
  return std::find(std::begin(kFora), std::end(kFora), tipo) == std::end(kFora);
}

bool removivel(const fs::path& raiz, std::string_view fonte) {
  if (fonte.rfind("/dev/", 0) != 0) return false;
  std::error_code ec;
  // /dev/disk/by-uuid/… and /dev/mapper/… are links to the device's own node.
  fs::path dispositivo = fs::canonical(raiz / fonte.substr(1), ec);
  std::string nome = ec ? fs::path(fonte).filename().string() : dispositivo.filename().string();
  if (nome.empty() || nome == "." || nome == "..") return false;
  const fs::path blocos = raiz / "sys/block";
  auto marcado = [](const fs::path& arquivo) {
    const auto v = ler(arquivo, 64);
    return v && aparar(*v) == "1";
  };
  if (fs::exists(blocos / nome, ec)) return marcado(blocos / nome / "removable");
  // A partition is a folder inside its disk's folder.
  for (fs::directory_iterator it(blocos, ec), fim; !ec && it != fim; it.increment(ec)) {
    std::error_code ec2;
    if (fs::exists(it->path() / nome, ec2)) return marcado(it->path() / "removable");
  }
  return false;
}

std::optional<Espaco> espaco_de(const fs::path& caminho) {
  struct statvfs s {};
  if (::statvfs(caminho.c_str(), &s) != 0) return std::nullopt;
  const auto vezes = [](std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
               ? std::numeric_limits<std::uint64_t>::max()
               : a * b;
  };
  return Espaco{vezes(s.f_blocks, s.f_frsize), vezes(s.f_bavail, s.f_frsize)};
}

// ---------------------------------------------------------------------------------------------
// Network.

struct Interface {
  std::string nome;
  std::uint64_t rx = 0;  // counters at the last refresh
  std::uint64_t tx = 0;
  std::uint64_t drx = 0;  // since the refresh before that
  std::uint64_t dtx = 0;
};

// ---------------------------------------------------------------------------------------------
// Temperature sensors.

struct Sensor {
  fs::path arquivo;
  std::optional<float> celsius;
};

std::optional<float> ler_temperatura(const fs::path& arquivo) {
  const auto v = ler(arquivo, 64);
  if (!v) return std::nullopt;
  const std::string_view t = aparar(*v);
  long long mili = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mili);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return static_cast<float>(static_cast<double>(mili) / 1000.0);
}

std::vector<fs::path> arquivos_de_temperatura(const fs::path& raiz) {
  std::vector<fs::path> r;
  std::error_code ec;
  for (fs::directory_iterator it(raiz / "sys/class/thermal", ec), fim; !ec && it != fim; it.increment(ec)) {
    if (it->path().filename().string().rfind("thermal_zone", 0) == 0) r.push_back(it->path() / "temp");
  }
  ec.clear();
  for (fs::directory_iterator it(raiz / "sys/class/hwmon", ec), fim; !ec && it != fim; it.increment(ec)) {
    if (it->path().filename().string().rfind("hwmon", 0) != 0) continue;
    std::error_code ec2;
    for (fs::directory_iterator s(it->path(), ec2), f2; !ec2 && s != f2; s.increment(ec2)) {
      const std::string n = s->path().filename().string();
      if (n.size() > 10 && n.rfind("temp", 0) == 0 && n.substr(n.size() - 6) == "_input")
        r.push_back(s->path());
    }
  }
  std::sort(r.begin(), r.end());
  return r;
}

float uma_casa(float v) { return std::round(v * 10.0f) / 10.0f; }

// ---------------------------------------------------------------------------------------------
// The probe: extra measurements from a thread of its own, read without waiting. Here it measures
// nothing, but it keeps its pace: at most one run at a time and one per 5 s while it is read.

struct Extras {
  std::optional<float> gpu_uso;
  std::optional<std::string> gpu_nome;
  std::optional<float> temperatura;
};

class Sonda {
 public:
  Extras ler() {
    Extras copia;
    std::optional<Relogio::time_point> quando;
    {
      std::lock_guard l(dados_->m);
      copia = dados_->extras;
      quando = dados_->quando;
    }
    if (quando && std::chrono::duration_cast<std::chrono::seconds>(Relogio::now() - *quando).count() < 5) {
      return copia;
    }
    if (!ocupado_->exchange(true)) {
      try {
        rt::start_thread("tarvonic-sonda", [dados = dados_, ocupado = ocupado_] {
          disparar(*dados, *ocupado);
        }).detach();
      } catch (const std::system_error&) {
        ocupado_->store(false);
      }
    }
    return copia;
  }

 private:
  struct Dados {
    std::mutex m;
    Extras extras;
    std::optional<Relogio::time_point> quando;
  };

  static void disparar(Dados& dados, std::atomic<bool>& ocupado) {
    {
      std::lock_guard l(dados.m);
      dados.extras = Extras{};
      dados.quando = Relogio::now();
    }
    ocupado.store(false);
  }

  std::shared_ptr<Dados> dados_ = std::make_shared<Dados>();
  std::shared_ptr<std::atomic<bool>> ocupado_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

struct Monitor::Estado {
  fs::path raiz;
  FonteDeEspaco espaco;

  std::optional<TemposDaCpu> cpu_anterior;
  float uso_da_cpu = 0;
  Memoria memoria;
  std::vector<Disco> discos;
  std::vector<Interface> redes;
  std::vector<Sensor> sensores;
  Relogio::time_point ultima_cpu;
  Relogio::time_point ultima_rede;
  Sonda sonda;

  void atualizar_cpu() {
    const auto agora = ler_cpu(raiz);
    uso_da_cpu = 0;
    if (agora && cpu_anterior && agora->total > cpu_anterior->total &&
        agora->ocioso >= cpu_anterior->ocioso) {
      const double total = static_cast<double>(agora->total - cpu_anterior->total);
      const double ocioso = static_cast<double>(agora->ocioso - cpu_anterior->ocioso);
      uso_da_cpu = static_cast<float>(std::clamp(100.0 * (1.0 - ocioso / total), 0.0, 100.0));
    }
    if (agora) cpu_anterior = agora;
    memoria = ler_memoria(raiz);
  }

  void atualizar_discos() {
    const auto tabela = ler(raiz / "proc/self/mounts");
    if (!tabela) return;
    for (const std::string_view l : dividir(*tabela, '\n')) {
      const auto f = campos(l);
      if (f.size() < 3 || !sistema_de_disco(f[2])) continue;
      std::string ponto = sem_escapes(f[1]);
      // A later mount on the same point hides the earlier one: one entry per mount point.
      auto d = std::find_if(discos.begin(), discos.end(), [&](const Disco& x) { return x.ponto == ponto; });
      if (d == discos.end()) {
        discos.push_back(Disco{ponto});
        d = discos.end() - 1;
      }
      if (const auto e = espaco(ponto)) {
        d->total = e->total;
        d->livre = e->livre;
      }
      d->removivel = removivel(raiz, f[0]);
    }
  }

  void atualizar_redes() {
    const auto texto = ler(raiz / "proc/net/dev");
    if (!texto) {
      for (auto& i : redes) i.drx = i.dtx = 0;
      return;
    }
    std::vector<bool> vista(redes.size(), false);
    for (const std::string_view l : dividir(*texto, '\n')) {
      const auto dois_pontos = l.find(':');
      if (dois_pontos == std::string_view::npos) continue;
      const std::string nome(aparar(l.substr(0, dois_pontos)));
      const auto f = campos(l.substr(dois_pontos + 1));
      if (nome.empty() || f.size() < 9) continue;
      const auto rx = numero(f[0]);
      const auto tx = numero(f[8]);
      if (!rx || !tx) continue;
      const auto i =
          std::find_if(redes.begin(), redes.end(), [&](const Interface& x) { return x.nome == nome; });
      if (i == redes.end()) {
        redes.push_back(Interface{nome, *rx, *tx, 0, 0});
        vista.push_back(true);
        continue;
      }
      vista[static_cast<std::size_t>(i - redes.begin())] = true;
      i->drx = *rx >= i->rx ? *rx - i->rx : 0;
      i->dtx = *tx >= i->tx ? *tx - i->tx : 0;
      i->rx = *rx;
      i->tx = *tx;
    }
    for (std::size_t k = 0; k < redes.size(); ++k) {
      if (!vista[k]) redes[k].drx = redes[k].dtx = 0;
    }
  }

  void atualizar_sensores() {
    for (const auto& arquivo : arquivos_de_temperatura(raiz)) {
      const auto s = std::find_if(sensores.begin(), sensores.end(),
                                  [&](const Sensor& x) { return x.arquivo == arquivo; });
      if (s == sensores.end()) {
        sensores.push_back(Sensor{arquivo, ler_temperatura(arquivo)});
      } else {
        s->celsius = ler_temperatura(arquivo);
      }
    }
  }

  std::string relatorio_de_energia() const { return awake::imp::pmset_de(raiz); }
};

Monitor::Monitor(std::unique_ptr<Estado> e) : e_(std::move(e)) {}
Monitor::Monitor(Monitor&&) noexcept = default;
Monitor& Monitor::operator=(Monitor&&) noexcept = default;
Monitor::~Monitor() = default;

Monitor Monitor::novo() { return com_raiz("/"); }

Monitor Monitor::com_raiz(fs::path raiz) {
  FonteDeEspaco espaco = [raiz](const fs::path& ponto) { return espaco_de(raiz / ponto.relative_path()); };
  return com_raiz(std::move(raiz), std::move(espaco));
}

Monitor Monitor::com_raiz(fs::path raiz, FonteDeEspaco espaco) {
  auto e = std::make_unique<Estado>();
  e->raiz = std::move(raiz);
  e->espaco = std::move(espaco);
  e->atualizar_cpu();
  e->atualizar_discos();
  e->ultima_cpu = Relogio::now();
  e->atualizar_redes();
  e->ultima_rede = Relogio::now();
  e->atualizar_sensores();
  return Monitor(std::move(e));
}

SystemSnapshot Monitor::snapshot() {
  SystemSnapshot s;
  if (!e_) return s;  // moved from
  Estado& e = *e_;

  // CPU load is a difference of counters: over a short interval it is mostly noise.
  const auto desde = Relogio::now() - e.ultima_cpu;
  if (desde < kPassoDaCpu) std::this_thread::sleep_for(kPassoDaCpu - desde);
  e.atualizar_cpu();
  e.ultima_cpu = Relogio::now();

  e.atualizar_discos();
  const Disco* escolhido = nullptr;
  for (const auto& d : e.discos) {
    if (utf8::make_valid(d.ponto) == "/") {
      escolhido = &d;
      break;
    }
  }
  if (escolhido == nullptr) {
    for (const auto& d : e.discos) {
      if (!d.removivel && (escolhido == nullptr || d.total >= escolhido->total)) escolhido = &d;
    }
  }
  if (escolhido != nullptr) {
    std::string nome = utf8::make_valid(escolhido->ponto);
    while (!nome.empty() && nome.back() == '\\') nome.pop_back();
    s.disk_name = std::move(nome);
    s.disk_total = escolhido->total;
    s.disk_used = escolhido->total > escolhido->livre ? escolhido->total - escolhido->livre : 0;
  }

  const auto agora = Relogio::now();
  const double segundos = std::chrono::duration<double>(agora - e.ultima_rede).count();
  e.atualizar_redes();
  e.ultima_rede = agora;
  if (segundos > 0) {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    for (const auto& i : e.redes) {
      rx = soma_saturada(rx, i.drx);
      tx = soma_saturada(tx, i.dtx);
    }
    const auto taxa = [segundos](std::uint64_t bytes) -> std::uint64_t {
      const double r = std::round(static_cast<double>(bytes) / segundos);
      if (!(r > 0)) return 0;
      if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(r);
    };
    s.network_rx_bps = taxa(rx);
    s.network_tx_bps = taxa(tx);
  }

  e.atualizar_sensores();
  std::optional<float> maior;
  for (const auto& sensor : e.sensores) {
    if (sensor.celsius && *sensor.celsius > 1.0f && *sensor.celsius < 150.0f &&
        (!maior || *sensor.celsius > *maior)) {
      maior = sensor.celsius;
    }
  }

  const Extras extras = e.sonda.ler();
  s.gpu_percent = extras.gpu_uso;
  s.gpu_name = extras.gpu_nome;
  s.temperature_celsius = maior ? std::optional<float>(uma_casa(*maior)) : extras.temperatura;

  switch (awake::fonte_do_pmset(e.relatorio_de_energia())) {
    case PowerSource::Ac:
      s.on_battery = false;
      break;
    case PowerSource::Battery:
      s.on_battery = true;
      break;
    case PowerSource::Unknown:
      break;
  }

  s.cpu_percent = uma_casa(e.uso_da_cpu);
  s.memory_used = e.memoria.usada;
  s.memory_total = e.memoria.total;
  s.uptime_seconds = ler_uptime(e.raiz);

  s.battery_percent = awake::bateria_do_pmset(e.relatorio_de_energia());
  return s;
}

}  // namespace tarvonic::system_info
