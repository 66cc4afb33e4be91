#pragma once
// Unicode text facilities on ICU. All text is UTF-8 std::string. "Characters" are
// user-perceived characters (extended grapheme clusters).
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::text {

std::size_t graphemeCount(std::string_view s);
// The first n user-perceived characters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view s, std::size_t n);
// The last n user-perceived characters.
std::string graphemeSuffix(std::string_view s, std::size_t n);
// Splits into user-perceived characters.
std::vector<std::string> graphemes(std::string_view s);

// Full lower-casing with the root locale (ß stays, İ -> i̇, final sigma handled).
std::string toLower(std::string_view s);
// Case-insensitive containment: full case folding + NFC on both sides.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);

// Code point tests.
bool isPunctuationOrSymbol(char32_t c);  // general categories P* and S*
bool isWhiteSpace(char32_t c);           // the White_Space property (U+3000 included)
bool isNewline(char32_t c);              // \n \r U+0085 U+2028 U+2029 and VT/FF
bool isHan(char32_t c);                  // U+4E00..U+9FFF
bool isLetter(char32_t c);               // general category L*

// Code points of a UTF-8 text (invalid bytes become U+FFFD).
std::u32string toUtf32(std::string_view s);
std::string toUtf8(std::u32string_view s);

// The start of a text for a short place (a list row, a tooltip, a spoken name): the text
// itself up to `maxCodePoints` code points, else its first ones followed by "…". Only
// as much of `s` is read as is kept, so a megabyte costs what a line does. With
// `oneLine`, each line break becomes a space.
std::string lead(std::string_view s, std::size_t maxCodePoints, bool oneLine = false);

// A text for a log line: the text itself up to `maxCodePoints` code points, else its
// first ones, "…" and its whole length ("…（共 N 字）"), so no line carries a long text.
std::string excerpt(std::string_view s, std::size_t maxCodePoints = 60);

// Trims White_Space and line breaks at both ends.
std::string trim(std::string_view s);

}  // namespace tovrin::text
