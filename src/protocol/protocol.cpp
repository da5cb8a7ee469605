#include "src/protocol/protocol.hpp"

#include <array>
#include <variant>

#include "src/protocol/input_read.hpp"
#include "src/util/json_reader.hpp"

namespace tarvonic::json::rd {

template <>
struct EnumNames<protocol::PowerAction> {
  static constexpr std::array<std::string_view, 3> names = {"shutdown", "restart", "suspend"};
};
template <>
struct EnumNames<protocol::AppKind> {
  static constexpr std::array<std::string_view, 3> names = {"desktop", "installed", "running"};
};

// A step: "wait_ms" for the step itself, every other member for its action.
template <>
struct Conv<protocol::Passo> {
  static bool read(Span v, protocol::Passo& out, Ctx& c);
};

using namespace protocol;

TARVONIC_JSON_RECORD(IceServer, "struct IceServer",
                     field<&R::urls>("urls", req),
                     field<&R::username>("username", opt),
                     field<&R::credential>("credential", opt));
TARVONIC_JSON_RECORD(Controlador, "struct Controlador",
                     field<&R::nome>("nome", def),
                     field<&R::aparelho>("aparelho", def));
TARVONIC_JSON_RECORD(Zona, "struct Zona",
                     field<&R::cols>("cols", req),
                     field<&R::rows>("rows", req),
                     field<&R::col>("col", req),
                     field<&R::row>("row", req),
                     field<&R::colspan>("colspan", def),
                     field<&R::rowspan>("rowspan", def));
TARVONIC_JSON_RECORD(AgendaItem, "struct AgendaItem",
                     field<&R::id>("id", req),
                     field<&R::name>("name", def),
                     field<&R::time>("time", req),
                     field<&R::days>("days", def),
                     field<&R::steps>("steps", def));

// The actions of steps (read from an object only: a step has no array form).
TARVONIC_JSON_RECORD(acao::Launch, "struct variant Acao::Launch",
                     field<&R::id>("id", req),
                     field<&R::zone>("zone", opt));
TARVONIC_JSON_RECORD(acao::Close, "struct variant Acao::Close",
                     field<&R::name>("name", req));
TARVONIC_JSON_RECORD(acao::CloseAll, "struct variant Acao::CloseAll");
TARVONIC_JSON_RECORD(acao::SaveAll, "struct variant Acao::SaveAll");
TARVONIC_JSON_RECORD(acao::Input, "struct variant Acao::Input",
                     field<&R::action>("action", req));
TARVONIC_JSON_RECORD(acao::Media, "struct variant Acao::Media",
                     field<&R::action>("action", req));
TARVONIC_JSON_RECORD(acao::Brightness, "struct variant Acao::Brightness",
                     field<&R::level>("level", opt),
                     field<&R::delta>("delta", opt));
TARVONIC_JSON_RECORD(acao::Power, "struct variant Acao::Power",
                     field<&R::action>("action", req));

// The message kinds.
TARVONIC_JSON_RECORD(msg::Welcome, "struct variant ServerMessage::Welcome",
                     field<&R::server_version>("server_version", req),
                     field<&R::ice_servers>("ice_servers", def),
                     field<&R::secret>("secret", opt));
TARVONIC_JSON_RECORD(msg::Ack, "struct variant ServerMessage::Ack");
TARVONIC_JSON_RECORD(msg::Error, "struct variant ServerMessage::Error",
                     field<&R::message>("message", req));
TARVONIC_JSON_RECORD(msg::PairCode, "struct variant ServerMessage::PairCode",
                     field<&R::code>("code", req),
                     field<&R::expires_in_seconds>("expires_in_seconds", req));
TARVONIC_JSON_RECORD(msg::Unpaired, "struct variant ServerMessage::Unpaired");
TARVONIC_JSON_RECORD(msg::Controle, "struct variant ServerMessage::Controle",
                     field<&R::viewers>("viewers", def));
TARVONIC_JSON_RECORD(msg::Paired, "struct variant ServerMessage::Paired",
                     field<&R::user_email>("user_email", req),
                     field<&R::secret>("secret", opt));
TARVONIC_JSON_RECORD(msg::Input, "struct variant ServerMessage::Input",
                     field<&R::action>("action", req));
TARVONIC_JSON_RECORD(msg::StartStream, "struct variant ServerMessage::StartStream",
                     field<&R::max_fps>("max_fps", req),
                     field<&R::quality>("quality", opt),
                     field<&R::max_width>("max_width", opt));
TARVONIC_JSON_RECORD(msg::StopStream, "struct variant ServerMessage::StopStream");
TARVONIC_JSON_RECORD(msg::Power, "struct variant ServerMessage::Power",
                     field<&R::action>("action", req));
TARVONIC_JSON_RECORD(msg::ListApps, "struct variant ServerMessage::ListApps",
                     field<&R::request_id>("request_id", req),
                     field<&R::kind>("kind", req));
TARVONIC_JSON_RECORD(msg::ListMonitors, "struct variant ServerMessage::ListMonitors",
                     field<&R::request_id>("request_id", req));
TARVONIC_JSON_RECORD(msg::SetMonitor, "struct variant ServerMessage::SetMonitor",
                     field<&R::monitor>("monitor", opt));
TARVONIC_JSON_RECORD(msg::SystemInfo, "struct variant ServerMessage::SystemInfo",
                     field<&R::request_id>("request_id", req));
TARVONIC_JSON_RECORD(msg::ForegroundInfo, "struct variant ServerMessage::ForegroundInfo",
                     field<&R::request_id>("request_id", req));
TARVONIC_JSON_RECORD(msg::ClipboardGet, "struct variant ServerMessage::ClipboardGet",
                     field<&R::request_id>("request_id", req));
TARVONIC_JSON_RECORD(msg::ClipboardSet, "struct variant ServerMessage::ClipboardSet",
                     field<&R::text>("text", req));
TARVONIC_JSON_RECORD(msg::ClipboardSetImage, "struct variant ServerMessage::ClipboardSetImage",
                     field<&R::request_id>("request_id", req),
                     field<&R::image>("image", req));
TARVONIC_JSON_RECORD(msg::ClipboardSync, "struct variant ServerMessage::ClipboardSync",
                     field<&R::enabled>("enabled", req));
TARVONIC_JSON_RECORD(msg::KeepAwake, "struct variant ServerMessage::KeepAwake",
                     field<&R::enabled>("enabled", req));
TARVONIC_JSON_RECORD(msg::KeepAwakeInfo, "struct variant ServerMessage::KeepAwakeInfo",
                     field<&R::request_id>("request_id", req));
TARVONIC_JSON_RECORD(msg::Presentation, "struct variant ServerMessage::Presentation",
                     field<&R::on>("on", opt),
                     field<&R::auto_>("auto", opt));
TARVONIC_JSON_RECORD(msg::PresentationInfo, "struct variant ServerMessage::PresentationInfo",
                     field<&R::request_id>("request_id", req));
TARVONIC_JSON_RECORD(msg::RunAutomation, "struct variant ServerMessage::RunAutomation",
                     field<&R::request_id>("request_id", req),
                     field<&R::steps>("steps", req));
TARVONIC_JSON_RECORD(msg::Brightness, "struct variant ServerMessage::Brightness",
                     field<&R::request_id>("request_id", req),
                     field<&R::level>("level", opt),
                     field<&R::delta>("delta", opt));
TARVONIC_JSON_RECORD(msg::Audio, "struct variant ServerMessage::Audio",
                     field<&R::enabled>("enabled", req),
                     field<&R::gain>("gain", def));
TARVONIC_JSON_RECORD(msg::Media, "struct variant ServerMessage::Media",
                     field<&R::action>("action", req));
TARVONIC_JSON_RECORD(msg::ListFiles, "struct variant ServerMessage::ListFiles",
                     field<&R::request_id>("request_id", req),
                     field<&R::path>("path", def),
                     field<&R::offset, Usize>("offset", def));
TARVONIC_JSON_RECORD(msg::ReadFile, "struct variant ServerMessage::ReadFile",
                     field<&R::transfer_id>("transfer_id", req),
                     field<&R::path>("path", req));
TARVONIC_JSON_RECORD(msg::WriteFileBegin, "struct variant ServerMessage::WriteFileBegin",
                     field<&R::transfer_id>("transfer_id", req),
                     field<&R::name>("name", req),
                     field<&R::size>("size", req));
TARVONIC_JSON_RECORD(msg::WriteFileChunk, "struct variant ServerMessage::WriteFileChunk",
                     field<&R::transfer_id>("transfer_id", req),
                     field<&R::seq>("seq", req),
                     field<&R::data>("data", req));
TARVONIC_JSON_RECORD(msg::WriteFileEnd, "struct variant ServerMessage::WriteFileEnd",
                     field<&R::transfer_id>("transfer_id", req));
TARVONIC_JSON_RECORD(msg::CancelTransfer, "struct variant ServerMessage::CancelTransfer",
                     field<&R::transfer_id>("transfer_id", req));
TARVONIC_JSON_RECORD(msg::LaunchApp, "struct variant ServerMessage::LaunchApp",
                     field<&R::id>("id", req));
TARVONIC_JSON_RECORD(msg::CloseApp, "struct variant ServerMessage::CloseApp",
                     field<&R::id>("id", req));
TARVONIC_JSON_RECORD(msg::SetSchedule, "struct variant ServerMessage::SetSchedule",
                     field<&R::items>("items", def));
TARVONIC_JSON_RECORD(msg::FocusApp, "struct variant ServerMessage::FocusApp",
                     field<&R::id>("id", req));
TARVONIC_JSON_RECORD(msg::LaunchMany, "struct variant ServerMessage::LaunchMany",
                     field<&R::request_id>("request_id", req),
                     field<&R::apps>("apps", req),
                     field<&R::zones>("zones", opt));
TARVONIC_JSON_RECORD(msg::WebrtcOffer, "struct variant ServerMessage::WebrtcOffer",
                     field<&R::session_id>("session_id", req),
                     field<&R::sdp>("sdp", req));
TARVONIC_JSON_RECORD(msg::WebrtcIce, "struct variant ServerMessage::WebrtcIce",
                     field<&R::session_id>("session_id", req),
                     field<&R::candidate>("candidate", req),
                     field<&R::sdp_mid>("sdp_mid", opt),
                     field<&R::sdp_mline_index>("sdp_mline_index", opt));
TARVONIC_JSON_RECORD(msg::WebrtcClose, "struct variant ServerMessage::WebrtcClose",
                     field<&R::session_id>("session_id", req));

}  // namespace tarvonic::json::rd

namespace tarvonic::protocol {

namespace {

namespace rd = json::rd;

// The "type" names of the kinds, in variant order, from the kinds themselves.
template <class V>
struct KindNames;
template <class... K>
struct KindNames<std::variant<K...>> {
  static constexpr std::array<std::string_view, sizeof...(K)> names{K::type...};
};
constexpr const auto& kind_names = KindNames<decltype(ServerMessage::value)>::names;

constexpr std::array<std::string_view, 8> acao_names = {"launch", "close",      "close_all", "save_all",
                                                        "input",  "media",      "brightness", "power"};

static_assert(std::variant_size_v<decltype(Acao::value)> == acao_names.size());

}  // namespace

std::string_view wire_name(PowerAction a) { return rd::EnumNames<PowerAction>::names[static_cast<std::size_t>(a)]; }

std::string_view display_name(PowerAction a) {
  switch (a) {
    case PowerAction::shutdown: return "Shutdown";
    case PowerAction::restart: return "Restart";
    case PowerAction::suspend: break;
  }
  return "Suspend";
}

std::string_view wire_name(AppKind k) { return rd::EnumNames<AppKind>::names[static_cast<std::size_t>(k)]; }

std::string_view ServerMessage::type() const { return kind_names[value.index()]; }

rt::Result<ServerMessage> parse_server_message(std::string_view text) {
  // Kept per thread so that reading needs no allocation once warm.
  thread_local rd::Tape tape;
  tape.clear();
  rd::Cursor cur(text, &tape);
  std::size_t kind = 0;
  rd::Span whole;
  if (!cur.tagged("type", kind_names, "internally tagged enum ServerMessage", kind, whole)) {
    return rt::fail(cur.message());
  }
  ServerMessage out;
  rd::Ctx ctx;
  if (!rd::read_tagged_fields(whole, kind, "type", out.value, ctx)) return rt::fail(std::move(ctx.err));
  if (cur.ws() >= 0) {
    cur.peek_error("trailing characters");
    return rt::fail(cur.message());
  }
  return out;
}

}  // namespace tarvonic::protocol

namespace tarvonic::json::rd {

bool Conv<protocol::Passo>::read(Span v, protocol::Passo& out, Ctx& c) {
  if (*v.p != '{') return c.wrong_type(v, "struct Passo");
  // One pass reads the wait (its faults come first) and finds the action's tag; the tag is read
  // after it, then the action's fields.
  std::string_view key;
  Span val;
  Span tag{};
  bool wait_seen = false;
  int tags = 0;
  Members it(v);
  while (it.next(key, val, c.scratch)) {
    if (key == "wait_ms") {
      if (wait_seen) return c.fail(duplicate_field("wait_ms"));
      wait_seen = true;
      if (!Conv<std::optional<std::uint32_t>>::read(val, out.wait_ms, c)) return false;
    } else if (key == "kind") {
      if (tags++ == 0) tag = val;
    }
  }
  if (tags == 0) return c.fail(missing_field("kind"));
  std::size_t kind = 0;
  if (!read_tag(tag, protocol::acao_names, kind, c)) return false;
  if (tags > 1) return c.fail(duplicate_field("kind"));
  // "wait_ms" and "kind" are no field of any action, so the action's reading skips them.
  return read_alternative(kind, v, "kind", out.acao.value, c);
}

}  // namespace tarvonic::json::rd
