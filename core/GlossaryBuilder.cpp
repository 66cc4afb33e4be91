#include "core/GlossaryBuilder.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tovrin {

namespace {

// The term list as views into the entries (which outlive every use here).
std::vector<std::string_view> termViews(const std::vector<DictionaryEntry>& entries, bool pinnedOnly) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  const auto add = [&](const std::string& t) {
    if (!t.empty() && seen.insert(t).second) out.push_back(t);
  };
  for (const DictionaryEntry& e : entries) {
    if (pinnedOnly && !e.pinned) continue;
    add(e.canonical);
    for (const std::string& a : e.aliases) add(a);
  }
  return out;
}

const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_FAILURE(status) ? nullptr : n;
  }();
  return instance;
}

// Full case folding, then NFC: the form in which containment ignores letter case.
std::string foldedSlow(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  if (const icu::Normalizer2* n = nfc()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normalized = n->normalize(u, status);
    if (U_SUCCESS(status)) u = std::move(normalized);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Most terms are ASCII or Han, which folding and NFC leave alone or only lower-case;
// only the rest pays for the ICU conversion.
std::string folded(std::string_view s) {
  std::string out(s);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return out;
  const icu::Normalizer2* n = nfc();
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED) || n == nullptr || !n->isInert(c))
      return foldedSlow(s);
  }
  return std::string(s);
}

// Answers "does the folded transcript contain this folded term?" for many terms at
// once: every code point start of the transcript, keyed by its next eight bytes and
// sorted, so each term costs one binary search instead of a scan of the transcript.
class ContainmentIndex {
 public:
  explicit ContainmentIndex(std::string haystack) : hay_(std::move(haystack)) {
    keys_.reserve(hay_.size());
    for (std::size_t i = 0; i < hay_.size(); ++i)
      if ((static_cast<unsigned char>(hay_[i]) & 0xC0) != 0x80) keys_.push_back({pack(hay_, i), static_cast<std::uint32_t>(i)});
    std::sort(keys_.begin(), keys_.end());
  }

  bool contains(std::string_view needle) const {
    if (needle.empty() || needle.size() > hay_.size()) return false;
    const std::size_t prefix = std::min<std::size_t>(needle.size(), 8);
    const std::uint64_t lo = pack(needle, 0);
    const std::uint64_t hi = prefix == 8 ? lo : lo | (~std::uint64_t{0} >> (prefix * 8));
    auto it = std::lower_bound(keys_.begin(), keys_.end(), Key{lo, 0});
    for (; it != keys_.end() && it->key <= hi; ++it)
      if (std::string_view(hay_).substr(it->at, needle.size()) == needle) return true;
    return false;
  }

 private:
  struct Key {
    std::uint64_t key;
    std::uint32_t at;
    bool operator<(const Key& o) const { return key != o.key ? key < o.key : at < o.at; }
  };
  // Up to eight bytes from i, big-endian, zero-padded: equal prefixes sort together.
  static std::uint64_t pack(std::string_view s, std::size_t i) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k)
      v = (v << 8) | (i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u);
    return v;
  }

  std::string hay_;
  std::vector<Key> keys_;
};

}  // namespace

std::vector<std::string> GlossaryBuilder::terms(const std::vector<DictionaryEntry>& entries) {
  const auto views = termViews(entries, false);
  return {views.begin(), views.end()};
}

std::optional<std::string> GlossaryBuilder::asrContext(const std::vector<DictionaryEntry>& entries) {
  const auto views = termViews(entries, false);
  if (views.empty()) return std::nullopt;
  std::string out = "Glossary: ";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i) out += ", ";
    out += views[i];
  }
  return out;
}

std::vector<std::string> GlossaryBuilder::glossary(std::string_view transcript,
                                                   const std::vector<DictionaryEntry>& entries, std::size_t limit) {
  const auto all = termViews(entries, false);
  if (limit >= all.size()) return {all.begin(), all.end()};

  std::vector<std::string_view> result = termViews(entries, true);
  if (result.size() < limit) {
    std::unordered_set<std::string_view> taken(result.begin(), result.end());
    const ContainmentIndex index(folded(transcript));
    for (std::string_view term : all) {
      if (result.size() >= limit) break;
      if (taken.count(term)) continue;
      if (!index.contains(folded(term))) continue;
      result.push_back(term);
      taken.insert(term);
    }
  }
  if (result.size() > limit) result.resize(limit);
  return {result.begin(), result.end()};
}

}  // namespace tovrin
