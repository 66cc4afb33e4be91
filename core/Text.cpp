#include "core/Text.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tovrin::text {

namespace {

// One character break iterator per thread, cloned from a shared prototype: creating
// one from the rules is far more expensive than cloning.
icu::BreakIterator* characterIterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  thread_local std::unique_ptr<icu::BreakIterator> local(prototype ? prototype->clone() : nullptr);
  return local.get();
}

// Byte offsets of every grapheme boundary of s, 0 and s.size() included. Native
// indices of a UTF-8 UText are byte offsets, so boundaries map straight back.
std::vector<std::size_t> boundaries(std::string_view s) {
  std::vector<std::size_t> out;
  out.push_back(0);
  if (s.empty()) return out;
  icu::BreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (it == nullptr || U_FAILURE(status)) {
    utext_close(ut);
    // Without ICU data every byte would still need a boundary; fall back to code points.
    std::size_t i = 0;
    while (i < s.size()) {
      UChar32 c;
      int64_t j = static_cast<int64_t>(i);
      U8_NEXT_OR_FFFD(s.data(), j, static_cast<int64_t>(s.size()), c);
      (void)c;
      i = static_cast<std::size_t>(j);
      out.push_back(i);
    }
    return out;
  }
  it->setText(ut, status);
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next())
    out.push_back(static_cast<std::size_t>(p));
  // Detach the iterator from the UText before closing it.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  it->setText(empty, status);
  utext_close(ut);
  utext_close(empty);
  if (out.back() != s.size()) out.push_back(s.size());
  return out;
}

icu::UnicodeString fromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toStd(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Decodes the code point at byte offset i (advancing i); invalid bytes read as U+FFFD.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  UChar32 c;
  int64_t j = static_cast<int64_t>(i);
  U8_NEXT_OR_FFFD(s.data(), j, static_cast<int64_t>(s.size()), c);
  i = static_cast<std::size_t>(j);
  return static_cast<char32_t>(c);
}

}  // namespace

std::size_t graphemeCount(std::string_view s) { return boundaries(s).size() - 1; }

std::string graphemePrefix(std::string_view s, std::size_t n) {
  const auto b = boundaries(s);
  if (n >= b.size() - 1) return std::string(s);  // b holds count + 1 offsets
  return std::string(s.substr(0, b[n]));
}

std::string graphemeSuffix(std::string_view s, std::size_t n) {
  const auto b = boundaries(s);
  if (n >= b.size() - 1) return std::string(s);
  return std::string(s.substr(b[b.size() - 1 - n]));
}

std::vector<std::string> graphemes(std::string_view s) {
  const auto b = boundaries(s);
  std::vector<std::string> out;
  out.reserve(b.size() - 1);
  for (std::size_t i = 0; i + 1 < b.size(); ++i) out.emplace_back(s.substr(b[i], b[i + 1] - b[i]));
  return out;
}

std::string toLower(std::string_view s) {
  icu::UnicodeString u = fromUtf8(s);
  u.toLower(icu::Locale::getRoot());
  return toStd(u);
}

namespace {
icu::UnicodeString foldedNfc(std::string_view s) {
  icu::UnicodeString u = fromUtf8(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return u;
  icu::UnicodeString out = nfc->normalize(u, status);
  return U_FAILURE(status) ? u : out;
}
}  // namespace

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  const icu::UnicodeString h = foldedNfc(haystack);
  const icu::UnicodeString n = foldedNfc(needle);
  if (n.isEmpty()) return false;
  return h.indexOf(n) >= 0;
}

bool isPunctuationOrSymbol(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isNewline(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

bool isHan(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

std::u32string toUtf32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(nextCodePoint(s, i));
  return out;
}

std::string toUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {
// The first `maxCodePoints` code points of `s` (line breaks as spaces when `oneLine`);
// `end` is where reading stopped.
std::string leadingCodePoints(std::string_view s, std::size_t maxCodePoints, bool oneLine, std::size_t& end) {
  std::string out;
  std::size_t i = 0, kept = 0;
  while (i < s.size() && kept < maxCodePoints) {
    const std::size_t start = i;
    const char32_t c = nextCodePoint(s, i);
    if (oneLine && isNewline(c)) out += ' ';
    else out.append(s.substr(start, i - start));
    ++kept;
  }
  end = i;
  return out;
}
}  // namespace

std::string lead(std::string_view s, std::size_t maxCodePoints, bool oneLine) {
  std::size_t end = 0;
  std::string out = leadingCodePoints(s, maxCodePoints, oneLine, end);
  return end < s.size() ? out + "…" : out;
}

std::string excerpt(std::string_view s, std::size_t maxCodePoints) {
  std::size_t i = 0;
  // One line: a line break would start a log line of the text's own.
  const std::string out = leadingCodePoints(s, maxCodePoints, true, i);
  if (i >= s.size()) return out;
  std::size_t total = maxCodePoints;
  while (i < s.size()) {
    nextCodePoint(s, i);
    ++total;
  }
  return out + "…（共 " + std::to_string(total) + " 字）";
}

std::string trim(std::string_view s) {
  // Scan forward once, remembering where the first kept code point starts and the
  // last one ends, so the bytes in between (even invalid ones) come back untouched.
  std::size_t begin = s.size(), end = 0, i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = nextCodePoint(s, i);
    if (!isWhiteSpace(c) && !isNewline(c)) {
      if (begin == s.size()) begin = start;
      end = i;
    }
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

}  // namespace tovrin::text
