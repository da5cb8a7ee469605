#pragma once
// Small text helpers shared by the settings, the journal and the identity code.
#include <string>
#include <string_view>

namespace tarvonic {

// Trims Unicode white space (the White_Space property) from both ends of UTF-8 text.
// Bytes that are not valid UTF-8 are never trimmed.
std::string_view aparar(std::string_view s);

constexpr char ascii_minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_maiuscula(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds only the letters A to Z; every other byte stays as it is.
std::string minusculas_ascii(std::string_view s);

// Upper case of every letter (Unicode case mapping, including ß to SS). Text that is not
// valid UTF-8 is upper-cased in its ASCII letters only.
std::string maiusculas(std::string_view s);
// Lower case of every letter (Unicode case mapping); invalid UTF-8 is folded in its ASCII letters.
std::string minusculas(std::string_view s);

bool utf8_valido(std::string_view s);

// Replaces every maximal ill-formed UTF-8 subpart by U+FFFD.
std::string utf8_com_substituicao(std::string_view s);

// The text between double quotes, with backslash escapes for quotes, backslashes and
// control characters: how paths are shown in journal lines.
std::string entre_aspas(std::string_view s);

// The text as one harmless console line: C0 controls other than TAB, DEL and the C1 controls
// (U+0080 to U+009F) become visible escapes ("\n", "\r", "\x1b", "\u0085"), and so does each byte
// that is not valid UTF-8 ("\xff"). Everything else, accents and symbols included, is kept.
std::string escapar_controles(std::string_view s);

}  // namespace tarvonic
