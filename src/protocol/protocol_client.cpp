#include "src/protocol/protocol_client.hpp"

#include "src/util/base64.hpp"
#include "src/util/json.hpp"
#include "src/util/json_writer.hpp"

#include <tuple>

namespace tarvonic::protocol {

namespace {

// A record is a table of fields: the member's wire name, where it is held, and whether it is
// left out when it holds its type's default (0, false, an empty list). Optional fields are left
// out when absent. The writer walks the table; adding a member is adding a row.
template <class R, class T, bool SkipDefault>
struct Field {
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T, false> field(std::string_view name, T R::*member) {
  return {name, member};
}
template <class R, class T>
constexpr Field<R, T, true> field_unless_default(std::string_view name, T R::*member) {
  return {name, member};
}

template <class R>
struct Record;  // fields (and for messages, "type")

// Records whose members are written into the enclosing object instead of as a nested one.
template <class R>
constexpr bool kInline = false;

using M = ClientMessage;

template <>
struct Record<AppInfo> {
  static constexpr auto fields =
      std::tuple{field("id", &AppInfo::id), field("name", &AppInfo::name), field("icon", &AppInfo::icon)};
};
template <>
struct Record<MonitorInfo> {
  static constexpr auto fields =
      std::tuple{field("id", &MonitorInfo::id), field("name", &MonitorInfo::name),
                 field("width", &MonitorInfo::width), field("height", &MonitorInfo::height),
                 field("primary", &MonitorInfo::primary)};
};
template <>
struct Record<SystemSnapshot> {
  using S = SystemSnapshot;
  static constexpr auto fields = std::tuple{
      field("cpu_percent", &S::cpu_percent),
      field("memory_used", &S::memory_used),
      field("memory_total", &S::memory_total),
      field("disk_used", &S::disk_used),
      field("disk_total", &S::disk_total),
      field("disk_name", &S::disk_name),
      field("uptime_seconds", &S::uptime_seconds),
      field("gpu_percent", &S::gpu_percent),
      field("gpu_name", &S::gpu_name),
      field("temperature_celsius", &S::temperature_celsius),
      field("network_rx_bps", &S::network_rx_bps),
      field("network_tx_bps", &S::network_tx_bps),
      field("battery_percent", &S::battery_percent),
      field("on_battery", &S::on_battery),
  };
};
template <>
struct Record<ForegroundApp> {
  static constexpr auto fields =
      std::tuple{field("name", &ForegroundApp::name), field("exe", &ForegroundApp::exe),
                 field("icon", &ForegroundApp::icon), field_unless_default("hidden", &ForegroundApp::hidden)};
};
template <>
struct Record<FileEntry> {
  static constexpr auto fields =
      std::tuple{field("name", &FileEntry::name), field("path", &FileEntry::path),
                 field("is_dir", &FileEntry::is_dir), field("size", &FileEntry::size)};
};
template <>
struct Record<Listing> {
  static constexpr auto fields = std::tuple{
      field("path", &Listing::path),
      field("parent", &Listing::parent),
      field("entries", &Listing::entries),
      field("total", &Listing::total),
      field_unless_default("offset", &Listing::offset),
      field_unless_default("shortcuts", &Listing::shortcuts),
  };
};
template <>
struct Record<Resultado> {
  static constexpr auto fields =
      std::tuple{field("id", &Resultado::id), field("ok", &Resultado::ok), field("error", &Resultado::error)};
};
template <>
struct Record<ResultadoPasso> {
  static constexpr auto fields = std::tuple{field("index", &ResultadoPasso::index), field("ok", &ResultadoPasso::ok),
                                            field("error", &ResultadoPasso::error)};
};
template <>
struct Record<ClipboardImage> {
  static constexpr auto fields =
      std::tuple{field("image", &ClipboardImage::image), field("image_mime", &ClipboardImage::image_mime),
                 field("image_width", &ClipboardImage::image_width),
                 field("image_height", &ClipboardImage::image_height)};
};
template <>
constexpr bool kInline<ClipboardImage> = true;

// Messages.
template <>
struct Record<M::Hello> {
  static constexpr std::string_view type = "hello";
  static constexpr auto fields = std::tuple{
      field("device_id", &M::Hello::device_id),         field("hostname", &M::Hello::hostname),
      field("os", &M::Hello::os),                       field("agent_version", &M::Hello::agent_version),
      field("secret", &M::Hello::secret),               field("maquina", &M::Hello::maquina),
  };
};
template <>
struct Record<M::Heartbeat> {
  static constexpr std::string_view type = "heartbeat";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<M::Unpair> {
  static constexpr std::string_view type = "unpair";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<M::EncerrarControle> {
  static constexpr std::string_view type = "encerrar_controle";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<M::AvisoDaTela> {
  static constexpr std::string_view type = "aviso_da_tela";
  static constexpr auto fields = std::tuple{field("mensagem", &M::AvisoDaTela::mensagem)};
};
template <>
struct Record<M::AppList> {
  static constexpr std::string_view type = "app_list";
  static constexpr auto fields =
      std::tuple{field("request_id", &M::AppList::request_id), field("apps", &M::AppList::apps)};
};
template <>
struct Record<M::MonitorList> {
  static constexpr std::string_view type = "monitor_list";
  static constexpr auto fields =
      std::tuple{field("request_id", &M::MonitorList::request_id), field("monitors", &M::MonitorList::monitors),
                 field("selected", &M::MonitorList::selected)};
};
template <>
struct Record<M::SystemStats> {
  static constexpr std::string_view type = "system_stats";
  static constexpr auto fields =
      std::tuple{field("request_id", &M::SystemStats::request_id), field("stats", &M::SystemStats::stats)};
};
template <>
struct Record<M::ForegroundApp> {
  static constexpr std::string_view type = "foreground_app";
  static constexpr auto fields =
      std::tuple{field("request_id", &M::ForegroundApp::request_id), field("app", &M::ForegroundApp::app)};
};
template <>
struct Record<M::ClipboardImageSet> {
  static constexpr std::string_view type = "clipboard_image_set";
  static constexpr auto fields = std::tuple{field("request_id", &M::ClipboardImageSet::request_id),
                                            field("error", &M::ClipboardImageSet::error)};
};
template <>
struct Record<M::Clipboard> {
  static constexpr std::string_view type = "clipboard";
  static constexpr auto fields =
      std::tuple{field("request_id", &M::Clipboard::request_id), field("text", &M::Clipboard::text),
                 field("files", &M::Clipboard::files), field("ignored", &M::Clipboard::ignored),
                 field("image", &M::Clipboard::image)};
};
template <>
struct Record<M::ClipboardChanged> {
  static constexpr std::string_view type = "clipboard_changed";
  static constexpr auto fields = std::tuple{field("text", &M::ClipboardChanged::text)};
};
template <>
struct Record<M::KeepAwakeState> {
  static constexpr std::string_view type = "keep_awake_state";
  static constexpr auto fields =
      std::tuple{field("request_id", &M::KeepAwakeState::request_id), field("enabled", &M::KeepAwakeState::enabled),
                 field("holding", &M::KeepAwakeState::holding), field("source", &M::KeepAwakeState::source)};
};
template <>
struct Record<M::PresentationState> {
  static constexpr std::string_view type = "presentation_state";
  static constexpr auto fields = std::tuple{
      field("request_id", &M::PresentationState::request_id), field("on", &M::PresentationState::on),
      field("auto", &M::PresentationState::auto_),            field("detected", &M::PresentationState::detected),
      field("supported", &M::PresentationState::supported),
  };
};
template <>
struct Record<M::LaunchManyResult> {
  static constexpr std::string_view type = "launch_many_result";
  static constexpr auto fields = std::tuple{field("request_id", &M::LaunchManyResult::request_id),
                                            field("results", &M::LaunchManyResult::results)};
};
template <>
struct Record<M::AutomationResult> {
  static constexpr std::string_view type = "automation_result";
  static constexpr auto fields = std::tuple{field("request_id", &M::AutomationResult::request_id),
                                            field("results", &M::AutomationResult::results)};
};
template <>
struct Record<M::BrightnessState> {
  static constexpr std::string_view type = "brightness_state";
  static constexpr auto fields =
      std::tuple{field("request_id", &M::BrightnessState::request_id), field("level", &M::BrightnessState::level),
                 field("error", &M::BrightnessState::error)};
};
template <>
struct Record<M::FileList> {
  static constexpr std::string_view type = "file_list";
  static constexpr auto fields = std::tuple{field("request_id", &M::FileList::request_id),
                                            field("listing", &M::FileList::listing), field("error", &M::FileList::error)};
};
template <>
struct Record<M::FileChunk> {
  static constexpr std::string_view type = "file_chunk";
  static constexpr auto fields = std::tuple{field("transfer_id", &M::FileChunk::transfer_id),
                                            field("seq", &M::FileChunk::seq), field("data", &M::FileChunk::data)};
};
template <>
struct Record<M::FileDone> {
  static constexpr std::string_view type = "file_done";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &M::FileDone::transfer_id), field("ok", &M::FileDone::ok),
                 field("detail", &M::FileDone::detail), field("size", &M::FileDone::size)};
};
template <>
struct Record<M::WebrtcAnswer> {
  static constexpr std::string_view type = "webrtc_answer";
  static constexpr auto fields =
      std::tuple{field("session_id", &M::WebrtcAnswer::session_id), field("sdp", &M::WebrtcAnswer::sdp)};
};
template <>
struct Record<M::WebrtcIce> {
  static constexpr std::string_view type = "webrtc_ice";
  static constexpr auto fields =
      std::tuple{field("session_id", &M::WebrtcIce::session_id), field("candidate", &M::WebrtcIce::candidate),
                 field("sdp_mid", &M::WebrtcIce::sdp_mid), field("sdp_mline_index", &M::WebrtcIce::sdp_mline_index)};
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool is_default(const T& v) {
  if constexpr (IsVector<T>::value)
    return v.empty();
  else
    return v == T{};
}

template <class R>
void write_members(json::Writer& w, const R& r);

template <class T>
void write_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, PowerSource>) {
    w.string(wire_name(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.base64(v);
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
}

template <class R, class T, bool SkipDefault>
void write_member(json::Writer& w, const R& r, const Field<R, T, SkipDefault>& f) {
  const T& v = r.*(f.member);
  if constexpr (IsOptional<T>::value) {
    if (!v) return;  // absent: left out, never null
    if constexpr (kInline<typename T::value_type>) {
      write_members(w, *v);
    } else {
      w.key(f.name);
      write_value(w, *v);
    }
  } else {
    if constexpr (SkipDefault)
      if (is_default(v)) return;
    w.key(f.name);
    write_value(w, v);
  }
}

template <class R>
void write_members(json::Writer& w, const R& r) {
  std::apply([&](const auto&... f) { (write_member(w, r, f), ...); }, Record<R>::fields);
}

template <class R>
void add_members(json::Value& obj, const R& r);

template <class T>
json::Value to_dynamic(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return json::Value(v);  // floats widened; a non-finite one becomes null
  } else if constexpr (std::is_same_v<T, PowerSource>) {
    return json::Value(wire_name(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return json::Value(base64::encode(v));
  } else if constexpr (IsVector<T>::value) {
    json::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_dynamic(e));
    return json::Value(std::move(a));
  } else {
    json::Value obj = json::Value::object();
    add_members(obj, v);
    return obj;
  }
}

template <class R, class T, bool SkipDefault>
void add_member(json::Value& obj, const R& r, const Field<R, T, SkipDefault>& f) {
  const T& v = r.*(f.member);
  if constexpr (IsOptional<T>::value) {
    if (!v) return;
    if constexpr (kInline<typename T::value_type>)
      add_members(obj, *v);
    else
      obj.push_back(std::string(f.name), to_dynamic(*v));
  } else {
    if constexpr (SkipDefault)
      if (is_default(v)) return;
    obj.push_back(std::string(f.name), to_dynamic(v));
  }
}

template <class R>
void add_members(json::Value& obj, const R& r) {
  std::apply([&](const auto&... f) { (add_member(obj, r, f), ...); }, Record<R>::fields);
}

// An upper bound of the written size for texts without escapes, so that a message is written
// into one allocation: growing a large buffer step by step costs more than writing it.
template <class R>
std::size_t members_size_hint(const R& r);

template <class T>
std::size_t size_hint(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 3;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return base64::encoded_size(v.size()) + 3;
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 2;
    for (const auto& e : v) n += size_hint(e) + 1;
    return n;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return 24;
  } else {
    return members_size_hint(v) + 2;
  }
}

template <class R>
std::size_t members_size_hint(const R& r) {
  return std::apply(
      [&](const auto&... f) {
        return (std::size_t{0} + ... + [&](const auto& field) -> std::size_t {
          const auto& v = r.*(field.member);
          using V = std::decay_t<decltype(v)>;
          if constexpr (IsOptional<V>::value)
            return v ? field.name.size() + 4 + size_hint(*v) : 0;
          else
            return field.name.size() + 4 + size_hint(v);
        }(f));
      },
      Record<R>::fields);
}

}  // namespace

std::string_view wire_name(PowerSource s) {
  switch (s) {
    case PowerSource::Ac: return "ac";
    case PowerSource::Battery: return "battery";
    case PowerSource::Unknown: break;
  }
  return "unknown";
}

std::string_view type_name(const ClientMessage& m) {
  return std::visit([](const auto& k) { return Record<std::decay_t<decltype(k)>>::type; }, m.kind);
}

void serialize_into(std::string& out, const ClientMessage& m) {
  json::Writer w(out);
  std::visit(
      [&](const auto& k) {
        w.begin_object();
        w.key("type").string(Record<std::decay_t<decltype(k)>>::type);
        write_members(w, k);
        w.end_object();
      },
      m.kind);
}

std::string serialize(const ClientMessage& m) {
  std::string out;
  out.reserve(std::visit([](const auto& k) { return 48 + members_size_hint(k); }, m.kind));
  serialize_into(out, m);
  return out;
}

void write(json::Writer& w, const AppInfo& r) { write_value(w, r); }
void write(json::Writer& w, const MonitorInfo& r) { write_value(w, r); }
void write(json::Writer& w, const SystemSnapshot& r) { write_value(w, r); }
void write(json::Writer& w, const ForegroundApp& r) { write_value(w, r); }
void write(json::Writer& w, const FileEntry& r) { write_value(w, r); }
void write(json::Writer& w, const Listing& r) { write_value(w, r); }
void write(json::Writer& w, const Resultado& r) { write_value(w, r); }
void write(json::Writer& w, const ResultadoPasso& r) { write_value(w, r); }

json::Value to_value(const AppInfo& r) { return to_dynamic(r); }
json::Value to_value(const std::vector<AppInfo>& apps) { return to_dynamic(apps); }
json::Value to_value(const SystemSnapshot& r) { return to_dynamic(r); }
json::Value to_value(const std::optional<ForegroundApp>& r) { return r ? to_dynamic(*r) : json::Value(nullptr); }

}  // namespace tarvonic::protocol
