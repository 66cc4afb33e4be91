#include "core/CleanEnough.h"

#include <string>

#include "core/Text.h"

namespace tovrin {

namespace {

// The first code point of a non-empty UTF-8 text (a broken sequence reads as U+FFFD).
char32_t firstScalar(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || static_cast<int>(s.size()) < len) return 0xFFFD;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return c;
}

bool isSeparatorScalar(char32_t c) {
  return text::isPunctuationOrSymbol(c) || text::isWhiteSpace(c) || text::isNewline(c);
}

}  // namespace

bool CleanEnough::isCleanEnough(std::string_view input) {
  const std::string trimmed = text::trim(input);
  if (trimmed.empty()) return false;

  // Every punctuation mark, symbol or space becomes exactly one space, so the padded
  // fillers match whole words and runs of separators stay runs of spaces.
  const std::string lowered = text::toLower(trimmed);
  std::string search;
  search.reserve(lowered.size() + 2);
  search.push_back(' ');
  for (const std::string& g : text::graphemes(lowered)) {
    if (isSeparatorScalar(firstScalar(g)))
      search.push_back(' ');
    else
      search += g;
  }
  search.push_back(' ');

  for (std::string_view w : spokenPunctuation)
    if (search.find(w) != std::string::npos) return false;
  for (std::string_view w : fillers)
    if (search.find(w) != std::string::npos) return false;
  for (std::string_view w : selfCorrections)
    if (search.find(w) != std::string::npos) return false;

  const std::u32string scalars = text::toUtf32(trimmed);
  bool hasHan = false;
  for (char32_t c : scalars)
    if (text::isHan(c)) {
      hasHan = true;
      break;
    }

  int count = 0;
  if (hasHan) {
    for (char32_t c : scalars)
      if (!text::isWhiteSpace(c) && !text::isNewline(c)) ++count;
  } else {
    // Words split only at the space and the line feed; a tab does not separate.
    bool inWord = false;
    for (char32_t c : scalars) {
      const bool sep = c == U' ' || c == U'\n';
      if (!sep && !inWord) ++count;
      inWord = !sep;
    }
  }
  return count < lengthLimit;
}

}  // namespace tovrin
