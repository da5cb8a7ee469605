// Backend texts mapped to the message read (checked field by field) or to the exact refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>

#include "src/protocol/protocol.hpp"

namespace tarvonic {
namespace {

using protocol::ServerMessage;
namespace msg = protocol::msg;
using Check = std::function<void(const ServerMessage&)>;

template <class T>
const T& as(const ServerMessage& m) {
  static const T empty{};
  const T* p = std::get_if<T>(&m.value);
  EXPECT_NE(p, nullptr) << "read as " << m.type();
  return p != nullptr ? *p : empty;
}

std::string all_kinds() {
  const char* names[] = {"welcome", "ack", "error", "pair_code", "unpaired", "controle", "paired", "input",
                         "start_stream", "stop_stream", "power", "list_apps", "list_monitors", "set_monitor",
                         "system_info", "foreground_info", "clipboard_get", "clipboard_set", "clipboard_set_image",
                         "clipboard_sync", "keep_awake", "keep_awake_info", "presentation", "presentation_info",
                         "run_automation", "brightness", "audio", "media", "list_files", "read_file",
                         "write_file_begin", "write_file_chunk", "write_file_end", "cancel_transfer", "launch_app",
                         "close_app", "set_schedule", "focus_app", "launch_many", "webrtc_offer", "webrtc_ice",
                         "webrtc_close"};
  std::string s = "one of ";
  for (const char* n : names) s += std::string(s.size() > 7 ? ", `" : "`") + n + "`";
  return s;
}

std::string deep(int arrays) {
  return "{\"type\":\"ack\",\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

std::string steps(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"kind\":\"close_all\",\"wait_ms\":" + std::to_string(i) + "}";
  return s + "]";
}

struct Case {
  std::string text;
  std::string refusal;  // empty: the text is read, and `check` looks at the message
  Check check = {};
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = protocol::parse_server_message(c.text);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.ok()) << "read as " << r->type();
      EXPECT_EQ(r.error(), c.refusal);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      if (c.check) c.check(*r);
    }
  }
}

TEST(ProtocolRead, EnvelopeAndTextFaults) {
  run({
      {"{\"type\":\"hello\"}", "unknown variant `hello`, expected " + all_kinds() + " at line 1 column 15"},
      {"{\"type\":\"ACK\"}", "unknown variant `ACK`, expected " + all_kinds() + " at line 1 column 13"},
      {"{\"type\":7}", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"{\"type\":[1]}", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"{\"kind\":\"ack\"}", "missing field `type` at line 1 column 14"},
      {"{\"type\":\"ack\",\"type\":\"ack\"}", "duplicate field `type` at line 1 column 20"},
      {"\"ack\"", "invalid type: string \"ack\", expected internally tagged enum ServerMessage at line 1 column 5"},
      {"null", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"type\":\"ack\"} {\"type\":\"ack\"}", "trailing characters at line 1 column 16"},
      {"{\"type\":\"ack\"}x", "trailing characters at line 1 column 15"},
      {"{\"type\":\"ack\",}", "trailing comma at line 1 column 15"},
      {"{\"type\":\"error\",\"message\":\"a\"", "EOF while parsing an object at line 1 column 29"},
      {"{\"type\":\"ack\",\"x\":[1 2]}", "expected `,` or `]` at line 1 column 22"},
      // Syntax faults after the tag still win over field faults: the whole text is read first.
      {"{\"type\":\"error\",\"message\":5,\"x\":tru}", "expected ident at line 1 column 36"},
      // Field faults win over trailing text and carry no place.
      {"{\"type\":\"error\"} x", "missing field `message`"},
      {deep(126), ""},
      {deep(127), "recursion limit exceeded at line 1 column 145"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[\"ack\",]", "trailing comma at line 1 column 8"},
      {"[7]", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {"[\"ack\"]", "", [](const ServerMessage& m) { as<msg::Ack>(m); }},
      {"[\"ack\",1]", "invalid length 1, expected 0 elements in sequence"},
      {"[\"ack\",1,{}]", "invalid length 2, expected 0 elements in sequence"},
      {"[\"error\"]", "invalid length 0, expected struct variant ServerMessage::Error with 1 element"},
      {"[\"error\",\"boom\"]", "", [](const ServerMessage& m) { EXPECT_EQ(as<msg::Error>(m).message, "boom"); }},
      {"[\"error\",\"a\",\"b\"]", "invalid length 2, expected 1 element in sequence"},
      {"[\"pair_code\",\"X\"]", "invalid length 1, expected struct variant ServerMessage::PairCode with 2 elements"},
      {"{\"code\":\"X\",\"expires_in_seconds\":599,\"type\":\"pair_code\"}", "",
       [](const ServerMessage& m) {
         EXPECT_EQ(as<msg::PairCode>(m).code, "X");
         EXPECT_EQ(as<msg::PairCode>(m).expires_in_seconds, 599u);
       }},
      {"{\"\\u0074ype\":\"ack\",\"extra\":{\"a\":[1,{\"b\":null}]}}", "",
       [](const ServerMessage& m) { as<msg::Ack>(m); }},
      {"{\"type\":\"ack\"} \n\n", "", [](const ServerMessage& m) { as<msg::Ack>(m); }},
      {"{\"type\":\"error\",\"message\":\"a\",\"message\":\"a\"}", "duplicate field `message`"},
      {"{\"type\":\"error\"}", "missing field `message`"},
      {"{\"type\":\"error\",\"message\":null}", "invalid type: null, expected a string"},
      {"{\"type\":\"error\",\"message\":\"tab\\there \\\"q\\\"\",\"x\":1}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Error>(m).message, "tab\there \"q\""); }},
  });
}

TEST(ProtocolRead, NumbersHoldTheirWidth) {
  run({
      {"{\"type\":\"start_stream\",\"max_fps\":30,\"quality\":300}", "invalid value: integer `300`, expected u8"},
      {"{\"type\":\"start_stream\",\"max_fps\":-1}", "invalid value: integer `-1`, expected u32"},
      {"{\"type\":\"start_stream\",\"max_fps\":30.0}", "invalid type: floating point `30.0`, expected u32"},
      {"{\"type\":\"start_stream\",\"max_fps\":3e1}", "invalid type: floating point `30.0`, expected u32"},
      {"{\"type\":\"start_stream\",\"max_fps\":\"30\"}", "invalid type: string \"30\", expected u32"},
      {"{\"type\":\"start_stream\",\"max_fps\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"type\":\"start_stream\",\"max_fps\":-0}", "invalid type: floating point `-0.0`, expected u32"},
      {"{\"type\":\"start_stream\"}", "missing field `max_fps`"},
      {"{\"type\":\"start_stream\",\"max_fps\":0,\"quality\":null}", "",
       [](const ServerMessage& m) {
         const auto& s = as<msg::StartStream>(m);
         EXPECT_EQ(s.max_fps, 0u);
         EXPECT_FALSE(s.quality.has_value());
         EXPECT_FALSE(s.max_width.has_value());
       }},
      {"[\"start_stream\",24,80]", "",
       [](const ServerMessage& m) {
         const auto& s = as<msg::StartStream>(m);
         EXPECT_EQ(s.max_fps, 24u);
         EXPECT_EQ(s.quality, 80);
         EXPECT_FALSE(s.max_width.has_value());
       }},
      {"{\"type\":\"write_file_begin\",\"transfer_id\":\"t\",\"name\":\"n\",\"size\":18446744073709551615}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::WriteFileBegin>(m).size, UINT64_MAX); }},
      {"{\"type\":\"write_file_begin\",\"transfer_id\":\"t\",\"name\":\"n\",\"size\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"{\"type\":\"write_file_chunk\",\"transfer_id\":\"t\",\"seq\":0.5,\"data\":\"\"}",
       "invalid type: floating point `0.5`, expected u64"},
      {"{\"type\":\"list_files\",\"request_id\":\"r\",\"offset\":-1}", "invalid value: integer `-1`, expected usize"},
      {"{\"type\":\"brightness\",\"request_id\":\"r\",\"level\":256}", "invalid value: integer `256`, expected u8"},
      {"{\"type\":\"brightness\",\"request_id\":\"r\",\"level\":50.5}", "invalid type: floating point `50.5`, expected u8"},
      {"{\"type\":\"brightness\",\"request_id\":\"r\",\"delta\":40000}", "invalid value: integer `40000`, expected i16"},
      {"{\"type\":\"brightness\",\"request_id\":\"r\",\"delta\":-32769}", "invalid value: integer `-32769`, expected i16"},
      {"{\"type\":\"brightness\",\"request_id\":\"r\",\"level\":255,\"delta\":-32768}", "",
       [](const ServerMessage& m) {
         const auto& b = as<msg::Brightness>(m);
         EXPECT_EQ(b.level, 255);
         EXPECT_EQ(b.delta, -32768);
       }},
      {"{\"type\":\"webrtc_ice\",\"session_id\":\"s\",\"candidate\":\"\",\"sdp_mline_index\":-1}",
       "invalid value: integer `-1`, expected u32"},
      {"{\"type\":\"audio\",\"enabled\":true}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Audio>(m).gain, 1.0f); }},
      {"{\"type\":\"audio\",\"enabled\":false,\"gain\":2}", "",
       [](const ServerMessage& m) {
         EXPECT_FALSE(as<msg::Audio>(m).enabled);
         EXPECT_EQ(as<msg::Audio>(m).gain, 2.0f);
       }},
      {"{\"type\":\"audio\",\"enabled\":true,\"gain\":1e39}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Audio>(m).gain, HUGE_VALF); }},
      {"{\"type\":\"audio\",\"enabled\":true,\"gain\":-1e300}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Audio>(m).gain, -HUGE_VALF); }},
      {"{\"type\":\"audio\",\"enabled\":true,\"gain\":3.4028235e38}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Audio>(m).gain, 3.4028235e38f); }},
      {"{\"type\":\"audio\",\"enabled\":true,\"gain\":0.1}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Audio>(m).gain, 0.1f); }},
      {"{\"type\":\"audio\",\"enabled\":true,\"gain\":null}", "invalid type: null, expected f32"},
      {"{\"type\":\"audio\",\"enabled\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
      {"{\"type\":\"audio\",\"enabled\":1}", "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(ProtocolRead, PairingAndControl) {
  run({
      {"{\"type\":\"welcome\",\"server_version\":\"2.1\",\"secret\":\"s3\",\"ice_servers\":[{\"urls\":[\"stun:a:3478\","
       "\"turn:b?transport=tcp\"],\"username\":\"u\",\"credential\":\"c\"},[[\"stun:c\"],null,\"p\"],{\"urls\":[]}]}",
       "",
       [](const ServerMessage& m) {
         const auto& w = as<msg::Welcome>(m);
         EXPECT_EQ(w.server_version, "2.1");
         EXPECT_EQ(w.secret, "s3");
         ASSERT_EQ(w.ice_servers.size(), 3u);
         EXPECT_EQ(w.ice_servers[0].urls, (std::vector<std::string>{"stun:a:3478", "turn:b?transport=tcp"}));
         EXPECT_EQ(w.ice_servers[0].username, "u");
         EXPECT_EQ(w.ice_servers[0].credential, "c");
         EXPECT_EQ(w.ice_servers[1].urls, (std::vector<std::string>{"stun:c"}));
         EXPECT_FALSE(w.ice_servers[1].username.has_value());
         EXPECT_EQ(w.ice_servers[1].credential, "p");
         EXPECT_TRUE(w.ice_servers[2].urls.empty());
         EXPECT_FALSE(w.ice_servers[2].credential.has_value());
       }},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"secret\":null}", "",
       [](const ServerMessage& m) {
         EXPECT_TRUE(as<msg::Welcome>(m).ice_servers.empty());
         EXPECT_FALSE(as<msg::Welcome>(m).secret.has_value());
       }},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"ice_servers\":null}", "invalid type: null, expected a sequence"},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"ice_servers\":[{\"urls\":\"stun:a\"}]}",
       "invalid type: string \"stun:a\", expected a sequence"},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"ice_servers\":[{\"username\":\"u\"}]}", "missing field `urls`"},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"ice_servers\":[\"stun:a\"]}",
       "invalid type: string \"stun:a\", expected struct IceServer"},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"ice_servers\":[[]]}",
       "invalid length 0, expected struct IceServer with 3 elements"},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"ice_servers\":[[[],null,null,1]]}",
       "invalid length 4, expected 3 elements in sequence"},
      {"{\"type\":\"welcome\",\"ice_servers\":[],\"secret\":\"s\"}", "missing field `server_version`"},
      {"{\"type\":\"paired\",\"secret\":\"s\"}", "missing field `user_email`"},
      {"[\"paired\",\"a@b.c\"]", "",
       [](const ServerMessage& m) {
         EXPECT_EQ(as<msg::Paired>(m).user_email, "a@b.c");
         EXPECT_FALSE(as<msg::Paired>(m).secret.has_value());
       }},
      {"{\"type\":\"controle\"}", "", [](const ServerMessage& m) { EXPECT_TRUE(as<msg::Controle>(m).viewers.empty()); }},
      {"{\"type\":\"controle\",\"viewers\":null}", "invalid type: null, expected a sequence"},
      {"{\"type\":\"controle\",\"viewers\":[{\"nome\":\"Ana\"},{},[\"Bia\"],[\"Caio\",\"Moto\"]]}", "",
       [](const ServerMessage& m) {
         const auto& v = as<msg::Controle>(m).viewers;
         ASSERT_EQ(v.size(), 4u);
         EXPECT_EQ(v[0].nome, "Ana");
         EXPECT_EQ(v[0].aparelho, "");
         EXPECT_EQ(v[1].nome, "");
         EXPECT_EQ(v[2].nome, "Bia");
         EXPECT_EQ(v[3].aparelho, "Moto");
       }},
      {"{\"type\":\"controle\",\"viewers\":[{\"nome\":null}]}", "invalid type: null, expected a string"},
      {"{\"type\":\"controle\",\"viewers\":[5]}", "invalid type: integer `5`, expected struct Controlador"},
      {"{\"type\":\"unpaired\",\"x\":[1]}", "", [](const ServerMessage& m) { as<msg::Unpaired>(m); }},
  });
}

TEST(ProtocolRead, MachineControlsAndEnumerations) {
  const std::string power = "unknown variant `Shutdown`, expected one of `shutdown`, `restart`, `suspend`";
  run({
      {"{\"type\":\"power\",\"action\":\"suspend\"}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Power>(m).action, protocol::PowerAction::suspend); }},
      {"{\"type\":\"power\",\"action\":\"Shutdown\"}", power},
      {"{\"type\":\"power\",\"action\":{\"restart\":null}}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Power>(m).action, protocol::PowerAction::restart); }},
      {"{\"type\":\"power\",\"action\":{\"restart\":{}}}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Power>(m).action, protocol::PowerAction::restart); }},
      {"{\"type\":\"power\",\"action\":{\"restart\":null,\"suspend\":null}}",
       "invalid value: map, expected map with a single key"},
      {"{\"type\":\"power\",\"action\":{}}", "invalid value: map, expected map with a single key"},
      {"{\"type\":\"power\",\"action\":{\"restart\":true}}", "invalid type: boolean `true`, expected unit"},
      {"{\"type\":\"power\",\"action\":{\"sleep\":true}}",
       "unknown variant `sleep`, expected one of `shutdown`, `restart`, `suspend`"},
      {"{\"type\":\"power\",\"action\":5}", "invalid type: integer `5`, expected string or map"},
      {"{\"type\":\"power\"}", "missing field `action`"},
      {"[\"power\"]", "invalid length 0, expected struct variant ServerMessage::Power with 1 element"},
      {"{\"type\":\"keep_awake\",\"enabled\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
      {"{\"type\":\"presentation\",\"on\":null,\"auto\":true}", "",
       [](const ServerMessage& m) {
         EXPECT_FALSE(as<msg::Presentation>(m).on.has_value());
         EXPECT_EQ(as<msg::Presentation>(m).auto_, true);
       }},
      {"[\"brightness\",\"r1\"]", "",
       [](const ServerMessage& m) {
         EXPECT_EQ(as<msg::Brightness>(m).request_id, "r1");
         EXPECT_FALSE(as<msg::Brightness>(m).level.has_value());
       }},
      {"{\"type\":\"keep_awake_info\"}", "missing field `request_id`"},
      {"{\"type\":\"list_apps\",\"request_id\":\"r\",\"kind\":\"Desktop\"}",
       "unknown variant `Desktop`, expected one of `desktop`, `installed`, `running`"},
      {"{\"type\":\"list_apps\",\"request_id\":\"r\",\"kind\":{\"running\":null}}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::ListApps>(m).kind, protocol::AppKind::running); }},
      {"{\"type\":\"media\",\"action\":\"mute\"}", "",
       [](const ServerMessage& m) { EXPECT_EQ(as<msg::Media>(m).action, input::MediaAction::mute); }},
      {"{\"type\":\"media\",\"action\":\"loud\"}",
       "unknown variant `loud`, expected one of `play_pause`, `next`, `previous`, `volume_up`, `volume_down`, `mute`"},
      {"{\"type\":\"clipboard_sync\",\"enabled\":1}", "invalid type: integer `1`, expected a boolean"},
      {"{\"type\":\"close_app\",\"id\":123}", "invalid type: integer `123`, expected a string"},
  });
}

TEST(ProtocolRead, InputActionsFromTheBackend) {
  run({
      {"{\"type\":\"input\",\"action\":{\"dy\":3,\"kind\":\"mouse_scroll\"}}", "",
       [](const ServerMessage& m) {
         const auto& a = as<msg::Input>(m).action;
         ASSERT_EQ(a.kind(), "mouse_scroll");
         EXPECT_EQ(std::get<input::InputAction::MouseScroll>(a.value).dy, 3);
       }},
      // The position of the variant is accepted from a parsed value.
      {"{\"type\":\"input\",\"action\":{\"kind\":3,\"button\":\"left\"}}", "",
       [](const ServerMessage& m) {
         const auto& a = as<msg::Input>(m).action;
         ASSERT_EQ(a.kind(), "mouse_press");
         EXPECT_EQ(std::get<input::InputAction::MousePress>(a.value).clicks, 1);
       }},
      {"{\"type\":\"input\",\"action\":{\"kind\":10,\"button\":\"left\"}}",
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"{\"type\":\"input\",\"action\":{\"kind\":-1}}", "invalid type: integer `-1`, expected variant identifier"},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"mouse_click\",\"kind\":\"mouse_click\",\"button\":\"left\"}}",
       "duplicate field `kind`"},
      {"{\"type\":\"input\",\"action\":{\"button\":\"left\"}}", "missing field `kind`"},
      {"{\"type\":\"input\",\"action\":[]}", "missing field `kind`"},
      {"{\"type\":\"input\",\"action\":\"x\"}", "invalid type: string \"x\", expected internally tagged enum InputAction"},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"mouse_click\",\"button\":\"Left\"}}",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"mouse_click\",\"button\":{\"right\":null},\"extra\":[1,2,3]}}", "",
       [](const ServerMessage& m) {
         EXPECT_EQ(std::get<input::InputAction::MouseClick>(as<msg::Input>(m).action.value).button,
                   input::MouseButton::right);
       }},
      {"{\"type\":\"input\",\"action\":[\"mouse_press\",\"right\",2]}", "",
       [](const ServerMessage& m) {
         const auto& p = std::get<input::InputAction::MousePress>(as<msg::Input>(m).action.value);
         EXPECT_EQ(p.button, input::MouseButton::right);
         EXPECT_EQ(p.clicks, 2);
       }},
      {"{\"type\":\"input\",\"action\":[\"mouse_press\",\"right\",2,0]}", "invalid length 3, expected 2 elements in sequence"},
      {"{\"type\":\"input\",\"action\":[\"mouse_move\",1]}",
       "invalid length 1, expected struct variant InputAction::MouseMove with 2 elements"},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"mouse_move_to\",\"x\":1,\"y\":0.25}}", "",
       [](const ServerMessage& m) {
         const auto& t = std::get<input::InputAction::MouseMoveTo>(as<msg::Input>(m).action.value);
         EXPECT_EQ(t.x, 1.0);
         EXPECT_EQ(t.y, 0.25);
       }},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"mouse_move_to\",\"x\":\"1\",\"y\":0}}",
       "invalid type: string \"1\", expected f64"},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"key_combo\",\"modifiers\":[\"ctrl\",\"shift\",\"ctrl\"],\"key\":\"z\"}}",
       "",
       [](const ServerMessage& m) {
         const auto& k = std::get<input::InputAction::KeyCombo>(as<msg::Input>(m).action.value);
         EXPECT_EQ(k.modifiers, (std::vector<input::Modifier>{input::Modifier::ctrl, input::Modifier::shift,
                                                              input::Modifier::ctrl}));
         EXPECT_EQ(k.key, "z");
       }},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"key_combo\",\"key\":\"s\"}}", "missing field `modifiers`"},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"key_press\",\"key\":\"return\"}}",
       "unknown variant `return`, expected one of `enter`, `backspace`, `tab`, `escape`, `space`, `delete`, `up`, "
       "`down`, `left`, `right`, `home`, `end`, `page_up`, `page_down`, `f1`, `f2`, `f3`, `f4`, `f5`, `f6`, `f7`, "
       "`f8`, `f9`, `f10`, `f11`, `f12`"},
      {"{\"type\":\"input\",\"action\":{\"kind\":\"mouse_move\",\"dx\":2147483648,\"dy\":0}}",
       "invalid value: integer `2147483648`, expected i32"},
      {"{\"type\":\"input\"}", "missing field `action`"},
  });
}

TEST(ProtocolRead, DesktopRequestsAndDeepSteps) {
  run({
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":" + steps(24) + "}", "",
       [](const ServerMessage& m) {
         const auto& s = as<msg::RunAutomation>(m).steps;
         ASSERT_EQ(s.size(), 24u);
         EXPECT_EQ(s[23].wait_ms, 23u);
         EXPECT_EQ(s[0].acao.value.index(), 2u);
       }},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[]}", "",
       [](const ServerMessage& m) { EXPECT_TRUE(as<msg::RunAutomation>(m).steps.empty()); }},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\"}", "missing field `steps`"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"close_all\",\"name\":\"x\"},"
       "{\"kind\":4,\"action\":{\"kind\":\"key_text\",\"text\":\"oi\"}},"
       "{\"kind\":\"launch\",\"id\":\"/Applications/Safari.app\",\"zone\":[2,2,0,1]},"
       "{\"kind\":\"launch\",\"id\":\"Notes\",\"zone\":null,\"wait_ms\":null},"
       "{\"kind\":\"media\",\"action\":{\"mute\":null}},{\"kind\":\"brightness\",\"delta\":-10},"
       "{\"kind\":\"power\",\"action\":\"suspend\",\"wait_ms\":0},{\"kind\":\"close\",\"name\":\"Mail\"},"
       "{\"wait_ms\":5,\"kind\":\"save_all\"}]}",
       "",
       [](const ServerMessage& m) {
         const auto& s = as<msg::RunAutomation>(m).steps;
         ASSERT_EQ(s.size(), 9u);
         EXPECT_TRUE(std::holds_alternative<protocol::Acao::CloseAll>(s[0].acao.value));
         EXPECT_EQ(std::get<input::InputAction::KeyText>(std::get<protocol::Acao::Input>(s[1].acao.value).action.value).text,
                   "oi");
         const auto& zone = std::get<protocol::Acao::Launch>(s[2].acao.value).zone;
         ASSERT_TRUE(zone.has_value());
         EXPECT_EQ(zone->cols, 2u);
         EXPECT_EQ(zone->row, 1u);
         EXPECT_EQ(zone->colspan, 1u);
         EXPECT_EQ(zone->rowspan, 1u);
         EXPECT_FALSE(std::get<protocol::Acao::Launch>(s[3].acao.value).zone.has_value());
         EXPECT_FALSE(s[3].wait_ms.has_value());
         EXPECT_EQ(std::get<protocol::Acao::Media>(s[4].acao.value).action, input::MediaAction::mute);
         EXPECT_EQ(std::get<protocol::Acao::Brightness>(s[5].acao.value).delta, -10);
         EXPECT_EQ(std::get<protocol::Acao::Power>(s[6].acao.value).action, protocol::PowerAction::suspend);
         EXPECT_EQ(s[6].wait_ms, 0u);
         EXPECT_EQ(std::get<protocol::Acao::Close>(s[7].acao.value).name, "Mail");
         EXPECT_EQ(s[8].wait_ms, 5u);
       }},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"close_all\"},{\"kind\":\"input\","
       "\"action\":{\"kind\":\"mouse_click\",\"button\":\"Left\"}}]}",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"wait\"}]}",
       "unknown variant `wait`, expected one of `launch`, `close`, `close_all`, `save_all`, `input`, `media`, "
       "`brightness`, `power`"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":8}]}",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":true}]}",
       "invalid type: boolean `true`, expected variant identifier"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"wait_ms\":1}]}", "missing field `kind`"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"launch\",\"kind\":\"launch\",\"id\":\"a\"}]}",
       "duplicate field `kind`"},
      // The wait is read before the action, whatever their order.
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"wait\",\"wait_ms\":-5}]}",
       "invalid value: integer `-5`, expected u32"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"close_all\",\"wait_ms\":1,\"wait_ms\":2}]}",
       "duplicate field `wait_ms`"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[[\"close_all\"]]}",
       "invalid type: sequence, expected struct Passo"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"input\"}]}", "missing field `action`"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"launch\",\"id\":\"a\",\"zone\":[1,1,0]}]}",
       "invalid length 3, expected struct Zona with 6 elements"},
      {"{\"type\":\"run_automation\",\"request_id\":\"r\",\"steps\":[{\"kind\":\"launch\",\"id\":\"a\",\"zone\":{\"cols\":1}}]}",
       "missing field `rows`"},
      {"{\"type\":\"set_schedule\"}", "", [](const ServerMessage& m) { EXPECT_TRUE(as<msg::SetSchedule>(m).items.empty()); }},
      {"{\"type\":\"set_schedule\",\"items\":null}", "invalid type: null, expected a sequence"},
      {"{\"type\":\"set_schedule\",\"items\":[{\"id\":\"a\",\"time\":\"24:00\",\"days\":[9,0]},[\"b\",\"N\",\"7.30\"]]}", "",
       [](const ServerMessage& m) {
         const auto& items = as<msg::SetSchedule>(m).items;
         ASSERT_EQ(items.size(), 2u);
         EXPECT_EQ(items[0].name, "");
         EXPECT_EQ(items[0].time, "24:00");
         EXPECT_EQ(items[0].days, (std::vector<std::uint8_t>{9, 0}));
         EXPECT_TRUE(items[0].steps.empty());
         EXPECT_EQ(items[1].name, "N");
         EXPECT_EQ(items[1].time, "7.30");
       }},
      {"{\"type\":\"set_schedule\",\"items\":[{\"id\":\"a\",\"time\":\"8:00\",\"days\":[300]}]}",
       "invalid value: integer `300`, expected u8"},
      {"{\"type\":\"set_schedule\",\"items\":[[\"a\",\"n\"]]}", "invalid length 2, expected struct AgendaItem with 5 elements"},
      {"{\"type\":\"set_schedule\",\"items\":[{\"id\":\"a\",\"time\":\"8:00\",\"steps\":[{\"kind\":\"input\",\"action\":"
       "{\"kind\":\"key_press\",\"key\":\"Enter\"}}]}]}",
       "unknown variant `Enter`, expected one of `enter`, `backspace`, `tab`, `escape`, `space`, `delete`, `up`, "
       "`down`, `left`, `right`, `home`, `end`, `page_up`, `page_down`, `f1`, `f2`, `f3`, `f4`, `f5`, `f6`, `f7`, "
       "`f8`, `f9`, `f10`, `f11`, `f12`"},
      {"{\"type\":\"launch_many\",\"request_id\":\"r\",\"apps\":[\"a\",\"b\",\"c\"],\"zones\":[{\"cols\":2,\"rows\":1,"
       "\"col\":0,\"row\":0,\"colspan\":2},null]}",
       "",
       [](const ServerMessage& m) {
         const auto& l = as<msg::LaunchMany>(m);
         EXPECT_EQ(l.apps.size(), 3u);
         ASSERT_TRUE(l.zones.has_value());
         ASSERT_EQ(l.zones->size(), 2u);
         EXPECT_EQ((*l.zones)[0]->colspan, 2u);
         EXPECT_FALSE((*l.zones)[1].has_value());
       }},
      {"[\"launch_many\",\"r\",[]]", "", [](const ServerMessage& m) { EXPECT_FALSE(as<msg::LaunchMany>(m).zones.has_value()); }},
      {"{\"type\":\"list_files\",\"request_id\":\"r\"}", "",
       [](const ServerMessage& m) {
         EXPECT_EQ(as<msg::ListFiles>(m).path, "");
         EXPECT_EQ(as<msg::ListFiles>(m).offset, 0u);
       }},
      {"{\"type\":\"list_files\",\"request_id\":\"r\",\"path\":null}", "invalid type: null, expected a string"},
      {"[\"write_file_begin\",\"t\",\"n\"]", "invalid length 2, expected struct variant ServerMessage::WriteFileBegin with 3 elements"},
      {"[\"system_info\"]", "invalid length 0, expected struct variant ServerMessage::SystemInfo with 1 element"},
      {"[\"webrtc_ice\",\"s\",\"candidate:1 1 udp 1 1.2.3.4 5 typ host\",\"0\"]", "",
       [](const ServerMessage& m) {
         EXPECT_EQ(as<msg::WebrtcIce>(m).sdp_mid, "0");
         EXPECT_FALSE(as<msg::WebrtcIce>(m).sdp_mline_index.has_value());
       }},
  });
}

TEST(ProtocolMask, HidesTheSecretInPrintedCopies) {
  struct Case {
    std::string text;
    std::string printed;
  } cases[] = {
      {"{\"type\":\"welcome\",\"secret\":\"abc\"", "{\"type\":\"welcome\",\"secret\":\"***\""},
      {"{\"type\":\"paired\",\"user_email\":5,\"secret\" : \"s\\\"3\",\"x\":1}",
       "{\"type\":\"paired\",\"user_email\":5,\"secret\" : \"***\",\"x\":1}"},
      {"{\"type\":\"welcome\",\"secret\":\"unterminated", "{\"type\":\"welcome\",\"secret\":\"***"},
      {"{\"\\u0073ecret\":12345,\"type\":\"welcome\"}", "{\"\\u0073ecret\":***,\"type\":\"welcome\"}"},
      {"[\"paired\",\"a@b\",\"s3cr3t\",\"extra\"]", "[\"paired\",\"a@b\",\"***\",\"extra\"]"},
      {"[\"welcome\",\"1\",[{\"urls\":[]}],\"s3cr3t\",1]", "[\"welcome\",\"1\",[{\"urls\":[]}],\"***\",1]"},
      {"{\"type\":\"error\",\"message\":\"secret\"}", "{\"type\":\"error\",\"message\":\"secret\"}"},
      {"{\"type\":\"ack\"}", "{\"type\":\"ack\"}"},
      // Blanks the reader refuses (which is why the text is printed) still count as blanks here.
      {"\xEF\xBB\xBF[\"welcome\",\"1\",[],\"s3cr3t\"]", "\xEF\xBB\xBF[\"welcome\",\"1\",[],\"***\"]"},
      {"\f[\"paired\",\"a@b\",\"s3cr3t\"]", "\f[\"paired\",\"a@b\",\"***\"]"},
      {"[\"paired\"\v,\f\"a@b\"\xC2\xA0,\"s3cr3t\"]", "[\"paired\"\v,\f\"a@b\"\xC2\xA0,\"***\"]"},
      {"{\"type\":\"paired\",\"secret\"\f:\f\"s3cr3t\"}", "{\"type\":\"paired\",\"secret\"\f:\f\"***\"}"},
      // The array form at any depth, or named by its key.
      {"[[\"welcome\",\"1\",[],\"s3cr3t\"]]", "[[\"welcome\",\"1\",[],\"***\"]]"},
      {"{\"a\":[{\"b\":[\"paired\",\"x\",[\"s3cr3t\"]]}]}", "{\"a\":[{\"b\":[\"paired\",\"x\",***]}]}"},
      {"{\"paired\":[\"a@b\",\"s3cr3t\"]}", "{\"paired\":[\"a@b\",\"***\"]}"},
      // A malformed text that could be a welcome or paired message shows only names and punctuation.
      {"[welcome,1,[],s3cr3t]", "[welcome,***,[],***]"},
      {"[\"paired\" \"a@b\" \"s3cr3t\"]", "[\"paired\" \"***\" \"***\"]"},
      {"[x \"welcome\", \"1\", [], \"s3cr3t\"]", "[*** \"welcome\", \"***\", [], \"***\"]"},
      {"[[\"paired\",\"a@b\"}},\"s3cr3t\"]]", "[[\"paired\",\"***\"}},\"***\"]]"},
      {"[\"pai,red\",\"a@b\",\"s3cr3t\"", "[\"***\",\"***\",\"***\""},
      {"{\"type\":\"welcome\",\"server_version\":\"1\",\"secret\":\"s3cr3t\"",
       "{\"type\":\"welcome\",\"***\":\"***\",\"secret\":\"***\""},
      {"{\"type\":\"welcome\",x\",\"secret\":\"s3cr3t\"}", "{\"type\":\"welcome\",***\"***\"secret\"***"},
      // A malformed text that names none of them is printed as it came.
      {"{\"type\":\"ack\",\"x\":[1,}", "{\"type\":\"ack\",\"x\":[1,}"},
      // Near misses of the name and an unquoted secret with blanks.
      {"{\"Secret\":\"s3cr3t\",\"se\\u0000cret\":\"s3cr3t\"}",
       "{\"Secret\":\"***\",\"se\\u0000cret\":\"***\"}"},
      {"{\"secret\": s3 cr3t }", "{\"secret\": *** }"},
      {"{\"secret\":\"secret\":\"s3cr3t\"}", "{\"secret\":\"***\":\"***\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::mascarar_segredo(c.text), c.printed) << c.text;
}

}  // namespace
}  // namespace tarvonic
