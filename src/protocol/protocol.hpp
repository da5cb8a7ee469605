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
// The agent's own messages are in src/protocol_client.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/input.hpp"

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

// The 42 kinds, in index order.
namespace msg {
struct Welcome {
  std::string server_version;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> secret;
};
struct Ack {};
struct Error {
  std::string message;
};
struct PairCode {
  std::string code;
  std::uint64_t expires_in_seconds = 0;
};
struct Unpaired {};
struct Controle {
  std::vector<Controlador> viewers;
};
struct Paired {
  std::string user_email;
  std::optional<std::string> secret;
};
struct Input {
  input::InputAction action;
};
struct StartStream {
  std::uint32_t max_fps = 0;
  std::optional<std::uint8_t> quality;
  std::optional<std::uint32_t> max_width;
};
struct StopStream {};
struct Power {
  PowerAction action = PowerAction::shutdown;
};
struct ListApps {
  std::string request_id;
  AppKind kind = AppKind::desktop;
};
struct ListMonitors {
  std::string request_id;
};
struct SetMonitor {
  std::optional<std::uint32_t> monitor;
};
struct SystemInfo {
  std::string request_id;
};
struct ForegroundInfo {
  std::string request_id;
};
struct ClipboardGet {
  std::string request_id;
};
struct ClipboardSet {
  std::string text;
};
struct ClipboardSetImage {
  std::string request_id;
  std::string image;  // Base64, decoded by its handler
};
struct ClipboardSync {
  bool enabled = false;
};
struct KeepAwake {
  bool enabled = false;
};
struct KeepAwakeInfo {
  std::string request_id;
};
struct Presentation {
  std::optional<bool> on;
  std::optional<bool> auto_;  // "auto"
};
struct PresentationInfo {
  std::string request_id;
};
struct RunAutomation {
  std::string request_id;
  std::vector<Passo> steps;
};
struct Brightness {
  std::string request_id;
  std::optional<std::uint8_t> level;
  std::optional<std::int16_t> delta;
};
struct Audio {
  bool enabled = false;
  float gain = 1.0f;
};
struct Media {
  input::MediaAction action = input::MediaAction::play_pause;
};
struct ListFiles {
  std::string request_id;
  std::string path;
  std::uint64_t offset = 0;
};
struct ReadFile {
  std::string transfer_id;
  std::string path;
};
struct WriteFileBegin {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
};
struct WriteFileChunk {
  std::string transfer_id;
  std::uint64_t seq = 0;
  std::string data;  // Base64, decoded by its handler
};
struct WriteFileEnd {
  std::string transfer_id;
};
struct CancelTransfer {
  std::string transfer_id;
};
struct LaunchApp {
  std::string id;
};
struct CloseApp {
  std::string id;
};
struct SetSchedule {
  std::vector<AgendaItem> items;
};
struct FocusApp {
  std::string id;
};
struct LaunchMany {
  std::string request_id;
  std::vector<std::string> apps;
  std::optional<std::vector<std::optional<Zona>>> zones;
};
struct WebrtcOffer {
  std::string session_id;
  std::string sdp;
};
struct WebrtcIce {
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
};
struct WebrtcClose {
  std::string session_id;
};
}  // namespace msg

struct ServerMessage {
  using Welcome = msg::Welcome;
  using Ack = msg::Ack;
  using Error = msg::Error;
  using PairCode = msg::PairCode;
  using Unpaired = msg::Unpaired;
  using Controle = msg::Controle;
  using Paired = msg::Paired;
  using Input = msg::Input;
  using StartStream = msg::StartStream;
  using StopStream = msg::StopStream;
  using Power = msg::Power;
  using ListApps = msg::ListApps;
  using ListMonitors = msg::ListMonitors;
  using SetMonitor = msg::SetMonitor;
  using SystemInfo = msg::SystemInfo;
  using ForegroundInfo = msg::ForegroundInfo;
  using ClipboardGet = msg::ClipboardGet;
  using ClipboardSet = msg::ClipboardSet;
  using ClipboardSetImage = msg::ClipboardSetImage;
  using ClipboardSync = msg::ClipboardSync;
  using KeepAwake = msg::KeepAwake;
  using KeepAwakeInfo = msg::KeepAwakeInfo;
  using Presentation = msg::Presentation;
  using PresentationInfo = msg::PresentationInfo;
  using RunAutomation = msg::RunAutomation;
  using Brightness = msg::Brightness;
  using Audio = msg::Audio;
  using Media = msg::Media;
  using ListFiles = msg::ListFiles;
  using ReadFile = msg::ReadFile;
  using WriteFileBegin = msg::WriteFileBegin;
  using WriteFileChunk = msg::WriteFileChunk;
  using WriteFileEnd = msg::WriteFileEnd;
  using CancelTransfer = msg::CancelTransfer;
  using LaunchApp = msg::LaunchApp;
  using CloseApp = msg::CloseApp;
  using SetSchedule = msg::SetSchedule;
  using FocusApp = msg::FocusApp;
  using LaunchMany = msg::LaunchMany;
  using WebrtcOffer = msg::WebrtcOffer;
  using WebrtcIce = msg::WebrtcIce;
  using WebrtcClose = msg::WebrtcClose;

  // The alternative's index is the kind's index.
  std::variant<Welcome, Ack, Error, PairCode, Unpaired, Controle, Paired, Input, StartStream, StopStream, Power,
               ListApps, ListMonitors, SetMonitor, SystemInfo, ForegroundInfo, ClipboardGet, ClipboardSet,
               ClipboardSetImage, ClipboardSync, KeepAwake, KeepAwakeInfo, Presentation, PresentationInfo,
               RunAutomation, Brightness, Audio, Media, ListFiles, ReadFile, WriteFileBegin, WriteFileChunk,
               WriteFileEnd, CancelTransfer, LaunchApp, CloseApp, SetSchedule, FocusApp, LaunchMany, WebrtcOffer,
               WebrtcIce, WebrtcClose>
      value;

  // The "type" name of the kind ("welcome" … "webrtc_close").
  std::string_view type() const;
};

// Reads one backend text into a message, or gives the refusal text. Refusals found while the
// text itself is read end with " at line L column C"; refusals of the field reading carry none.
rt::Result<ServerMessage> parse_server_message(std::string_view text);

// A copy of a received text for printing, with the value of every "secret" member (and the
// secret's place in the array forms of `welcome` and `paired`) replaced by "***". Works on any
// text, well-formed or not.
std::string mascarar_segredo(std::string_view text);

}  // namespace tarvonic::protocol
