#include "rt/thread.hpp"

#include <pthread.h>

namespace rt {

std::string short_thread_name(std::string_view name) {
  constexpr std::size_t max = 15;
  std::string s(name.substr(0, name.find('\0')));
  if (s.size() <= max) return s;
  std::size_t n = max;
  // Do not split a multi-byte character: back up over continuation bytes (10xxxxxx).
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

void set_thread_name(std::thread& t, std::string_view name) {
  if (!t.joinable()) return;
  (void)pthread_setname_np(t.native_handle(), short_thread_name(name).c_str());
}

void set_thread_name(std::jthread& t, std::string_view name) {
  if (!t.joinable()) return;
  (void)pthread_setname_np(t.native_handle(), short_thread_name(name).c_str());
}

void set_current_thread_name(std::string_view name) {
  (void)pthread_setname_np(pthread_self(), short_thread_name(name).c_str());
}

}  // namespace rt
