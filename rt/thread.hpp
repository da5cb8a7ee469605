#pragma once
// Named threads: every thread of the process starts through `start_thread` (or `start_jthread`
// where the owner stops it through a std::stop_token), so that `ps -L`, `top -H` and a debugger
// show what each one is for; the README's thread map lists them.
//
//   std::thread t = rt::start_thread("tarvonic-area", [this] { loop(); });
//
// Linux keeps at most 15 bytes of a thread's name: longer names are shortened (cut at a UTF-8
// character boundary), and naming never fails the caller.
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace rt {

// The name the system will show: `name` cut to at most 15 bytes.
std::string short_thread_name(std::string_view name);
void set_thread_name(std::thread& t, std::string_view name);
void set_thread_name(std::jthread& t, std::string_view name);
void set_current_thread_name(std::string_view name);

// Starts `fn` on a new thread that carries `name` from its first instruction on.
// Throws std::system_error like std::thread when the thread cannot be created.
// The name is also set from the caller's side before this returns, so that whoever started the
// thread sees it named at once, whether or not the thread has run yet.
template <class F>
std::thread start_thread(std::string name, F&& fn) {
  std::thread t([name, fn = std::forward<F>(fn)]() mutable {
    set_current_thread_name(name);
    std::move(fn)();
  });
  set_thread_name(t, name);
  return t;
}

// The same for a std::jthread: `fn` receives the thread's stop token.
template <class F>
std::jthread start_jthread(std::string name, F&& fn) {
  std::jthread t([name, fn = std::forward<F>(fn)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    std::move(fn)(std::move(stop));
  });
  set_thread_name(t, name);
  return t;
}

}  // namespace rt
