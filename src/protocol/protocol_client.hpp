#pragma once
// Agent → backend messages (`ClientMessage`) and the records they carry, with their writer.
//
// Every message is written as one compact JSON object: "type" first, then the fields in the
// order they are declared here. An absent optional field is left out, never written as null;
// the only null ever written is a 32-bit float of `SystemSnapshot` that is not finite. Byte
// fields (`std::vector<std::uint8_t>`) are written as standard Base64 text. Texts from the
// system are made valid UTF-8 on the way, so any byte string may be put into a text field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvonic::json {
class Writer;
class Value;
}

namespace tarvonic::protocol {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Records carried in agent messages.

// One application (module `apps`).
struct AppInfo {
  std::string id;                   // bundle path; the process id in decimal for a running one
  std::string name;
  std::optional<std::string> icon;  // PNG of at most 64×64 pixels, already in standard Base64
};

// One display (module `capture`).
struct MonitorInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// The system metrics (module `system_info`). A float that is not finite is written as null.
struct SystemSnapshot {
  float cpu_percent = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t disk_used = 0;
  std::uint64_t disk_total = 0;
  std::string disk_name;
  std::uint64_t uptime_seconds = 0;
  std::optional<float> gpu_percent;
  std::optional<std::string> gpu_name;
  std::optional<float> temperature_celsius;
  std::uint64_t network_rx_bps = 0;
  std::uint64_t network_tx_bps = 0;
  std::optional<std::uint8_t> battery_percent;
  std::optional<bool> on_battery;  // absent when the power source is unknown
};

// The frontmost application (module `foreground`).
struct ForegroundApp {
  std::string name;
  std::string exe;                  // executable's file name, lower case
  std::optional<std::string> icon;  // PNG in standard Base64
  bool hidden = false;              // left out when false
};

// One row of a folder listing or one file on the clipboard (module `files`).
struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
};

// One page of a folder listing (module `files`).
struct Listing {
  std::string path;
  std::optional<std::string> parent;  // absent for the home folder
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;          // left out when 0
  std::vector<FileEntry> shortcuts;  // left out when empty
};

// The result of one application of a batch launch (module `lote`).
struct Resultado {
  std::string id;
  bool ok = false;
  std::optional<std::string> error;  // failure text, or the note of a success with a note
};

// The result of one automation step (module `automacao`).
struct ResultadoPasso {
  std::uint64_t index = 0;
  bool ok = false;
  std::optional<std::string> error;  // failure text, or the note of a success with a note
};

// The power source (module `awake`), written as a bare string "ac", "battery" or "unknown".
enum class PowerSource : std::uint8_t { Ac, Battery, Unknown };
std::string_view wire_name(PowerSource s);

// The image of a `clipboard` answer: its four members are written together or not at all.
struct ClipboardImage {
  Bytes image;             // PNG or JPEG file, written as Base64
  std::string image_mime;  // "image/png" or "image/jpeg"
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

// ---------------------------------------------------------------------------------------------
// The 22 agent messages, in their declaration order.

struct ClientMessage {
  // First message of every connection. The connection fills it from `AgentIdentity`.
  struct Hello {
    std::string device_id;
    std::string hostname;
    std::string os;
    std::string agent_version;
    std::optional<std::string> secret;   // the hello always carries it ("" when none is stored)
    std::optional<std::string> maquina;  // machine fingerprint, 64 lower-case hex digits
  };
  struct Heartbeat {};
  struct Unpair {};
  struct EncerrarControle {};
  struct AvisoDaTela {
    std::string mensagem;
  };
  struct AppList {
    std::string request_id;
    std::vector<AppInfo> apps;
    std::optional<std::string> error;  // the list could not be made: why (the list is then empty)
  };
  struct MonitorList {
    std::string request_id;
    std::vector<MonitorInfo> monitors;
    std::optional<std::uint32_t> selected;
    std::optional<std::string> error;  // the list could not be made: why
  };
  struct SystemStats {
    std::string request_id;
    SystemSnapshot stats;
    std::optional<std::string> error;  // the snapshot could not be taken: why (its figures are then zero)
  };
  struct ForegroundApp {
    std::string request_id;
    std::optional<protocol::ForegroundApp> app;
  };
  struct ClipboardImageSet {
    std::string request_id;
    std::optional<std::string> error;
  };
  struct Clipboard {
    std::string request_id;
    std::string text;
    std::vector<FileEntry> files;
    std::uint64_t ignored = 0;
    std::optional<ClipboardImage> image;  // image, image_mime, image_width, image_height
    std::optional<std::string> error;  // the clipboard could not be read: why
  };
  struct ClipboardChanged {
    std::string text;
  };
  struct KeepAwakeState {
    std::string request_id;
    bool enabled = false;
    bool holding = false;
    PowerSource source = PowerSource::Unknown;
  };
  struct PresentationState {
    std::string request_id;
    bool on = false;
    bool auto_ = false;  // written as "auto"
    std::optional<std::string> detected;
    bool supported = true;
  };
  struct LaunchManyResult {
    std::string request_id;
    std::vector<Resultado> results;
    std::optional<std::string> error;  // the batch was not run: why (no results)
  };
  struct AutomationResult {
    std::string request_id;
    std::vector<ResultadoPasso> results;
    std::optional<std::string> error;  // the automation was not run: why (no results)
  };
  struct BrightnessState {  // exactly one of level and error
    std::string request_id;
    std::optional<std::uint8_t> level;
    std::optional<std::string> error;
  };
  struct FileList {  // exactly one of listing and error
    std::string request_id;
    std::optional<Listing> listing;
    std::optional<std::string> error;
  };
  struct FileChunk {
    std::string transfer_id;
    std::uint64_t seq = 0;
    Bytes data;  // at most 65,536 bytes, written as Base64
  };
  struct FileDone {
    std::string transfer_id;
    bool ok = false;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> size;
  };
  struct WebrtcAnswer {
    std::string session_id;
    std::string sdp;
  };
  struct WebrtcIce {  // the end of gathering: empty candidate, neither mid nor index
    std::string session_id;
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint32_t> sdp_mline_index;
  };

  using Kind = std::variant<Hello, Heartbeat, Unpair, EncerrarControle, AvisoDaTela, AppList, MonitorList,
                            SystemStats, ForegroundApp, ClipboardImageSet, Clipboard, ClipboardChanged,
                            KeepAwakeState, PresentationState, LaunchManyResult, AutomationResult,
                            BrightnessState, FileList, FileChunk, FileDone, WebrtcAnswer, WebrtcIce>;

  template <class T>
    requires std::is_constructible_v<Kind, T&&>
  ClientMessage(T&& kind) : kind(std::forward<T>(kind)) {}

  Kind kind;
};

// The "type" value of the message.
std::string_view type_name(const ClientMessage& m);

// The message writer: the JSON text of one message. Never fails.
std::string serialize(const ClientMessage& m);
// The same, appended to `out` (lets a caller reuse one buffer).
void serialize_into(std::string& out, const ClientMessage& m);

// Record writers: each appends its JSON object (members in declaration order).
void write(json::Writer& w, const AppInfo& r);
void write(json::Writer& w, const MonitorInfo& r);
void write(json::Writer& w, const SystemSnapshot& r);
void write(json::Writer& w, const ForegroundApp& r);
void write(json::Writer& w, const FileEntry& r);
void write(json::Writer& w, const Listing& r);
void write(json::Writer& w, const Resultado& r);
void write(json::Writer& w, const ResultadoPasso& r);

// Dynamic-value forms, for the answers on the "perguntas" data channel: the same members and
// omissions as the record writers (the key order is the value writer's); 32-bit floats widened to
// 64 bits, a float that is not finite null. An absent frontmost application is null.
json::Value to_value(const AppInfo& r);
json::Value to_value(const std::vector<AppInfo>& apps);
json::Value to_value(const SystemSnapshot& r);
json::Value to_value(const std::optional<ForegroundApp>& r);

}  // namespace tarvonic::protocol
