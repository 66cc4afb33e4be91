#include "core/CleanEnough.h"

#include <string>

#include "core/CharacterScan.h"
#include "core/Text.h"

namespace tovrin {

namespace {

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
  for (std::string_view g : scan::characters(lowered)) {
    if (isSeparatorScalar(scan::firstScalar(g)))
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
