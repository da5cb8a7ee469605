#pragma once
// The backend's messages to the agent (`ServerMessage`) with the records they carry, and their
// reader. One WebSocket text message holds one JSON object whose member "type" (anywhere in the
// object) names the kind; every other member is a field of that kind. A message may also come as
// an array: the kind's name, then the fields in declaration order.
//
// Reading rules: unknown members are skipped unchecked; a repeated member, a missing required
// field or a value of the wrong JSON type refuses the whole message, also deep inside a list of
// steps; null counts as absent only for optional fields (std::optional here), and a field with a
// default (its initializer here) refuses null. Integers must fit their field's width exactly.
// The agent's own messages are in src/protocol/protocol_client.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/input.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::protocol {

// One STUN or TURN server of `welcome`.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// One phone in control, as `controle` lists it.
struct Controlador {
  std::string nome;
  std::string aparelho;
};

enum class PowerAction : std::uint8_t { shutdown, restart, suspend };
// "shutdown", "restart", "suspend".
std::string_view wire_name(PowerAction a);
// "Shutdown", "Restart", "Suspend": how console and journal lines name it.
std::string_view display_name(PowerAction a);

// Which application list `list_apps` asks for.
enum class AppKind : std::uint8_t { desktop, installed, running };
std::string_view wire_name(AppKind k);

// A zone of a screen grid for a launched window; carried, never checked.
struct Zona {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::uint32_t col = 0;
  std::uint32_t row = 0;
  std::uint32_t colspan = 1;
  std::uint32_t rowspan = 1;
};

// The actions of automation steps, tagged by "kind" in the step object.
namespace acao {
struct Launch {
  std::string id;
  std::optional<Zona> zone;
};
struct Close {
  std::string name;
};
struct CloseAll {};
struct SaveAll {};
struct Input {
  input::InputAction action;
};
struct Media {
  input::MediaAction action = input::MediaAction::play_pause;
};
struct Brightness {
  std::optional<std::uint8_t> level;
  std::optional<std::int16_t> delta;
};
struct Power {
  PowerAction action = PowerAction::shutdown;
};
}  // namespace acao

struct Acao {
  using Launch = acao::Launch;
  using Close = acao::Close;
  using CloseAll = acao::CloseAll;
  using SaveAll = acao::SaveAll;
  using Input = acao::Input;
  using Media = acao::Media;
  using Brightness = acao::Brightness;
  using Power = acao::Power;

  // In the order of the "kind" names: "launch", "close", "close_all", "save_all", "input", "media",
  // "brightness", "power" (a step may also give the position).
  std::variant<Launch, Close, CloseAll, SaveAll, Input, Media, Brightness, Power> value;
};

// One automation step: the action's fields and "wait_ms" side by side in one object.
struct Passo {
  Acao acao;
  std::optional<std::uint32_t> wait_ms;
};

// One scheduled automation of `set_schedule`; `time` and `days` are kept as they came.
struct AgendaItem {
  std::string id;
  std::string name;
  std::string time;
  std::vector<std::uint8_t> days;
  std::vector<Passo> steps;
};

// What a request that failed answers: given the error's text, the reply that carries it to whoever
// waits for one. Each kind the select loop handles (client's `ServerFollowUp`) declares it as
// `falha()` next to its fields, taken before its handler runs; an empty one: nobody waits.
using RespostaDeFalha = std::function<ClientMessage(std::string erro)>;

// The 42 kinds, in index order, each with its "type" name.
namespace msg {
struct Welcome {
  static constexpr std::string_view type = "welcome";
  std::string server_version;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> secret;
  static RespostaDeFalha falha() { return {}; }
};
struct Ack {
  static constexpr std::string_view type = "ack";
};
struct Error {
  static constexpr std::string_view type = "error";
  std::string message;
};
struct PairCode {
  static constexpr std::string_view type = "pair_code";
  std::string code;
  std::uint64_t expires_in_seconds = 0;
};
struct Unpaired {
  static constexpr std::string_view type = "unpaired";
  static RespostaDeFalha falha() { return {}; }
};
struct Controle {
  static constexpr std::string_view type = "controle";
  std::vector<Controlador> viewers;
  static RespostaDeFalha falha() { return {}; }
};
struct Paired {
  static constexpr std::string_view type = "paired";
  std::string user_email;
  std::optional<std::string> secret;
};
struct Input {
  static constexpr std::string_view type = "input";
  input::InputAction action;
};
struct StartStream {
  static constexpr std::string_view type = "start_stream";
  std::uint32_t max_fps = 0;
  std::optional<std::uint8_t> quality;
  std::optional<std::uint32_t> max_width;
  static RespostaDeFalha falha() { return {}; }
};
struct StopStream {
  static constexpr std::string_view type = "stop_stream";
  static RespostaDeFalha falha() { return {}; }
};
struct Power {
  static constexpr std::string_view type = "power";
  PowerAction action = PowerAction::shutdown;
};
struct ListApps {
  static constexpr std::string_view type = "list_apps";
  std::string request_id;
  AppKind kind = AppKind::desktop;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::AppList{id, {}, std::move(e)};
    };
  }
};
struct ListMonitors {
  static constexpr std::string_view type = "list_monitors";
  std::string request_id;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::MonitorList{id, {}, std::nullopt, std::move(e)};
    };
  }
};
struct SetMonitor {
  static constexpr std::string_view type = "set_monitor";
  std::optional<std::uint32_t> monitor;
  static RespostaDeFalha falha() { return {}; }
};
struct SystemInfo {
  static constexpr std::string_view type = "system_info";
  std::string request_id;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::SystemStats{id, {}, std::move(e)};
    };
  }
};
struct ForegroundInfo {
  static constexpr std::string_view type = "foreground_info";
  std::string request_id;
  static RespostaDeFalha falha() { return {}; }
};
struct ClipboardGet {
  static constexpr std::string_view type = "clipboard_get";
  std::string request_id;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::Clipboard{id, "", {}, 0, std::nullopt, std::move(e)};
    };
  }
};
struct ClipboardSet {
  static constexpr std::string_view type = "clipboard_set";
  std::string text;
  static RespostaDeFalha falha() { return {}; }
};
struct ClipboardSetImage {
  static constexpr std::string_view type = "clipboard_set_image";
  std::string request_id;
  std::string image;  // Base64, decoded by its handler
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::ClipboardImageSet{id, std::move(e)};
    };
  }
};
struct ClipboardSync {
  static constexpr std::string_view type = "clipboard_sync";
  bool enabled = false;
  static RespostaDeFalha falha() { return {}; }
};
struct KeepAwake {
  static constexpr std::string_view type = "keep_awake";
  bool enabled = false;
  static RespostaDeFalha falha() { return {}; }
};
struct KeepAwakeInfo {
  static constexpr std::string_view type = "keep_awake_info";
  std::string request_id;
  static RespostaDeFalha falha() { return {}; }
};
struct Presentation {
  static constexpr std::string_view type = "presentation";
  std::optional<bool> on;
  std::optional<bool> auto_;  // "auto"
  static RespostaDeFalha falha() { return {}; }
};
struct PresentationInfo {
  static constexpr std::string_view type = "presentation_info";
  std::string request_id;
  static RespostaDeFalha falha() { return {}; }
};
struct RunAutomation {
  static constexpr std::string_view type = "run_automation";
  std::string request_id;
  std::vector<Passo> steps;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::AutomationResult{id, {}, std::move(e)};
    };
  }
};
struct Brightness {
  static constexpr std::string_view type = "brightness";
  std::string request_id;
  std::optional<std::uint8_t> level;
  std::optional<std::int16_t> delta;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::BrightnessState{id, std::nullopt, std::move(e)};
    };
  }
};
struct Audio {
  static constexpr std::string_view type = "audio";
  bool enabled = false;
  float gain = 1.0f;
  static RespostaDeFalha falha() { return {}; }
};
struct Media {
  static constexpr std::string_view type = "media";
  input::MediaAction action = input::MediaAction::play_pause;
};
struct ListFiles {
  static constexpr std::string_view type = "list_files";
  std::string request_id;
  std::string path;
  std::uint64_t offset = 0;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::FileList{id, std::nullopt, std::move(e)};
    };
  }
};
struct ReadFile {
  static constexpr std::string_view type = "read_file";
  std::string transfer_id;
  std::string path;
  RespostaDeFalha falha() const {
    return [id = transfer_id](std::string e) -> ClientMessage {
      return ClientMessage::FileDone{id, false, std::move(e), std::nullopt};
    };
  }
};
struct WriteFileBegin {
  static constexpr std::string_view type = "write_file_begin";
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  RespostaDeFalha falha() const {
    return [id = transfer_id](std::string e) -> ClientMessage {
      return ClientMessage::FileDone{id, false, std::move(e), std::nullopt};
    };
  }
};
struct WriteFileChunk {
  static constexpr std::string_view type = "write_file_chunk";
  std::string transfer_id;
  std::uint64_t seq = 0;
  std::string data;  // Base64, decoded by its handler
  static RespostaDeFalha falha() { return {}; }
};
struct WriteFileEnd {
  static constexpr std::string_view type = "write_file_end";
  std::string transfer_id;
  static RespostaDeFalha falha() { return {}; }
};
struct CancelTransfer {
  static constexpr std::string_view type = "cancel_transfer";
  std::string transfer_id;
  static RespostaDeFalha falha() { return {}; }
};
struct LaunchApp {
  static constexpr std::string_view type = "launch_app";
  std::string id;
};
struct CloseApp {
  static constexpr std::string_view type = "close_app";
  std::string id;
};
struct SetSchedule {
  static constexpr std::string_view type = "set_schedule";
  std::vector<AgendaItem> items;
  static RespostaDeFalha falha() { return {}; }
};
struct FocusApp {
  static constexpr std::string_view type = "focus_app";
  std::string id;
};
struct LaunchMany {
  static constexpr std::string_view type = "launch_many";
  std::string request_id;
  std::vector<std::string> apps;
  std::optional<std::vector<std::optional<Zona>>> zones;
  RespostaDeFalha falha() const {
    return [id = request_id](std::string e) -> ClientMessage {
      return ClientMessage::LaunchManyResult{id, {}, std::move(e)};
    };
  }
};
struct WebrtcOffer {
  static constexpr std::string_view type = "webrtc_offer";
  std::string session_id;
  std::string sdp;
  static RespostaDeFalha falha() { return {}; }
};
struct WebrtcIce {
  static constexpr std::string_view type = "webrtc_ice";
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  static RespostaDeFalha falha() { return {}; }
};
struct WebrtcClose {
  static constexpr std::string_view type = "webrtc_close";
  std::string session_id;
  static RespostaDeFalha falha() { return {}; }
};
}  // namespace msg

// A message of the backend: one of the kinds above, in the same order (each kind's struct
// carries its "type" name; adding a kind is its struct, its place here and its record in
// protocol.cpp).
struct ServerMessage {
  std::variant<msg::Welcome, msg::Ack, msg::Error, msg::PairCode, msg::Unpaired, msg::Controle, msg::Paired,
               msg::Input, msg::StartStream, msg::StopStream, msg::Power, msg::ListApps, msg::ListMonitors,
               msg::SetMonitor, msg::SystemInfo, msg::ForegroundInfo, msg::ClipboardGet, msg::ClipboardSet,
               msg::ClipboardSetImage, msg::ClipboardSync, msg::KeepAwake, msg::KeepAwakeInfo, msg::Presentation,
               msg::PresentationInfo, msg::RunAutomation, msg::Brightness, msg::Audio, msg::Media, msg::ListFiles,
               msg::ReadFile, msg::WriteFileBegin, msg::WriteFileChunk, msg::WriteFileEnd, msg::CancelTransfer,
               msg::LaunchApp, msg::CloseApp, msg::SetSchedule, msg::FocusApp, msg::LaunchMany, msg::WebrtcOffer,
               msg::WebrtcIce, msg::WebrtcClose>
      value;

  // The "type" name of the kind ("welcome" … "webrtc_close").
  std::string_view type() const;
};

// Reads one backend text into a message, or gives the refusal text. Refusals found while the
// text itself is read end with " at line L column C"; refusals of the field reading carry none.
rt::Result<ServerMessage> parse_server_message(std::string_view text);

// A copy of a received text for printing, with the value of every "secret" member (and the
// secret's place in the array forms of `welcome` and `paired`, at any depth) replaced by "***".
// Works on any text: blanks that JSON refuses (form feed, byte-order mark …) still count as blanks,
// and a malformed text that mentions a secret, `welcome` or `paired` keeps only those names and
// its punctuation.
std::string mascarar_segredo(std::string_view text);

}  // namespace tarvonic::protocol
