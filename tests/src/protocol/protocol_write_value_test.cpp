// The data channel's answer texts: dynamic values written with sorted keys and widened floats.
#include "src/protocol/datachannel_write.hpp"
#include "src/protocol/protocol_client.hpp"
#include "src/util/json.hpp"
#include "src/util/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvonic {
namespace {

std::string sorted(const json::Value& v) {
  std::string out;
  json::Writer(out).value_sorted(v);
  return out;
}

TEST(ValueWriter, SortsKeysByBytesAtEveryLevel) {
  json::Value inner = json::Value::object();
  inner.push_back("z", 1);
  inner.push_back("a", json::Value::array());
  json::Value v = json::Value::object();
  v.push_back("é", true);  // 0xC3 sorts after every ASCII byte
  v.push_back("b", std::move(inner));
  v.push_back("_", nullptr);
  v.push_back("B", "x");
  v.push_back("a", -5);
  EXPECT_EQ(sorted(v), R"({"B":"x","_":null,"a":-5,"b":{"a":[],"z":1},"é":true})");
}

TEST(ValueWriter, KeepsTheLastOfARepeatedKey) {
  json::Value v = json::Value::object();
  v.push_back("k", 1);
  v.push_back("j", 2);
  v.push_back("k", 3);
  EXPECT_EQ(sorted(v), R"({"j":2,"k":3})");
}

TEST(ValueWriter, NumbersAndStrings) {
  json::Value v = json::Value::array();
  v.push_back(std::numeric_limits<std::uint64_t>::max());
  v.push_back(std::numeric_limits<std::int64_t>::min());
  v.push_back(12.0);
  v.push_back(0.1f);  // widened to 64 bits
  v.push_back(std::numeric_limits<double>::quiet_NaN());  // a value holds no NaN: null
  v.push_back("a\"\n\x01\xff");
  EXPECT_EQ(sorted(v), "[18446744073709551615,-9223372036854775808,12.0,0.10000000149011612,null,\"a\\\"\\n\\u0001\uFFFD\"]");
}

TEST(DataChannelAnswer, RunningApplicationsInSortedKeyOrder) {
  std::vector<protocol::AppInfo> apps = {{"101", "Notas", "iVBO"}, {"412", "Terminal", std::nullopt}};
  EXPECT_EQ(datachannel::resposta(7, protocol::to_value(apps)),
            R"({"id":7,"resposta":[{"icon":"iVBO","id":"101","name":"Notas"},{"id":"412","name":"Terminal"}]})");
  EXPECT_EQ(datachannel::resposta(7, protocol::to_value(std::vector<protocol::AppInfo>{})), R"({"id":7,"resposta":[]})");
  EXPECT_EQ(datachannel::resposta(0, protocol::to_value(apps[1])), R"({"id":0,"resposta":{"id":"412","name":"Terminal"}})");
}

TEST(DataChannelAnswer, FrontmostApplicationOrNull) {
  EXPECT_EQ(datachannel::resposta(7, protocol::to_value(std::optional<protocol::ForegroundApp>{})),
            R"({"id":7,"resposta":null})");
  protocol::ForegroundApp app{"Safari", "safari", "QUJD", false};
  EXPECT_EQ(datachannel::resposta(18446744073709551615u, protocol::to_value(std::optional(app))),
            R"({"id":18446744073709551615,"resposta":{"exe":"safari","icon":"QUJD","name":"Safari"}})");
  app.hidden = true;
  app.icon.reset();
  EXPECT_EQ(datachannel::resposta(1, protocol::to_value(std::optional(app))),
            R"({"id":1,"resposta":{"exe":"safari","hidden":true,"name":"Safari"}})");
}

TEST(DataChannelAnswer, MetricsWithWidenedFloatsAndSameOmissions) {
  protocol::SystemSnapshot s;
  s.cpu_percent = 12.3f;
  s.memory_used = 1;
  s.memory_total = 2;
  s.disk_used = 3;
  s.disk_total = 4;
  s.disk_name = "/";
  s.uptime_seconds = 5;
  s.temperature_celsius = 45.0f;
  s.network_rx_bps = 6;
  s.network_tx_bps = 7;
  s.on_battery = false;
  EXPECT_EQ(datachannel::resposta(3, protocol::to_value(s)),
            R"({"id":3,"resposta":{"cpu_percent":12.300000190734863,"disk_name":"/","disk_total":4,"disk_used":3,)"
            R"("memory_total":2,"memory_used":1,"network_rx_bps":6,"network_tx_bps":7,"on_battery":false,)"
            R"("temperature_celsius":45.0,"uptime_seconds":5}})");
  s.cpu_percent = std::numeric_limits<float>::infinity();
  s.gpu_percent = 0.1f;
  s.gpu_name = "GPU";
  s.battery_percent = 50;
  s.on_battery.reset();
  s.temperature_celsius.reset();
  EXPECT_EQ(datachannel::resposta(3, protocol::to_value(s)),
            R"({"id":3,"resposta":{"battery_percent":50,"cpu_percent":null,"disk_name":"/","disk_total":4,"disk_used":3,)"
            R"("gpu_name":"GPU","gpu_percent":0.10000000149011612,"memory_total":2,"memory_used":1,)"
            R"("network_rx_bps":6,"network_tx_bps":7,"uptime_seconds":5}})");
}

}  // namespace
}  // namespace tarvonic
