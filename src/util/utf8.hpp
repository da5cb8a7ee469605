#pragma once
// Texts from the system (file names, window titles, host names) may hold bytes that are not
// UTF-8; JSON must not. Each maximal ill-formed subsequence (Unicode §3.9, "U+FFFD Substitution
// of Maximal Subparts") becomes one U+FFFD, so the result is the same as other decoders produce.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvonic::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence that starts at p[0] (1 to 4), or 0 when it is ill-formed;
// then `bad` receives the length of its maximal subpart (at least 1), which is replaced whole.
// n is the number of bytes available from p (at least 1).
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad);

bool is_valid(std::string_view bytes);

// The bytes as valid UTF-8: well-formed sequences kept, every maximal ill-formed subpart → U+FFFD.
std::string make_valid(std::string_view bytes);
void append_valid(std::string& out, std::string_view bytes);

// The UTF-8 bytes of one code point (which the caller keeps a Unicode scalar value).
void append_code_point(std::string& out, char32_t cp);

}  // namespace tarvonic::utf8
