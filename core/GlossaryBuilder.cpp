#include "core/GlossaryBuilder.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tovrin {

namespace {

// The deduplicated term list of all entries, as views into the entries (which outlive
// every use here), with an open-addressing index from text to position: dictionaries
// hold thousands of terms, and node-based hash sets spend most of their time allocating.
class TermTable {
 public:
  explicit TermTable(const std::vector<DictionaryEntry>& entries) {
    std::size_t texts = 0;
    for (const DictionaryEntry& e : entries) texts += 1 + e.aliases.size();
    std::size_t capacity = 16;
    while (capacity < 2 * texts) capacity *= 2;
    slots_.assign(capacity, 0);
    terms_.reserve(texts);
    for (const DictionaryEntry& e : entries) {
      add(e.canonical);
      for (const std::string& a : e.aliases) add(a);
    }
  }

  const std::vector<std::string_view>& terms() const { return terms_; }

  // The position of a term in the list, or nothing.
  std::optional<std::uint32_t> find(std::string_view t) const {
    for (std::size_t i = std::hash<std::string_view>{}(t) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) return std::nullopt;
      if (terms_[slots_[i] - 1] == t) return slots_[i] - 1;
    }
  }

 private:
  void add(std::string_view t) {
    if (t.empty()) return;
    for (std::size_t i = std::hash<std::string_view>{}(t) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) {
        terms_.push_back(t);
        slots_[i] = static_cast<std::uint32_t>(terms_.size());
        return;
      }
      if (terms_[slots_[i] - 1] == t) return;  // the first occurrence wins
    }
  }

  std::vector<std::uint32_t> slots_;  // 0: empty, else position + 1
  std::vector<std::string_view> terms_;
};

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
// only the rest pays for the ICU conversion. Returns `s` itself when nothing changes,
// else the folded text, kept in `buffer`.
std::string_view foldInto(std::string_view s, std::string& buffer) {
  bool ascii = true, upper = false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (ascii) {
    if (!upper) return s;
    buffer.assign(s);
    for (char& c : buffer)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return buffer;
  }
  const icu::Normalizer2* n = nfc();
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    // Lower-case ASCII and Han ideographs have no case and never compose with what
    // follows unless that is a combining mark, which itself takes the slow path.
    if ((c >= 0 && c < 0x80 && !(c >= 'A' && c <= 'Z')) || (c >= 0x4E00 && c <= 0x9FFF)) continue;
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED) || n == nullptr || !n->isInert(c)) {
      buffer = foldedSlow(s);
      return buffer;
    }
  }
  return s;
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
  const TermTable table(entries);
  return {table.terms().begin(), table.terms().end()};
}

std::optional<std::string> GlossaryBuilder::asrContext(const std::vector<DictionaryEntry>& entries) {
  const TermTable table(entries);
  const auto& terms = table.terms();
  if (terms.empty()) return std::nullopt;
  std::size_t size = 10;
  for (std::string_view t : terms) size += t.size() + 2;
  std::string out;
  out.reserve(size);
  out += "Glossary: ";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ", ";
    out += terms[i];
  }
  return out;
}

std::vector<std::string> GlossaryBuilder::glossary(std::string_view transcript,
                                                   const std::vector<DictionaryEntry>& entries, std::size_t limit) {
  const TermTable table(entries);
  const auto& all = table.terms();
  if (limit >= all.size()) return {all.begin(), all.end()};

  // The pinned entries' own term list first (its order can differ from the full list's
  // when a text appears in an unpinned entry before a pinned one).
  std::vector<bool> taken(all.size(), false);
  std::vector<std::string_view> result;
  const auto take = [&](std::string_view t) {
    const auto at = table.find(t);
    if (!at || taken[*at]) return;
    taken[*at] = true;
    result.push_back(all[*at]);
  };
  for (const DictionaryEntry& e : entries) {
    if (!e.pinned) continue;
    take(e.canonical);
    for (const std::string& a : e.aliases) take(a);
  }

  if (result.size() < limit) {
    std::string buffer;
    const ContainmentIndex index(std::string(foldInto(transcript, buffer)));
    for (std::size_t k = 0; k < all.size() && result.size() < limit; ++k) {
      if (taken[k] || !index.contains(foldInto(all[k], buffer))) continue;
      taken[k] = true;
      result.push_back(all[k]);
    }
  }
  if (result.size() > limit) result.resize(limit);
  return {result.begin(), result.end()};
}

}  // namespace tovrin
