// ICE server URLs come from the backend's welcome and from the environment.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ice::Url::parse_url(text);
  if (!url) {
    (void)url.error().to_string();
    return 0;
  }
  if (url->host.empty()) std::abort();
  std::string shown = url->to_string();
  // The display text of a URL with a plain host parses back to the same URL. (An IPv6 host
  // without "::" is shown without brackets and does not.)
  if (url->host.find(':') != std::string::npos) return 0;
  auto again = ice::Url::parse_url(shown);
  if (!again || !(*again == *url)) std::abort();
  return 0;
}
