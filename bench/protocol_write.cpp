// Writing agent messages: our writer against nlohmann-json (ordered keys, same output) as a baseline.
#include "src/protocol/protocol_client.hpp"
#include "src/util/base64.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

using namespace tarvonic;

namespace {

using protocol::ClientMessage;
using M = ClientMessage;
using OJ = nlohmann::ordered_json;

protocol::SystemSnapshot make_snapshot() {
  protocol::SystemSnapshot s;
  s.cpu_percent = 12.3f;
  s.memory_used = 8589934592;
  s.memory_total = 17179869184;
  s.disk_used = 250000000000;
  s.disk_total = 500000000000;
  s.disk_name = "/";
  s.uptime_seconds = 123456;
  s.temperature_celsius = 48.5f;
  s.network_rx_bps = 123456;
  s.network_tx_bps = 7890;
  s.battery_percent = 87;
  s.on_battery = false;
  return s;
}

protocol::Listing make_listing() {
  protocol::Listing l;
  l.path = "/home/ana/Documentos";
  l.parent = "/home/ana";
  for (int i = 0; i < 500; ++i) {
    std::string name = "relatório de vendas " + std::to_string(i) + (i % 5 ? ".pdf" : "");
    l.entries.push_back({name, l.path + "/" + name, i % 5 == 0, i % 5 ? std::uint64_t(1000 + 37 * i) : 0});
  }
  l.total = 1200;
  return l;
}

std::vector<protocol::AppInfo> make_apps() {
  std::mt19937 rng(1);
  std::vector<protocol::AppInfo> apps;
  for (int i = 0; i < 40; ++i) {
    std::string png(3000 + 50 * i, '\0');
    for (auto& c : png) c = static_cast<char>(rng());
    apps.push_back({"/Applications/App " + std::to_string(i) + ".app", "App " + std::to_string(i), base64::encode(png)});
  }
  return apps;
}

// nlohmann forms of the same records, built per call as a DOM writer must.
OJ to_oj(const protocol::SystemSnapshot& s) {
  OJ j;
  j["cpu_percent"] = s.cpu_percent;
  j["memory_used"] = s.memory_used;
  j["memory_total"] = s.memory_total;
  j["disk_used"] = s.disk_used;
  j["disk_total"] = s.disk_total;
  j["disk_name"] = s.disk_name;
  j["uptime_seconds"] = s.uptime_seconds;
  if (s.gpu_percent) j["gpu_percent"] = *s.gpu_percent;
  if (s.gpu_name) j["gpu_name"] = *s.gpu_name;
  if (s.temperature_celsius) j["temperature_celsius"] = *s.temperature_celsius;
  j["network_rx_bps"] = s.network_rx_bps;
  j["network_tx_bps"] = s.network_tx_bps;
  if (s.battery_percent) j["battery_percent"] = *s.battery_percent;
  if (s.on_battery) j["on_battery"] = *s.on_battery;
  return j;
}

OJ to_oj(const protocol::FileEntry& e) {
  OJ j;
  j["name"] = e.name;
  j["path"] = e.path;
  j["is_dir"] = e.is_dir;
  j["size"] = e.size;
  return j;
}

std::string dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

void BM_SystemStats(benchmark::State& st) {
  M::SystemStats m{"req-123", make_snapshot()};
  ClientMessage msg(m);
  for (auto _ : st) benchmark::DoNotOptimize(protocol::serialize(msg));
}
BENCHMARK(BM_SystemStats);

void BM_SystemStats_nlohmann(benchmark::State& st) {
  auto s = make_snapshot();
  for (auto _ : st) {
    OJ j;
    j["type"] = "system_stats";
    j["request_id"] = "req-123";
    j["stats"] = to_oj(s);
    benchmark::DoNotOptimize(dump(j));
  }
}
BENCHMARK(BM_SystemStats_nlohmann);

void BM_FileList500(benchmark::State& st) {
  ClientMessage msg(M::FileList{"req-1", make_listing(), std::nullopt});
  std::size_t bytes = protocol::serialize(msg).size();
  for (auto _ : st) benchmark::DoNotOptimize(protocol::serialize(msg));
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(BM_FileList500);

void BM_FileList500_nlohmann(benchmark::State& st) {
  auto l = make_listing();
  for (auto _ : st) {
    OJ listing;
    listing["path"] = l.path;
    if (l.parent) listing["parent"] = *l.parent;
    OJ entries = OJ::array();
    for (const auto& e : l.entries) entries.push_back(to_oj(e));
    listing["entries"] = std::move(entries);
    listing["total"] = l.total;
    OJ j;
    j["type"] = "file_list";
    j["request_id"] = "req-1";
    j["listing"] = std::move(listing);
    benchmark::DoNotOptimize(dump(j));
  }
}
BENCHMARK(BM_FileList500_nlohmann);

void BM_AppListIcons(benchmark::State& st) {
  ClientMessage msg(M::AppList{"req-2", make_apps()});
  std::size_t bytes = protocol::serialize(msg).size();
  for (auto _ : st) benchmark::DoNotOptimize(protocol::serialize(msg));
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(BM_AppListIcons);

void BM_AppListIcons_nlohmann(benchmark::State& st) {
  auto apps = make_apps();
  for (auto _ : st) {
    OJ list = OJ::array();
    for (const auto& a : apps) {
      OJ o;
      o["id"] = a.id;
      o["name"] = a.name;
      if (a.icon) o["icon"] = *a.icon;
      list.push_back(std::move(o));
    }
    OJ j;
    j["type"] = "app_list";
    j["request_id"] = "req-2";
    j["apps"] = std::move(list);
    benchmark::DoNotOptimize(dump(j));
  }
}
BENCHMARK(BM_AppListIcons_nlohmann);

void BM_FileChunk64K(benchmark::State& st) {
  std::mt19937 rng(2);
  protocol::Bytes data(65536);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  ClientMessage msg(M::FileChunk{"transfer-1", 42, std::move(data)});
  for (auto _ : st) benchmark::DoNotOptimize(protocol::serialize(msg));
  st.SetBytesProcessed(st.iterations() * 65536);
}
BENCHMARK(BM_FileChunk64K);

void BM_FileChunk64K_nlohmann(benchmark::State& st) {
  std::mt19937 rng(2);
  std::vector<std::uint8_t> data(65536);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (auto _ : st) {
    OJ j;
    j["type"] = "file_chunk";
    j["transfer_id"] = "transfer-1";
    j["seq"] = 42;
    j["data"] = base64::encode(data);
    benchmark::DoNotOptimize(dump(j));
  }
  st.SetBytesProcessed(st.iterations() * 65536);
}
BENCHMARK(BM_FileChunk64K_nlohmann);

}  // namespace
