#pragma once
// Fast paths for user-perceived characters on the hot text steps of a dictation.
// Most dictated text is ASCII, Latin, CJK punctuation and Han ideographs, where every
// code point is a character of its own; only texts with anything else pay for the
// full segmentation of core/Text.h. Results are always the same as that segmentation.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/Text.h"

namespace tovrin::scan {

// Decodes the code point at byte offset i, advancing i; 0 bytes of progress never
// happen. A broken sequence reads as U+FFFD and advances by one byte.
inline char32_t next(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  // An over-long form (C1 81 for "A") is not that character: reading it as one would
  // count differently from the full segmentation, which sees broken bytes there.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortest[len]) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// The first code point of a text (U+FFFD for a broken sequence, 0 for an empty text).
inline char32_t firstScalar(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  return next(s, i);
}

// Code points that never join a neighbour into one character: tab, line feed,
// printable ASCII, Latin-1 to IPA and spacing modifiers, general punctuation, CJK
// punctuation, Han ideographs, full-width forms. (Carriage return is left out: CR LF
// is one character.)
inline bool standsAlone(char32_t c) {
  return c == 0x09 || c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x2FF) ||
         (c >= 0x2010 && c <= 0x2027) || (c >= 0x3001 && c <= 0x3029) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xFF01 && c <= 0xFF5E);
}

// Number of user-perceived characters.
inline std::size_t characterCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    if (!standsAlone(next(s, i))) return text::graphemeCount(s);
  }
  return count;
}

// The user-perceived characters, as views into `s`.
inline std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next(s, i);
    if (!standsAlone(c)) {
      out.clear();
      for (const std::string& g : text::graphemes(s)) {
        const std::size_t start = out.empty() ? 0 : static_cast<std::size_t>(out.back().data() + out.back().size() - s.data());
        out.push_back(s.substr(start, g.size()));
      }
      return out;
    }
    out.push_back(s.substr(at, i - at));
  }
  return out;
}

}  // namespace tovrin::scan
