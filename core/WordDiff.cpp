/*
 * Splits text into tokens at ASCII blanks and at two full-width CJK punctuation marks. It then
 * compares two token lists position by position to find one consistent replacement. Tokens are
 * views into the caller's strings and live only as long as those strings. singleSubstitution
 * copies its answer into owned strings before returning.
 */
#include "core/WordDiff.h"

namespace tovrin {

namespace {
constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";   // U+FF0C
constexpr std::string_view kIdeographicStop = "\xE3\x80\x82";  // U+3002

// Length in bytes of the separator starting at i, or 0.
std::size_t separatorAt(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == ' ' || c == '\n' || c == '\t') return 1;
  // substr clamps at the end of the string, so near the end the three-byte comparison simply
  // fails; a lone lead byte is never a separator.
  const std::string_view rest = s.substr(i, 3);
  if (rest == kFullWidthComma || rest == kIdeographicStop) return 3;
  return 0;
}
}  // namespace

// start marks where the current token began. The i > start test drops the empty pieces between
// adjacent separators. For example, "a，b" splits at a 3-byte separator at index 1, giving "a" and
// "b".
std::vector<std::string_view> WordDiff::tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t sep = separatorAt(text, i);
    if (sep == 0) {
      ++i;
      continue;
    }
    if (i > start) out.push_back(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  // Flushes the last token when the text does not end in a separator.
  if (i > start) out.push_back(text.substr(start, i - start));
  return out;
}

std::optional<std::pair<std::string, std::string>> WordDiff::singleSubstitution(std::string_view from,
                                                                                std::string_view to) {
  const auto a = tokens(from);
  const auto b = tokens(to);
  // Different token counts mean an insertion or a deletion, not a substitution. Empty input never
  // yields a pair.
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  // Keeps the first differing pair, and every later difference must be the same pair. "a x b x" to
  // "a y b y" gives (x, y), but "a x b z" to "a y b w" gives nothing.
  std::optional<std::pair<std::string_view, std::string_view>> pair;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!pair)
      pair.emplace(a[i], b[i]);
    else if (pair->first != a[i] || pair->second != b[i])
      return std::nullopt;
  }
  // Identical token lists leave pair unset, so an unchanged text gives nothing.
  if (!pair || pair->first.empty() || pair->second.empty()) return std::nullopt;
  return std::make_pair(std::string(pair->first), std::string(pair->second));
}

}  // namespace tovrin
