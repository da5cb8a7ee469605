#pragma once
// Unicode white space in UTF-8 texts (candidate lines, server URLs). Bytes that do not form a
// valid UTF-8 sequence are never white space.
#include <string_view>
#include <vector>

namespace ice::text {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The texts between runs of white space; white space at either end gives no empty field.
std::vector<std::string_view> split_white_space(std::string_view s);

// Without white space at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace ice::text
