#include "core/SnippetMasker.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include <unicode/uchar.h>

#include "core/CharacterScan.h"
#include "core/Text.h"

namespace tovrin {

namespace {

constexpr std::string_view kTokenOpen = "\xE2\x9F\xA6SNIPPET:";  // U+27E6
constexpr std::string_view kTokenClose = "\xE2\x9F\xA7";         // U+27E7

// Punctuation and white space (not symbols: an emoji trigger stays) are trimmed from
// a trigger's ends, judged by the first scalar of each character.
bool isTrimmable(std::string_view grapheme) {
  const char32_t c = scan::firstScalar(grapheme);
  return u_ispunct(static_cast<UChar32>(c)) || text::isWhiteSpace(c) || text::isNewline(c);
}

bool isAsciiAlnum(std::string_view grapheme) {
  if (grapheme.size() != 1) return false;
  const char c = grapheme[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lower-cases one character at a time (the same rule for the text and the triggers),
// and numbers the distinct lower-cased characters of the transcript so that windows
// compare as integers. Characters repeat a lot, so each distinct one is lower-cased
// once. Keys are views into the transcript, the triggers and the table's own strings,
// all of which outlive the table.
class CharacterTable {
 public:
  // The id of the lower-cased character, adding it when new.
  int intern(std::string_view grapheme) {
    const std::string_view lowered = lower(grapheme);
    return ids_.try_emplace(lowered, static_cast<int>(ids_.size())).first->second;
  }
  // The id of the lower-cased character, or nothing when the transcript lacks it.
  std::optional<int> find(std::string_view lowered) const {
    const auto it = ids_.find(lowered);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::string_view lower(std::string_view grapheme) {
    if (grapheme.size() == 1) return asciiLower(grapheme[0]);
    if (grapheme.size() == 3 && text::isHan(scan::firstScalar(grapheme))) return grapheme;  // no case
    auto it = lowered_.find(grapheme);
    if (it == lowered_.end()) it = lowered_.emplace(grapheme, text::toLower(grapheme)).first;
    return it->second;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  static std::string_view asciiLower(char c) {
    static const std::array<char, 256> table = [] {
      std::array<char, 256> t{};
      for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
      return t;
    }();
    return {&table[static_cast<unsigned char>(c)], 1};
  }

  std::unordered_map<std::string_view, std::string> lowered_;
  std::unordered_map<std::string_view, int> ids_;
};

struct Hit {
  std::size_t begin;  // first character of the window
  std::size_t end;    // one past the last
  std::string id;
};

}  // namespace

std::string SnippetMasker::token(std::string_view snippetID) {
  std::string out;
  out.reserve(kTokenOpen.size() + snippetID.size() + kTokenClose.size());
  out += kTokenOpen;
  out += snippetID;
  out += kTokenClose;
  return out;
}

SnippetMasker::MaskResult SnippetMasker::mask(std::string_view transcript, const std::vector<Snippet>& snippets) {
  MaskResult result;

  std::vector<const Snippet*> active;
  for (const Snippet& s : snippets)
    if (s.enabled && !s.trigger.empty()) active.push_back(&s);
  if (active.empty() || transcript.empty()) {
    result.masked = std::string(transcript);
    return result;
  }
  // Longest trigger first; equal lengths keep their stored order.
  struct Candidate {
    const Snippet* snippet;
    std::vector<std::string_view> chars;
  };
  std::vector<Candidate> ordered;
  ordered.reserve(active.size());
  for (const Snippet* s : active) ordered.push_back({s, scan::characters(s->trigger)});
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Candidate& a, const Candidate& b) { return a.chars.size() > b.chars.size(); });

  // The transcript's characters, their byte offsets and lower-cased ids.
  const std::vector<std::string_view> chars = scan::characters(transcript);
  const std::size_t n = chars.size();
  std::vector<std::size_t> offset(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + chars[i].size();
  CharacterTable table;
  std::vector<int> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = table.intern(chars[i]);

  // Where each character id occurs, in increasing order (one flat array per id range).
  std::vector<std::size_t> start(table.size() + 1, 0);
  for (int id : ids) ++start[static_cast<std::size_t>(id) + 1];
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  std::vector<std::size_t> positions(n);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) positions[fill[static_cast<std::size_t>(ids[i])]++] = i;
  }

  // Characters already replaced by a token: no later trigger may match there, and to
  // the boundary test they are the token's brackets, not letters.
  std::vector<bool> claimed(n, false);
  const auto alnumAt = [&](std::size_t i) { return !claimed[i] && isAsciiAlnum(chars[i]); };

  std::vector<Hit> hits;
  std::vector<int> key;
  std::vector<std::string_view> lowered;
  for (const Candidate& candidate : ordered) {
    const Snippet* snippet = candidate.snippet;
    // Normalise the trigger: lower-case each character, trim punctuation and spaces.
    lowered.clear();
    for (std::string_view g : candidate.chars) lowered.push_back(table.lower(g));
    std::size_t a = 0, b = lowered.size();
    while (a < b && isTrimmable(lowered[a])) ++a;
    while (b > a && isTrimmable(lowered[b - 1])) --b;
    if (a == b) continue;
    key.clear();
    bool present = true;
    for (std::size_t k = a; k < b && present; ++k) {
      const auto id = table.find(lowered[k]);
      if (id)
        key.push_back(*id);
      else
        present = false;  // a character the transcript never has: no match possible
    }
    if (!present) continue;
    const std::size_t m = key.size();
    if (m > n) continue;

    const auto first = static_cast<std::size_t>(key[0]);
    std::optional<std::size_t> found;
    for (std::size_t p = start[first]; p < start[first + 1] && !found; ++p) {
      const std::size_t i = positions[p];
      if (i + m > n) break;
      bool match = true;
      for (std::size_t k = 0; k < m && match; ++k) match = !claimed[i + k] && ids[i + k] == key[k];
      if (!match) continue;
      if (isAsciiAlnum(chars[i]) && i > 0 && alnumAt(i - 1)) continue;
      if (isAsciiAlnum(chars[i + m - 1]) && i + m < n && alnumAt(i + m)) continue;
      found = i;
    }
    if (!found) continue;

    for (std::size_t k = *found; k < *found + m; ++k) claimed[k] = true;
    hits.push_back({*found, *found + m, snippet->id});
    result.expansions[snippet->id] = snippet->body;
    result.hitIDs.push_back(snippet->id);
    if (snippet->requireConfirm) result.needsConfirm.push_back(snippet->id);
  }

  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.begin < y.begin; });
  std::string& out = result.masked;
  out.reserve(transcript.size() + hits.size() * 24);
  std::size_t at = 0;
  for (const Hit& h : hits) {
    out.append(transcript.substr(at, offset[h.begin] - at));
    out += token(h.id);
    at = offset[h.end];
  }
  out.append(transcript.substr(at));
  return result;
}

std::string SnippetMasker::unmask(std::string_view text, const std::map<std::string, std::string>& expansions) {
  std::string current(text);
  for (const auto& [id, body] : expansions) {
    const std::string tok = token(id);
    if (current.find(tok) == std::string::npos) continue;
    std::string next;
    next.reserve(current.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = current.find(tok, at)) != std::string::npos; at = hit + tok.size()) {
      next.append(current, at, hit - at);
      next += body;
    }
    next.append(current, at, std::string::npos);
    current = std::move(next);
  }
  return current;
}

bool SnippetMasker::tokensIntact(std::string_view text, const std::map<std::string, std::string>& expected) {
  for (const auto& entry : expected) {
    const std::string tok = token(entry.first);
    const std::size_t first = text.find(tok);
    if (first == std::string_view::npos) return false;
    if (text.find(tok, first + tok.size()) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace tovrin
