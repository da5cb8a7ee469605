#pragma once
// The ICE agent's logging facade. Silent until someone installs a sink; tests install a
// capturing one. Lines carry fixed texts, so callers build them with ice::log::fmt.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ice::log {

enum class Level : uint8_t { Error, Warning, Info, Debug, Trace };

// "error", "warning", "info", "debug", "trace"
std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view)>;

// Installs the sink that receives every line at `max_level` or more severe (an empty sink makes
// the facade silent again) and returns the one it replaces. The sink may be called from several
// threads at once.
Sink set_sink(Sink sink, Level max_level = Level::Trace);

// True when a line at this level would reach a sink; lets callers skip building the text.
bool enabled(Level level) noexcept;

void write(Level level, std::string_view line);

inline void error(std::string_view line) { if (enabled(Level::Error)) write(Level::Error, line); }
inline void warning(std::string_view line) { if (enabled(Level::Warning)) write(Level::Warning, line); }
inline void info(std::string_view line) { if (enabled(Level::Info)) write(Level::Info, line); }
inline void debug(std::string_view line) { if (enabled(Level::Debug)) write(Level::Debug, line); }
inline void trace(std::string_view line) { if (enabled(Level::Trace)) write(Level::Trace, line); }

// ---- "{}" formatting (libstdc++ 12 has no <format>) ----

namespace detail {
template <class T>
concept HasToStringMember = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToStringFree = requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string>;
};

template <class T>
void append(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    out += std::to_string(v);
  } else if constexpr (HasToStringMember<T>) {
    out += v.to_string();
  } else {
    static_assert(HasToStringFree<T>, "ice::log::fmt: no text form for this argument");
    out += to_string(v);
  }
}
}  // namespace detail

// Replaces each "{}" of the pattern, in order, by the text form of the next argument: strings as
// they are, numbers in decimal, other values through their to_string. Spare "{}" stay as they are.
template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  [[maybe_unused]] auto put_next = [&](auto const& arg) {
    auto at = pattern.find("{}");
    if (at == std::string_view::npos) return;
    out += pattern.substr(0, at);
    detail::append(out, arg);
    pattern.remove_prefix(at + 2);
  };
  (put_next(args), ...);
  out += pattern;
  return out;
}

// Lines logged while it lives (tests). Installs itself on construction and puts the previous
// sink back on destruction.
class Capture {
 public:
  struct Line {
    Level level;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  explicit Capture(Level max_level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  bool contains(Level level, std::string_view text) const;
  bool contains(std::string_view text) const;
  void clear();

 private:
  // Shared with the installed sink, which a logging thread may still hold for a moment after the
  // capture is gone.
  struct State {
    std::mutex mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace ice::log
