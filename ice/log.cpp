#include "ice/log.hpp"

#include <atomic>
#include <memory>

namespace ice::log {
namespace {

std::mutex sink_mu;
std::shared_ptr<Sink> current_sink;  // guarded by sink_mu
// -1: silent; otherwise the least severe level that is written.
std::atomic<int> max_written{-1};
Level current_max = Level::Trace;  // guarded by sink_mu

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "trace";
}

Sink set_sink(Sink sink, Level max_level) {
  std::shared_ptr<Sink> old;
  {
    std::lock_guard lock(sink_mu);
    old = std::move(current_sink);
    if (sink) {
      current_sink = std::make_shared<Sink>(std::move(sink));
      current_max = max_level;
      max_written.store(int(max_level), std::memory_order_release);
    } else {
      max_written.store(-1, std::memory_order_release);
    }
  }
  return old ? *old : Sink{};
}

bool enabled(Level level) noexcept { return int(level) <= max_written.load(std::memory_order_acquire); }

void write(Level level, std::string_view line) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mu);
    if (!current_sink || int(level) > int(current_max)) return;
    sink = current_sink;
  }
  // Called outside the lock: a sink may log or swap sinks itself.
  (*sink)(level, line);
}

Capture::Capture(Level max_level) : state_(std::make_shared<State>()) {
  previous_ = set_sink(
      [state = state_](Level level, std::string_view text) {
        std::lock_guard lock(state->mu);
        state->lines.push_back({level, std::string(text)});
      },
      max_level);
}

Capture::~Capture() { set_sink(std::move(previous_)); }

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool Capture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(state_->mu);
  for (const auto& l : state_->lines)
    if (l.level == level && l.text == text) return true;
  return false;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mu);
  for (const auto& l : state_->lines)
    if (l.text == text) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace ice::log
