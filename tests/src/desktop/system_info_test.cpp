#include "src/desktop/system_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"

namespace tarvonic::system_info {
namespace {

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A /proc and /sys tree in a temporary folder, with the file-system sizes it cannot hold.
class Arvore {
 public:
  void escrever(const std::string& relativo, const std::string& texto) const {
    const fs::path p = pasta_ / relativo;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << texto;
  }
  void espaco(const std::string& ponto, std::uint64_t total, std::uint64_t livre) {
    (*espacos_)[ponto] = Espaco{total, livre};
  }
  Monitor monitor() const {
    auto espaco = [e = espacos_](const fs::path& ponto) -> std::optional<Espaco> {
      const auto i = e->find(ponto.string());
      if (i == e->end()) return std::nullopt;
      return i->second;
    };
    return Monitor::com_raiz(pasta_.caminho(), espaco);
  }
  const fs::path& raiz() const { return pasta_.caminho(); }

 private:
  teste::PastaTemporaria pasta_;
  std::shared_ptr<std::map<std::string, Espaco>> espacos_ = std::make_shared<std::map<std::string, Espaco>>();
};

const char* const kCabecalhoDaRede =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

std::string linha_de_rede(const std::string& nome, std::uint64_t rx, std::uint64_t tx) {
  return "  " + nome + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) +
         " 20 0 0 0 0 0 0\n";
}

TEST(MonitorDoSistema, CpuMemoriaETempoLigadoEntreAmostras) {
  Arvore a;
  a.escrever("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\nintr 1 2 3\n");
  a.escrever("proc/meminfo",
             "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n");
  a.escrever("proc/uptime", "12345.67 999.00\n");
  Monitor m = a.monitor();

  // Δ: user 100, system 50, idle 50, iowait 50; guest time is inside user and must not count twice.
  a.escrever("proc/stat", "cpu  200 0 150 850 50 0 0 0 50 50\n");
  auto s = m.snapshot();
  EXPECT_FLOAT_EQ(s.cpu_percent, 60.0f);
  EXPECT_EQ(s.memory_total, 1024000u);
  EXPECT_EQ(s.memory_used, 768000u);
  EXPECT_EQ(s.uptime_seconds, 12345u);

  // Δ total 300, Δ idle 200: a third, to one decimal.
  a.escrever("proc/stat", "cpu  300 0 150 1050 50 0 0 0 50 50\n");
  EXPECT_FLOAT_EQ(m.snapshot().cpu_percent, 33.3f);
  // No time passed on the counters: no load, not a division by zero.
  EXPECT_FLOAT_EQ(m.snapshot().cpu_percent, 0.0f);
}

TEST(MonitorDoSistema, SemArquivosLegiveisTudoZeradoOuAusente) {
  Arvore a;
  // A folder where a file is expected cannot be read: zeros, not a crash.
  fs::create_directories(a.raiz() / "proc/meminfo");
  a.escrever("proc/stat", "cpu 1 2 x\n");
  Monitor m = a.monitor();
  const auto s = m.snapshot();
  EXPECT_EQ(s.cpu_percent, 0.0f);
  EXPECT_EQ(s.memory_total, 0u);
  EXPECT_EQ(s.memory_used, 0u);
  EXPECT_EQ(s.uptime_seconds, 0u);
  EXPECT_EQ(s.disk_name, "");
  EXPECT_EQ(s.disk_total, 0u);
  EXPECT_EQ(s.network_rx_bps, 0u);
  EXPECT_FALSE(s.temperature_celsius.has_value());
  EXPECT_FALSE(s.gpu_percent.has_value());
  EXPECT_FALSE(s.gpu_name.has_value());
  // No power supply: the source is unknown and there is no charge.
  EXPECT_FALSE(s.on_battery.has_value());
  EXPECT_FALSE(s.battery_percent.has_value());
}

TEST(MonitorDoSistema, FonteDeEnergiaECargaPelasFontesDoSistema) {
  Arvore a;
  a.escrever("sys/class/power_supply/AC/type", "Mains\n");
  a.escrever("sys/class/power_supply/AC/online", "0\n");
  a.escrever("sys/class/power_supply/BAT0/type", "Battery\n");
  a.escrever("sys/class/power_supply/BAT0/capacity", "85\n");
  a.escrever("sys/class/power_supply/BAT0/status", "Discharging\n");
  Monitor m = a.monitor();
  auto s = m.snapshot();
  ASSERT_TRUE(s.on_battery.has_value());
  EXPECT_TRUE(*s.on_battery);
  ASSERT_TRUE(s.battery_percent.has_value());
  EXPECT_EQ(*s.battery_percent, 85);

  a.escrever("sys/class/power_supply/AC/online", "1\n");
  a.escrever("sys/class/power_supply/BAT0/capacity", "86\n");
  s = m.snapshot();
  ASSERT_TRUE(s.on_battery.has_value());
  EXPECT_FALSE(*s.on_battery);
  EXPECT_EQ(s.battery_percent.value_or(0), 86);
}

TEST(MonitorDoSistema, EscolhaDoDisco) {
  struct Tamanho {
    const char* ponto;
    std::uint64_t total;
    std::uint64_t livre;
  };
  const struct {
    const char* nome;
    const char* montagens;
    std::vector<Tamanho> tamanhos;
    const char* disco;
    std::uint64_t total;
    std::uint64_t usado;
  } casos[] = {
      {"a raiz antes de tudo",
       "/dev/sdb1 /grande ext4 rw 0 0\n/dev/sda1 / ext4 rw 0 0\n",
       {{"/grande", 5000, 0}, {"/", 1000, 400}},
       "/", 1000, 600},
      {"overlay na raiz", "overlay / overlay rw,lowerdir=/a 0 0\n", {{"/", 800, 300}}, "/", 800, 500},
      {"sem raiz, o maior que nao e removivel",
       "/dev/sda1 /a ext4 rw 0 0\n/dev/sda2 /b xfs rw 0 0\n/dev/sdc1 /pendrive vfat rw 0 0\n",
       {{"/a", 300, 0}, {"/b", 500, 100}, {"/pendrive", 900, 0}},
       "/b", 500, 400},
      {"empate fica com o ultimo",
       "/dev/sda1 /a ext4 rw 0 0\n/dev/sda2 /b ext4 rw 0 0\n",
       {{"/a", 500, 0}, {"/b", 500, 200}},
       "/b", 500, 300},
      {"so removiveis", "/dev/sdc1 /pendrive vfat rw 0 0\n", {{"/pendrive", 900, 0}}, "", 0, 0},
      {"nada montado", "", {}, "", 0, 0},
      {"barras invertidas no fim saem",
       "/dev/sda1 /mnt/x\\134\\134 ext4 rw 0 0\n",
       {{"/mnt/x\\\\", 700, 100}},
       "/mnt/x", 700, 600},
      {"espaco no nome",
       "/dev/sda1 /mnt/meu\\040disco ext4 rw 0 0\n",
       {{"/mnt/meu disco", 10, 3}},
       "/mnt/meu disco", 10, 7},
      {"sistemas sem disco nao contam",
       "proc / proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
       "/dev/sda1 /home ext4 rw 0 0\n",
       {{"/", 99999, 0}, {"/tmp", 99999, 0}, {"/sys/fs/cgroup", 99999, 0}, {"/home", 100, 10}},
       "/home", 100, 90},
      {"livre acima do total", "/dev/sda1 / ext4 rw 0 0\n", {{"/", 100, 150}}, "/", 100, 0},
  };
  for (const auto& c : casos) {
    Arvore a;
    a.escrever("sys/block/sda/removable", "0\n");
    fs::create_directories(a.raiz() / "sys/block/sda/sda1");
    fs::create_directories(a.raiz() / "sys/block/sda/sda2");
    a.escrever("sys/block/sdb/removable", "0\n");
    fs::create_directories(a.raiz() / "sys/block/sdb/sdb1");
    a.escrever("sys/block/sdc/removable", "1\n");
    fs::create_directories(a.raiz() / "sys/block/sdc/sdc1");
    a.escrever("proc/self/mounts", c.montagens);
    for (const auto& t : c.tamanhos) a.espaco(t.ponto, t.total, t.livre);
    Monitor m = a.monitor();
    const auto s = m.snapshot();
    EXPECT_EQ(s.disk_name, c.disco) << c.nome;
    EXPECT_EQ(s.disk_total, c.total) << c.nome;
    EXPECT_EQ(s.disk_used, c.usado) << c.nome;
  }
}

TEST(MonitorDoSistema, TemperaturaDoSensorMaisQuente) {
  const struct {
    const char* nome;
    std::vector<std::string> milesimos;  // thermal zones first, then hwmon inputs
    std::optional<float> esperada;
  } casos[] = {
      {"150 nao conta", {"150000"}, std::nullopt},
      {"1 nao conta", {"1000"}, std::nullopt},
      {"pouco acima de 1", {"1001"}, 1.0f},
      {"149,96 arredonda para 150", {"149960"}, 150.0f},
      {"o mais alto, arredondado", {"36440", "41060"}, 41.1f},
      {"o mais alto entre os que contam", {"41060", "150000", "36440"}, 41.1f},
      {"abaixo de zero e ilegivel", {"-5000", "abc", ""}, std::nullopt},
      {"nenhum sensor", {}, std::nullopt},
  };
  for (const auto& c : casos) {
    Arvore a;
    for (std::size_t i = 0; i < c.milesimos.size(); ++i) {
      if (i % 2 == 0) {
        a.escrever("sys/class/thermal/thermal_zone" + std::to_string(i) + "/temp", c.milesimos[i] + "\n");
      } else {
        a.escrever("sys/class/hwmon/hwmon" + std::to_string(i) + "/temp1_input", c.milesimos[i] + "\n");
      }
    }
    // Files that are not temperature inputs are left alone.
    a.escrever("sys/class/hwmon/hwmon9/temp1_max", "120000\n");
    a.escrever("sys/class/thermal/cooling_device0/temp", "99000\n");
    Monitor m = a.monitor();
    const auto t = m.snapshot().temperature_celsius;
    ASSERT_EQ(t.has_value(), c.esperada.has_value()) << c.nome << " " << t.value_or(-1);
    if (t) {
      EXPECT_FLOAT_EQ(*t, *c.esperada) << c.nome;
    }
  }
}

TEST(MonitorDoSistema, TaxaDaRedeNoTempoMedidoENuncaNegativa) {
  Arvore a;
  a.escrever("proc/net/dev", std::string(kCabecalhoDaRede) + linha_de_rede("lo", 5000, 5000) +
                                 linha_de_rede("eth0", 1000000000, 2000));
  const auto t0 = Relogio::now();
  Monitor m = a.monitor();
  const auto t1 = Relogio::now();

  // lo: +1000 / +500; eth0 reset its received counter (adds 0, not a huge number) and sent
  // +1500; wlan0 appeared (its whole count is not traffic of this interval).
  a.escrever("proc/net/dev", std::string(kCabecalhoDaRede) + linha_de_rede("lo", 6000, 5500) +
                                 linha_de_rede("eth0", 100, 3500) + linha_de_rede("wlan0", 777777, 888888));
  const auto t2 = Relogio::now();
  const auto s = m.snapshot();
  const auto t3 = Relogio::now();
  const auto limites = [](std::uint64_t bytes, Relogio::duration maior, Relogio::duration menor) {
    return std::pair{static_cast<double>(bytes) / std::chrono::duration<double>(maior).count() - 1,
                     static_cast<double>(bytes) / std::chrono::duration<double>(menor).count() + 1};
  };
  const auto [rx_min, rx_max] = limites(1000, t3 - t0, t2 - t1);
  const auto [tx_min, tx_max] = limites(2000, t3 - t0, t2 - t1);
  EXPECT_GE(static_cast<double>(s.network_rx_bps), rx_min);
  EXPECT_LE(static_cast<double>(s.network_rx_bps), rx_max);
  EXPECT_GE(static_cast<double>(s.network_tx_bps), tx_min);
  EXPECT_LE(static_cast<double>(s.network_tx_bps), tx_max);

  // lo is gone (its last counters stay, adding nothing); eth0 counts again from its new value.
  a.escrever("proc/net/dev", std::string(kCabecalhoDaRede) + linha_de_rede("eth0", 100 + 4000, 3500) +
                                 linha_de_rede("wlan0", 777777, 888888));
  const auto t4 = Relogio::now();
  const auto s2 = m.snapshot();
  const auto t5 = Relogio::now();
  const auto [rx2_min, rx2_max] = limites(4000, t5 - t2, t4 - t3);
  EXPECT_GE(static_cast<double>(s2.network_rx_bps), rx2_min);
  EXPECT_LE(static_cast<double>(s2.network_rx_bps), rx2_max);
  EXPECT_EQ(s2.network_tx_bps, 0u);
}

TEST(MonitorDoSistema, CargaDaCpuMedidaEmPeloMenos200ms) {
  Arvore a;
  a.escrever("proc/stat", "cpu 1 0 1 10 0 0 0 0 0 0\n");
  // Right after creation the first snapshot waits for the rest of the 200 ms.
  const auto antes = Relogio::now();
  Monitor m = a.monitor();
  m.snapshot();
  EXPECT_GE(Relogio::now() - antes, 200ms);

  // Long after the previous sample, a snapshot and another 50 ms later: the second one's sample
  // comes at least 200 ms after the first one's.
  std::this_thread::sleep_for(250ms);
  const auto inicio = Relogio::now();
  m.snapshot();
  std::this_thread::sleep_for(50ms);
  m.snapshot();
  EXPECT_GE(Relogio::now() - inicio, 200ms);
}

TEST(MonitorDoSistema, UmaAmostraDestaMaquina) {
  Monitor m = Monitor::novo();
  const auto s = m.snapshot();
  EXPECT_GT(s.memory_total, 0u);
  EXPECT_LE(s.memory_used, s.memory_total);
  EXPECT_GT(s.disk_total, 0u);
  EXPECT_LE(s.disk_used, s.disk_total);
  EXPECT_FALSE(s.disk_name.empty());
  EXPECT_GT(s.uptime_seconds, 0u);
  EXPECT_GE(s.cpu_percent, 0.0f);
  EXPECT_LE(s.cpu_percent, 100.0f);
  if (s.temperature_celsius) {
    EXPECT_GT(*s.temperature_celsius, 1.0f);
    EXPECT_LE(*s.temperature_celsius, 150.0f);
  }
  // Moving the monitor keeps its samples.
  Monitor outro = std::move(m);
  EXPECT_GT(outro.snapshot().memory_total, 0u);
}

}  // namespace
}  // namespace tarvonic::system_info
