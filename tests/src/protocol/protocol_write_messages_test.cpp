// Golden texts of every agent message kind and of the records they carry.
#include "src/protocol/datachannel_write.hpp"
#include "src/protocol/protocol_client.hpp"
#include "src/util/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvonic {
namespace {

using protocol::ClientMessage;
using M = ClientMessage;

struct Golden {
  const char* what;
  ClientMessage message;
  std::string text;
};

protocol::SystemSnapshot snapshot() {
  protocol::SystemSnapshot s;
  s.cpu_percent = 12.3f;
  s.memory_used = 8589934592;
  s.memory_total = 17179869184;
  s.disk_used = 100;
  s.disk_total = 500;
  s.disk_name = "/";
  s.uptime_seconds = 3600;
  s.network_rx_bps = 1500;
  s.network_tx_bps = 0;
  return s;
}

protocol::FileEntry entry(const char* name, bool dir, std::uint64_t size) {
  return {name, std::string("/home/ana/") + name, dir, size};
}

TEST(ClientMessageWriter, WritesEveryKindInItsWireForm) {
  protocol::SystemSnapshot full = snapshot();
  full.gpu_percent = 0.1f;
  full.gpu_name = "GPU";
  full.temperature_celsius = 45.0f;
  full.battery_percent = 80;
  full.on_battery = true;

  const Golden cases[] = {
      {"hello without fingerprint", M::Hello{"dev-1", "mac-da-ana", "linux", "0.1.0", "", std::nullopt},
       R"({"type":"hello","device_id":"dev-1","hostname":"mac-da-ana","os":"linux","agent_version":"0.1.0","secret":""})"},
      {"hello with fingerprint", M::Hello{"d", "h", "linux", "1", "s3cr3t", std::string(64, 'a')},
       R"({"type":"hello","device_id":"d","hostname":"h","os":"linux","agent_version":"1","secret":"s3cr3t","maquina":")" +
           std::string(64, 'a') + R"("})"},
      {"heartbeat", M::Heartbeat{}, R"({"type":"heartbeat"})"},
      {"unpair", M::Unpair{}, R"({"type":"unpair"})"},
      {"encerrar_controle", M::EncerrarControle{}, R"({"type":"encerrar_controle"})"},
      {"aviso_da_tela", M::AvisoDaTela{"Não consegui abrir \"Notas\""},
       R"({"type":"aviso_da_tela","mensagem":"Não consegui abrir \"Notas\""})"},
      {"app_list empty", M::AppList{"r1", {}}, R"({"type":"app_list","request_id":"r1","apps":[]})"},
      {"app_list", M::AppList{"r1", {{"/Applications/Safari.app", "Safari", "iVBORw0KGgo="}, {"412", "Terminal", {}}}},
       R"({"type":"app_list","request_id":"r1","apps":[{"id":"/Applications/Safari.app","name":"Safari","icon":"iVBORw0KGgo="},{"id":"412","name":"Terminal"}]})"},
      {"monitor_list without selection", M::MonitorList{"r2", {{1, "Built-in", 1440, 900, true}, {7, "DELL", 1920, 1080, false}}, {}},
       R"({"type":"monitor_list","request_id":"r2","monitors":[{"id":1,"name":"Built-in","width":1440,"height":900,"primary":true},{"id":7,"name":"DELL","width":1920,"height":1080,"primary":false}]})"},
      {"monitor_list selected", M::MonitorList{"r2", {}, 4294967295u},
       R"({"type":"monitor_list","request_id":"r2","monitors":[],"selected":4294967295})"},
      {"system_stats minimal", M::SystemStats{"r3", snapshot()},
       R"({"type":"system_stats","request_id":"r3","stats":{"cpu_percent":12.3,"memory_used":8589934592,"memory_total":17179869184,"disk_used":100,"disk_total":500,"disk_name":"/","uptime_seconds":3600,"network_rx_bps":1500,"network_tx_bps":0}})"},
      {"system_stats error", M::SystemStats{"r3", snapshot(), "x"},
       R"({"type":"system_stats","request_id":"r3","stats":{"cpu_percent":12.3,"memory_used":8589934592,"memory_total":17179869184,"disk_used":100,"disk_total":500,"disk_name":"/","uptime_seconds":3600,"network_rx_bps":1500,"network_tx_bps":0},"error":"x"})"},
      {"system_stats full", M::SystemStats{"r3", full},
       R"({"type":"system_stats","request_id":"r3","stats":{"cpu_percent":12.3,"memory_used":8589934592,"memory_total":17179869184,"disk_used":100,"disk_total":500,"disk_name":"/","uptime_seconds":3600,"gpu_percent":0.1,"gpu_name":"GPU","temperature_celsius":45.0,"network_rx_bps":1500,"network_tx_bps":0,"battery_percent":80,"on_battery":true}})"},
      {"foreground_app absent", M::ForegroundApp{"r4", std::nullopt}, R"({"type":"foreground_app","request_id":"r4"})"},
      {"foreground_app", M::ForegroundApp{"r4", protocol::ForegroundApp{"Safari", "safari", "QUJD", false}},
       R"({"type":"foreground_app","request_id":"r4","app":{"name":"Safari","exe":"safari","icon":"QUJD"}})"},
      {"clipboard_image_set ok", M::ClipboardImageSet{"r5", std::nullopt}, R"({"type":"clipboard_image_set","request_id":"r5"})"},
      {"clipboard_image_set error", M::ClipboardImageSet{"r5", "a imagem chegou corrompida"},
       R"({"type":"clipboard_image_set","request_id":"r5","error":"a imagem chegou corrompida"})"},
      {"clipboard empty", M::Clipboard{"r6", "", {}, 0, std::nullopt},
       R"({"type":"clipboard","request_id":"r6","text":"","files":[],"ignored":0})"},
      {"clipboard with image",
       M::Clipboard{"r6", "oi", {entry("a.txt", false, 3)}, 2, protocol::ClipboardImage{{0x89, 'P', 'N', 'G'}, "image/png", 640, 480}},
       R"({"type":"clipboard","request_id":"r6","text":"oi","files":[{"name":"a.txt","path":"/home/ana/a.txt","is_dir":false,"size":3}],"ignored":2,"image":"iVBORw==","image_mime":"image/png","image_width":640,"image_height":480})"},
      {"clipboard_changed", M::ClipboardChanged{"a\tb"}, R"({"type":"clipboard_changed","text":"a\tb"})"},
      {"keep_awake_state", M::KeepAwakeState{"r7", true, false, protocol::PowerSource::Battery},
       R"({"type":"keep_awake_state","request_id":"r7","enabled":true,"holding":false,"source":"battery"})"},
      {"keep_awake_state ac", M::KeepAwakeState{"r7", true, true, protocol::PowerSource::Ac},
       R"({"type":"keep_awake_state","request_id":"r7","enabled":true,"holding":true,"source":"ac"})"},
      {"keep_awake_state unknown", M::KeepAwakeState{"r7", false, false, protocol::PowerSource::Unknown},
       R"({"type":"keep_awake_state","request_id":"r7","enabled":false,"holding":false,"source":"unknown"})"},
      {"presentation_state", M::PresentationState{"r8", true, true, "Keynote", true},
       R"({"type":"presentation_state","request_id":"r8","on":true,"auto":true,"detected":"Keynote","supported":true})"},
      {"presentation_state nothing detected", M::PresentationState{"r8", false, false, std::nullopt, false},
       R"({"type":"presentation_state","request_id":"r8","on":false,"auto":false,"supported":false})"},
      {"launch_many_result", M::LaunchManyResult{"r9", {{"a", true, {}}, {"b", true, "nota"}, {"c", false, "falhou"}}},
       R"({"type":"launch_many_result","request_id":"r9","results":[{"id":"a","ok":true},{"id":"b","ok":true,"error":"nota"},{"id":"c","ok":false,"error":"falhou"}]})"},
      {"automation_result", M::AutomationResult{"r10", {{0, true, {}}, {1, true, "2 programa(s) fechado(s)"}, {2, false, "x"}}},
       R"J({"type":"automation_result","request_id":"r10","results":[{"index":0,"ok":true},{"index":1,"ok":true,"error":"2 programa(s) fechado(s)"},{"index":2,"ok":false,"error":"x"}]})J"},
      {"automation_result empty", M::AutomationResult{"r10", {}}, R"({"type":"automation_result","request_id":"r10","results":[]})"},
      // A reply that could not be made says why, after its usual members.
      {"app_list error", M::AppList{"r1", {}, "sem descritores"},
       R"({"type":"app_list","request_id":"r1","apps":[],"error":"sem descritores"})"},
      {"monitor_list error", M::MonitorList{"r2", {}, 3u, "x"},
       R"({"type":"monitor_list","request_id":"r2","monitors":[],"selected":3,"error":"x"})"},
      {"clipboard error", M::Clipboard{"r6", "", {}, 0, std::nullopt, "x"},
       R"({"type":"clipboard","request_id":"r6","text":"","files":[],"ignored":0,"error":"x"})"},
      {"launch_many_result refused", M::LaunchManyResult{"r9", {}, "cheio"},
       R"({"type":"launch_many_result","request_id":"r9","results":[],"error":"cheio"})"},
      {"automation_result refused", M::AutomationResult{"r10", {}, "cheio"},
       R"({"type":"automation_result","request_id":"r10","results":[],"error":"cheio"})"},
      {"brightness_state level", M::BrightnessState{"r11", std::uint8_t{0}, std::nullopt},
       R"({"type":"brightness_state","request_id":"r11","level":0})"},
      {"brightness_state error", M::BrightnessState{"r11", std::nullopt, "nenhum brilho pedido"},
       R"({"type":"brightness_state","request_id":"r11","error":"nenhum brilho pedido"})"},
      {"file_list error", M::FileList{"r12", std::nullopt, "fora da pasta do usuário"},
       R"({"type":"file_list","request_id":"r12","error":"fora da pasta do usuário"})"},
      {"file_list empty folder", M::FileList{"r12", protocol::Listing{"/home/ana/vazia", "/home/ana", {}, 0, 0, {}}, std::nullopt},
       R"({"type":"file_list","request_id":"r12","listing":{"path":"/home/ana/vazia","parent":"/home/ana","entries":[],"total":0}})"},
      {"file_chunk", M::FileChunk{"t1", 0, {'h', 'i', '!'}}, R"({"type":"file_chunk","transfer_id":"t1","seq":0,"data":"aGkh"})"},
      {"file_chunk empty data at u64 max", M::FileChunk{"t1", std::numeric_limits<std::uint64_t>::max(), {}},
       R"({"type":"file_chunk","transfer_id":"t1","seq":18446744073709551615,"data":""})"},
      {"file_done failed download", M::FileDone{"t1", false, "não é um arquivo", std::nullopt},
       R"({"type":"file_done","transfer_id":"t1","ok":false,"detail":"não é um arquivo"})"},
      {"file_done upload", M::FileDone{"t1", true, "/home/ana/Downloads/Tarvonic/a.pdf", std::nullopt},
       R"({"type":"file_done","transfer_id":"t1","ok":true,"detail":"/home/ana/Downloads/Tarvonic/a.pdf"})"},
      {"file_done download", M::FileDone{"t1", true, std::nullopt, 18446744073709551615u},
       R"({"type":"file_done","transfer_id":"t1","ok":true,"size":18446744073709551615})"},
      {"webrtc_answer", M::WebrtcAnswer{"s1", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"},
       R"({"type":"webrtc_answer","session_id":"s1","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})"},
      {"webrtc_ice", M::WebrtcIce{"s1", "candidate:1 1 udp 2130706431 10.0.0.2 50000 typ host", "", 0u},
       R"({"type":"webrtc_ice","session_id":"s1","candidate":"candidate:1 1 udp 2130706431 10.0.0.2 50000 typ host","sdp_mid":"","sdp_mline_index":0})"},
      {"webrtc_ice end of gathering", M::WebrtcIce{"s1", "", std::nullopt, std::nullopt},
       R"({"type":"webrtc_ice","session_id":"s1","candidate":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::serialize(c.message), c.text) << c.what;
}

TEST(ClientMessageWriter, TypeNamesFollowTheKinds) {
  EXPECT_EQ(protocol::type_name(M::Heartbeat{}), "heartbeat");
  EXPECT_EQ(protocol::type_name(M::LaunchManyResult{}), "launch_many_result");
  EXPECT_EQ(protocol::type_name(M::WebrtcIce{}), "webrtc_ice");
}

TEST(ClientMessageWriter, SerializeIntoAppendsToTheBuffer) {
  std::string out = "x";
  protocol::serialize_into(out, M::Heartbeat{});
  protocol::serialize_into(out, M::Unpair{});
  EXPECT_EQ(out, R"(x{"type":"heartbeat"}{"type":"unpair"})");
}

TEST(ClientMessageWriter, TextsFromTheSystemBecomeValidUtf8) {
  protocol::FileEntry e{"Relat\xf3rio\x01.txt", "/home/ana/Relat\xf3rio\x01.txt", false, 10};
  EXPECT_EQ(protocol::serialize(M::Clipboard{"r", "\xff", {e}, 0, std::nullopt}),
            "{\"type\":\"clipboard\",\"request_id\":\"r\",\"text\":\"\uFFFD\",\"files\":[{\"name\":\"Relat\uFFFDrio\\u0001.txt\","
            "\"path\":\"/home/ana/Relat\uFFFDrio\\u0001.txt\",\"is_dir\":false,\"size\":10}],\"ignored\":0}");
}

TEST(ListingWriter, LeavesOutZeroOffsetAndEmptyShortcuts) {
  protocol::Listing first{"/home/ana", std::nullopt, {entry("Desktop", true, 0)}, 501, 0, {entry("Área de Trabalho", true, 0)}};
  EXPECT_EQ(protocol::serialize(M::FileList{"r", first, std::nullopt}),
            R"({"type":"file_list","request_id":"r","listing":{"path":"/home/ana","entries":[{"name":"Desktop","path":"/home/ana/Desktop","is_dir":true,"size":0}],"total":501,)"
            R"("shortcuts":[{"name":"Área de Trabalho","path":"/home/ana/Área de Trabalho","is_dir":true,"size":0}]}})");
  protocol::Listing second{"/home/ana", std::nullopt, {entry("z.txt", false, 9)}, 501, 500, {}};
  EXPECT_EQ(protocol::serialize(M::FileList{"r", second, std::nullopt}),
            R"({"type":"file_list","request_id":"r","listing":{"path":"/home/ana","entries":[{"name":"z.txt","path":"/home/ana/z.txt","is_dir":false,"size":9}],"total":501,"offset":500}})");
}

TEST(SystemSnapshotWriter, BatteryAndPowerSourceMembers) {
  auto stats = [](protocol::SystemSnapshot s) {
    std::string t = protocol::serialize(M::SystemStats{"r", s});
    return t.substr(t.find("\"network_tx_bps\":0") + 18);
  };
  protocol::SystemSnapshot s = snapshot();
  s.on_battery = false;  // on AC, no battery
  EXPECT_EQ(stats(s), R"(,"on_battery":false}})");
  s.on_battery.reset();  // source unknown
  EXPECT_EQ(stats(s), "}}");
  s.battery_percent = 100;
  s.on_battery = true;
  EXPECT_EQ(stats(s), R"(,"battery_percent":100,"on_battery":true}})");
}

TEST(SystemSnapshotWriter, NonFiniteFloatsAreNullNeverLeftOut) {
  protocol::SystemSnapshot s = snapshot();
  s.cpu_percent = std::numeric_limits<float>::quiet_NaN();
  s.temperature_celsius = std::numeric_limits<float>::infinity();
  s.gpu_percent = -std::numeric_limits<float>::infinity();
  std::string t = protocol::serialize(M::SystemStats{"r", s});
  EXPECT_NE(t.find(R"("cpu_percent":null,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("gpu_percent":null,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("temperature_celsius":null,)"), std::string::npos) << t;
}

TEST(ForegroundAppWriter, HiddenOnlyWhenTrue) {
  std::string out;
  {
    json::Writer w(out);
    protocol::write(w, protocol::ForegroundApp{"Finder", "finder", std::nullopt, false});
  }
  EXPECT_EQ(out, R"({"name":"Finder","exe":"finder"})");
  out.clear();
  {
    json::Writer w(out);
    protocol::write(w, protocol::ForegroundApp{"Finder", "finder", std::nullopt, true});
  }
  EXPECT_EQ(out, R"({"name":"Finder","exe":"finder","hidden":true})");
}

TEST(DataChannelTexts, GreetingAndErrorAnswer) {
  EXPECT_EQ(datachannel::pronto(), R"({"tipo":"pronto"})");
  EXPECT_EQ(datachannel::pronto().size(), 17u);
  EXPECT_EQ(datachannel::erro(7, "missing field `tipo` at line 1 column 8"),
            R"({"erro":"missing field `tipo` at line 1 column 8","id":7})");
  EXPECT_EQ(datachannel::erro(std::nullopt, "unknown variant `Métricas`"),
            R"({"erro":"unknown variant `Métricas`","id":null})");
  EXPECT_EQ(datachannel::erro(std::numeric_limits<std::uint64_t>::max(), "invalid type: string \"a\\\"\", expected u64"),
            R"({"erro":"invalid type: string \"a\\\"\", expected u64","id":18446744073709551615})");
}

}  // namespace
}  // namespace tarvonic
