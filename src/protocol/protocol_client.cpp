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
template <auto Member, bool SkipDefault>
struct Field {
  static constexpr auto member = Member;
  std::string_view name;
};

// One row: `field<&R::member>("name")`, or `field_unless_default<&R::member>("name")`.
template <auto Member>
constexpr Field<Member, false> field(std::string_view name) {
  return {name};
}
template <auto Member>
constexpr Field<Member, true> field_unless_default(std::string_view name) {
  return {name};
}

template <class R>
struct Record;  // fields (and for messages, "type")

// Records whose members are written into the enclosing object instead of as a nested one.
template <class R>
constexpr bool kInline = false;

using M = ClientMessage;

template <>
struct Record<AppInfo> {
  using R = AppInfo;
  static constexpr auto fields = std::tuple{field<&R::id>("id"), field<&R::name>("name"), field<&R::icon>("icon")};
};
template <>
struct Record<MonitorInfo> {
  using R = MonitorInfo;
  static constexpr auto fields =
      std::tuple{field<&R::id>("id"), field<&R::name>("name"), field<&R::width>("width"), field<&R::height>("height"),
                 field<&R::primary>("primary")};
};
template <>
struct Record<SystemSnapshot> {
  using R = SystemSnapshot;
  static constexpr auto fields = std::tuple{
      field<&R::cpu_percent>("cpu_percent"),
      field<&R::memory_used>("memory_used"),
      field<&R::memory_total>("memory_total"),
      field<&R::disk_used>("disk_used"),
      field<&R::disk_total>("disk_total"),
      field<&R::disk_name>("disk_name"),
      field<&R::uptime_seconds>("uptime_seconds"),
      field<&R::gpu_percent>("gpu_percent"),
      field<&R::gpu_name>("gpu_name"),
      field<&R::temperature_celsius>("temperature_celsius"),
      field<&R::network_rx_bps>("network_rx_bps"),
      field<&R::network_tx_bps>("network_tx_bps"),
      field<&R::battery_percent>("battery_percent"),
      field<&R::on_battery>("on_battery"),
  };
};
template <>
struct Record<ForegroundApp> {
  using R = ForegroundApp;
  static constexpr auto fields =
      std::tuple{field<&R::name>("name"), field<&R::exe>("exe"), field<&R::icon>("icon"),
                 field_unless_default<&R::hidden>("hidden")};
};
template <>
struct Record<FileEntry> {
  using R = FileEntry;
  static constexpr auto fields =
      std::tuple{field<&R::name>("name"), field<&R::path>("path"), field<&R::is_dir>("is_dir"),
                 field<&R::size>("size")};
};
template <>
struct Record<Listing> {
  using R = Listing;
  static constexpr auto fields =
      std::tuple{field<&R::path>("path"), field<&R::parent>("parent"), field<&R::entries>("entries"),
                 field<&R::total>("total"), field_unless_default<&R::offset>("offset"),
                 field_unless_default<&R::shortcuts>("shortcuts")};
};
template <>
struct Record<Resultado> {
  using R = Resultado;
  static constexpr auto fields = std::tuple{field<&R::id>("id"), field<&R::ok>("ok"), field<&R::error>("error")};
};
template <>
struct Record<ResultadoPasso> {
  using R = ResultadoPasso;
  static constexpr auto fields = std::tuple{field<&R::index>("index"), field<&R::ok>("ok"), field<&R::error>("error")};
};
template <>
struct Record<ClipboardImage> {
  using R = ClipboardImage;
  static constexpr auto fields =
      std::tuple{field<&R::image>("image"), field<&R::image_mime>("image_mime"), field<&R::image_width>("image_width"),
                 field<&R::image_height>("image_height")};
};
template <>
constexpr bool kInline<ClipboardImage> = true;

// Messages.
template <>
struct Record<M::Hello> {
  using R = M::Hello;
  static constexpr std::string_view type = "hello";
  static constexpr auto fields =
      std::tuple{field<&R::device_id>("device_id"), field<&R::hostname>("hostname"), field<&R::os>("os"),
                 field<&R::agent_version>("agent_version"), field<&R::secret>("secret"), field<&R::maquina>("maquina")};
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
  using R = M::AvisoDaTela;
  static constexpr std::string_view type = "aviso_da_tela";
  static constexpr auto fields = std::tuple{field<&R::mensagem>("mensagem")};
};
template <>
struct Record<M::AppList> {
  using R = M::AppList;
  static constexpr std::string_view type = "app_list";
  static constexpr auto fields = std::tuple{field<&R::request_id>("request_id"), field<&R::apps>("apps"), field<&R::error>("error")};
};
template <>
struct Record<M::MonitorList> {
  using R = M::MonitorList;
  static constexpr std::string_view type = "monitor_list";
  static constexpr auto fields =
      std::tuple{field<&R::request_id>("request_id"), field<&R::monitors>("monitors"), field<&R::selected>("selected"),
                 field<&R::error>("error")};
};
template <>
struct Record<M::SystemStats> {
  using R = M::SystemStats;
  static constexpr std::string_view type = "system_stats";
  static constexpr auto fields = std::tuple{field<&R::request_id>("request_id"), field<&R::stats>("stats"), field<&R::error>("error")};
};
template <>
struct Record<M::ForegroundApp> {
  using R = M::ForegroundApp;
  static constexpr std::string_view type = "foreground_app";
  static constexpr auto fields = std::tuple{field<&R::request_id>("request_id"), field<&R::app>("app")};
};
template <>
struct Record<M::ClipboardImageSet> {
  using R = M::ClipboardImageSet;
  static constexpr std::string_view type = "clipboard_image_set";
  static constexpr auto fields = std::tuple{field<&R::request_id>("request_id"), field<&R::error>("error")};
};
template <>
struct Record<M::Clipboard> {
  using R = M::Clipboard;
  static constexpr std::string_view type = "clipboard";
  static constexpr auto fields =
      std::tuple{field<&R::request_id>("request_id"), field<&R::text>("text"), field<&R::files>("files"),
                 field<&R::ignored>("ignored"), field<&R::image>("image"), field<&R::error>("error")};
};
template <>
struct Record<M::ClipboardChanged> {
  using R = M::ClipboardChanged;
  static constexpr std::string_view type = "clipboard_changed";
  static constexpr auto fields = std::tuple{field<&R::text>("text")};
};
template <>
struct Record<M::KeepAwakeState> {
  using R = M::KeepAwakeState;
  static constexpr std::string_view type = "keep_awake_state";
  static constexpr auto fields =
      std::tuple{field<&R::request_id>("request_id"), field<&R::enabled>("enabled"), field<&R::holding>("holding"),
                 field<&R::source>("source")};
};
template <>
struct Record<M::PresentationState> {
  using R = M::PresentationState;
  static constexpr std::string_view type = "presentation_state";
  static constexpr auto fields =
      std::tuple{field<&R::request_id>("request_id"), field<&R::on>("on"), field<&R::auto_>("auto"),
                 field<&R::detected>("detected"), field<&R::supported>("supported")};
};
template <>
struct Record<M::LaunchManyResult> {
  using R = M::LaunchManyResult;
  static constexpr std::string_view type = "launch_many_result";
  static constexpr auto fields = std::tuple{field<&R::request_id>("request_id"), field<&R::results>("results"), field<&R::error>("error")};
};
template <>
struct Record<M::AutomationResult> {
  using R = M::AutomationResult;
  static constexpr std::string_view type = "automation_result";
  static constexpr auto fields = std::tuple{field<&R::request_id>("request_id"), field<&R::results>("results"), field<&R::error>("error")};
};
template <>
struct Record<M::BrightnessState> {
  using R = M::BrightnessState;
  static constexpr std::string_view type = "brightness_state";
  static constexpr auto fields =
      std::tuple{field<&R::request_id>("request_id"), field<&R::level>("level"), field<&R::error>("error")};
};
template <>
struct Record<M::FileList> {
  using R = M::FileList;
  static constexpr std::string_view type = "file_list";
  static constexpr auto fields =
      std::tuple{field<&R::request_id>("request_id"), field<&R::listing>("listing"), field<&R::error>("error")};
};
template <>
struct Record<M::FileChunk> {
  using R = M::FileChunk;
  static constexpr std::string_view type = "file_chunk";
  static constexpr auto fields =
      std::tuple{field<&R::transfer_id>("transfer_id"), field<&R::seq>("seq"), field<&R::data>("data")};
};
template <>
struct Record<M::FileDone> {
  using R = M::FileDone;
  static constexpr std::string_view type = "file_done";
  static constexpr auto fields =
      std::tuple{field<&R::transfer_id>("transfer_id"), field<&R::ok>("ok"), field<&R::detail>("detail"),
                 field<&R::size>("size")};
};
template <>
struct Record<M::WebrtcAnswer> {
  using R = M::WebrtcAnswer;
  static constexpr std::string_view type = "webrtc_answer";
  static constexpr auto fields = std::tuple{field<&R::session_id>("session_id"), field<&R::sdp>("sdp")};
};
template <>
struct Record<M::WebrtcIce> {
  using R = M::WebrtcIce;
  static constexpr std::string_view type = "webrtc_ice";
  static constexpr auto fields =
      std::tuple{field<&R::session_id>("session_id"), field<&R::candidate>("candidate"), field<&R::sdp_mid>("sdp_mid"),
                 field<&R::sdp_mline_index>("sdp_mline_index")};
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

template <class R, auto Member, bool SkipDefault>
void write_member(json::Writer& w, const R& r, const Field<Member, SkipDefault>& f) {
  const auto& v = r.*Member;
  using T = std::decay_t<decltype(v)>;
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

template <class R, auto Member, bool SkipDefault>
void add_member(json::Value& obj, const R& r, const Field<Member, SkipDefault>& f) {
  const auto& v = r.*Member;
  using T = std::decay_t<decltype(v)>;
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
