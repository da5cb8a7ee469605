#pragma once
// Named threads. Linux keeps at most 15 bytes of a thread's name: longer names are shortened (cut
// at a UTF-8 character boundary), and naming never fails the caller.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace rt {

// The name the system will show: `name` cut to at most 15 bytes.
std::string short_thread_name(std::string_view name);
void set_thread_name(std::thread& t, std::string_view name);
void set_current_thread_name(std::string_view name);
// Starts `fn` on a new thread that carries `name` from its first instruction on.
// Throws std::system_error like std::thread when the thread cannot be created.
std::thread start_thread(std::string name, std::function<void()> fn);

}  // namespace rt
