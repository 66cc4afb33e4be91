/*
 * Cleans a model reply and decides whether to accept it, fall back to the raw transcript or insert
 * nothing. evaluate compares lower-cased cores of both texts, which keep no white space, line
 * breaks, punctuation or symbols. It checks an empty raw core, an empty reply, the blank marker,
 * an empty reply core, then the length ratio, an echo and shortness, in that order. Counts and
 * cuts use scan::characters segments rather than bytes.
 */
#include "core/OutputGuards.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/CharacterScan.h"
#include "core/Text.h"

namespace tovrin {

namespace {

constexpr std::string_view kFence = "```";

// Matched against a lower-cased head, so every entry must itself be lower case.
constexpr std::array<std::string_view, 5> kLeadIns{
    "here is the cleaned text:", "here's the cleaned text:", "cleaned text:",
    "以下是整理后的文字：", "整理后的文字："};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view trimSpacesTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a\r\nb" split on "\r\n" gives "a", "", "b".
std::vector<std::string_view> splitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find_first_of(seps, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Byte length of the first n characters, segmenting only as much of the text as that
// needs: a character boundary inside a piece of the text is also one of the whole text
// (the break rules never look ahead past the next character).
std::size_t prefixBytes(std::string_view s, std::size_t n) {
  // The window starts at 8 bytes per wanted character and grows fourfold until it holds more than
  // n characters or the whole text; the cut moves past continuation bytes so a UTF-8 sequence is
  // never split.
  for (std::size_t window = 8 * (n + 1);; window *= 4) {
    std::size_t cut = std::min(window, s.size());
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
    const std::vector<std::string_view> chars = scan::characters(s.substr(0, cut));
    if (chars.size() > n || cut == s.size()) {
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < n && i < chars.size(); ++i) bytes += chars[i].size();
      return bytes;
    }
  }
}

// True when the text has more than n characters, so a bare "``````" (6 characters) is left
// unchanged by unfence.
bool longerThan(std::string_view s, std::size_t n) { return prefixBytes(s, n) < s.size(); }

std::string unfence(std::string text) {
  if (!startsWith(text, kFence) || !endsWith(text, kFence) || !longerThan(text, 6)) return text;
  std::vector<std::string_view> lines = splitAny(text, "\n");
  if (lines.size() < 2) return text;
  lines.erase(lines.begin());
  // The whole opening line, language tag included, is dropped; the closing line only when it holds
  // nothing but the fence.
  if (trimSpacesTabs(lines.back()) == kFence) lines.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  return text::trim(joined);
}

std::string dropLeadIn(std::string text) {
  // The phrases are at most 25 characters long: lower-casing the head is enough.
  const std::string lowered = text::toLower(std::string_view(text).substr(0, prefixBytes(text, 32)));
  for (std::string_view phrase : kLeadIns) {
    if (!startsWith(lowered, phrase)) continue;
    // Remove as many characters as the phrase has, counted on the original text.
    const std::size_t cut = prefixBytes(text, scan::characterCount(phrase));
    return text::trim(std::string_view(text).substr(cut));
  }
  return text;
}

// Substring test in time linear in both texts (Knuth-Morris-Pratt): a reply may be
// half as long as a repetitive transcript, where a naive search turns quadratic.
bool containsLinear(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k] && ++k == needle.size()) return true;
  }
  return false;
}

// Text with no CR or LF is returned as is; otherwise the non-blank lines, trimmed of spaces and
// tabs, are joined by single spaces, so "a\r\n\r\n b" becomes "a b".
std::string flattenLines(const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out;
  for (std::string_view piece : splitAny(text, "\r\n")) {
    piece = trimSpacesTabs(piece);
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

}  // namespace

std::string_view OutputGuards::rawValue(Reason r) {
  switch (r) {
    case Reason::emptyOutput: return "emptyOutput";
    case Reason::lengthRatio: return "lengthRatio";
    case Reason::tooShort: return "tooShort";
    case Reason::substringEcho: return "substringEcho";
  }
  return {};
}

std::optional<OutputGuards::Reason> OutputGuards::reasonFromRawValue(std::string_view text) {
  for (Reason r : {Reason::emptyOutput, Reason::lengthRatio, Reason::tooShort, Reason::substringEcho})
    if (rawValue(r) == text) return r;
  return std::nullopt;
}

std::string OutputGuards::sanitize(std::string_view reply) {
  return dropLeadIn(unfence(text::trim(reply)));
}

std::string OutputGuards::core(std::string_view input) {
  std::u32string kept = text::toUtf32(input);
  std::erase_if(kept, [](char32_t c) {
    return text::isWhiteSpace(c) || text::isNewline(c) || text::isPunctuationOrSymbol(c);
  });
  return text::toUtf8(kept);
}

OutputGuards::Verdict OutputGuards::evaluate(std::string_view raw, std::string_view llmOutput,
                                             bool targetIsTerminal) {
  const std::string R = text::toLower(core(raw));
  if (R.empty()) return Blank{};

  const std::string T = text::trim(sanitize(llmOutput));
  if (T.empty()) return Fallback{std::string(raw), Reason::emptyOutput};
  // The marker anywhere in the sanitized reply means Blank, even with other text around it.
  if (T.find(blankMarker) != std::string::npos) return Blank{};

  const std::string O = text::toLower(core(T));
  if (O.empty()) return Blank{};

  const auto r = static_cast<long long>(scan::characterCount(R));
  const auto o = static_cast<long long>(scan::characterCount(O));
  // With r = 10 the limit is 80, so an 81-character output core falls back as lengthRatio.
  if (o > 4 * r + 40) return Fallback{std::string(raw), Reason::lengthRatio};
  // The products are truncated toward zero before comparing (r = 9 gives 4).
  if (o < static_cast<long long>(static_cast<double>(r) * 0.5) && containsLinear(R, O))
    return Fallback{std::string(raw), Reason::substringEcho};
  // Only raw cores of 20 or more characters can be tooShort; with r = 30 an output core under 6
  // characters fails, unless the echo test above caught it first.
  if (r >= 20 && o < static_cast<long long>(static_cast<double>(r) * 0.2))
    return Fallback{std::string(raw), Reason::tooShort};

  // Terminal targets get the accepted text on one line; others keep its line breaks.
  return Accept{targetIsTerminal ? flattenLines(T) : T};
}

}  // namespace tovrin
