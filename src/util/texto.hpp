#pragma once
// Small text helpers shared by the settings, the journal and the identity code.
#include <string>
#include <string_view>
#include <vector>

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

// The pieces of `texto` between its separators, in order: n separators give n + 1 pieces, empty
// ones included ("a,,b," gives "a", "", "b" and ""; "" gives one empty piece). The pieces point
// into `texto`, which must outlive them.
std::vector<std::string_view> dividir(std::string_view texto, std::string_view separador);
std::vector<std::string_view> dividir(std::string_view texto, char separador);

// Replaces every maximal ill-formed UTF-8 subpart by U+FFFD.
std::string utf8_com_substituicao(std::string_view s);

// The text between double quotes, with backslash escapes for quotes, backslashes and
// control characters: how paths are shown in journal lines.
std::string entre_aspas(std::string_view s);

// The text as one harmless console line: C0 controls other than TAB, DEL and the C1 controls
// (U+0080 to U+009F) become visible escapes ("\n", "\r", "\x1b", "\u0085"), and so does each byte
// that is not valid UTF-8 ("\xff"). The bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) are escaped too ("\u202e"): they make a terminal show a name or a line in
// another order than it was written. Everything else, accents and symbols included, is kept.
std::string escapar_controles(std::string_view s);
// Where a text too long loses its bytes: at its end, or in its middle, so that what closes it (the
// reason after a quoted text) still shows.
enum class Corte { fim, meio };
// The same, at most `limite` bytes long (`limite` of 64 or more): a text that does not fit is cut
// between characters or escapes (never inside one), where "… (mais N bytes)" stands for the N bytes
// of `s` left out: at the end, or (Corte::meio) between its start and its last quarter of `limite`,
// as "… (mais N bytes) …". Only the bytes that fit are looked at, so a huge text costs no more than
// a short one.
std::string escapar_controles(std::string_view s, std::size_t limite, Corte corte = Corte::fim);

}  // namespace tarvonic
