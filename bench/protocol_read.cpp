// Reading backend messages: our reader (straight into the typed message) against
// nlohmann-json's DOM parse of the same texts, the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/protocol/protocol.hpp"

using namespace tarvonic;

namespace {

std::string welcome() {
  return R"({"type":"welcome","server_version":"3.14.1","ice_servers":[)"
         R"({"urls":["stun:stun.example.net:3478"]},)"
         R"({"urls":["turn:turn.example.net:3478?transport=udp","turn:turn.example.net:3478?transport=tcp"],)"
         R"("username":"1766000000:device-7f3a","credential":"q9xV2mC8s1ZkLw0pT4rYbN6eHdJ3uF5a"},)"
         R"({"urls":["turns:turn.example.net:5349"],"username":"1766000000:device-7f3a","credential":"q9xV2mC8s1ZkLw0pT4rYbN6eHdJ3uF5a"}],)"
         R"("secret":"c0ffee00deadbeef0123456789abcdef0123456789abcdef0123456789abcdef"})";
}

std::string input() { return R"({"type":"input","action":{"kind":"mouse_move","dx":-4,"dy":12}})"; }

std::string run_automation() {
  const char* kinds[] = {
      R"({"kind":"launch","id":"/Applications/Safari.app","zone":{"cols":2,"rows":2,"col":0,"row":0},"wait_ms":800})",
      R"({"kind":"input","action":{"kind":"key_combo","modifiers":["ctrl","shift"],"key":"t"},"wait_ms":200})",
      R"({"kind":"input","action":{"kind":"key_text","text":"relatório semanal"}})",
      R"({"kind":"media","action":"volume_down"})",
      R"({"kind":"brightness","delta":-10,"wait_ms":100})",
      R"({"kind":"close","name":"Mail"})",
  };
  std::string s = R"({"type":"run_automation","request_id":"a1b2c3d4-0000-4000-8000-000000000001","steps":[)";
  for (int i = 0; i < 24; ++i) {
    if (i != 0) s += ",";
    s += kinds[i % 6];
  }
  return s + "]}";
}

std::string write_file_chunk() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(64 * 1024, 'A');
  std::uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = alphabet[(x >> 16) & 63];
  }
  return R"({"type":"write_file_chunk","transfer_id":"up-42","seq":17,"data":")" + data + "\"}";
}

double p95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(s.size())))];
}

template <std::string (*Text)()>
void ours(benchmark::State& state) {
  const std::string text = Text();
  for (auto _ : state) {
    auto m = protocol::parse_server_message(text);
    if (!m.ok()) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <std::string (*Text)()>
void nlohmann_dom(benchmark::State& state) {
  const std::string text = Text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#define BOTH(NAME)                                                                                        \
  BENCHMARK(ours<NAME>)->Name("ours/" #NAME)->ComputeStatistics("p95", p95);                              \
  BENCHMARK(nlohmann_dom<NAME>)->Name("nlohmann/" #NAME)->ComputeStatistics("p95", p95)

BOTH(welcome);
BOTH(input);
BOTH(run_automation);
BOTH(write_file_chunk);

}  // namespace
