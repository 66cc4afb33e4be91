#pragma once
// Derives from the hot-word dictionary the context text of one-shot recognition and
// the glossary block of a cleanup.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DictionaryRecords.h"

namespace tovrin {

struct GlossaryBuilder {
  // Each entry's canonical form then its aliases, in order; empty texts and exact
  // duplicates are skipped (the first occurrence wins).
  static std::vector<std::string> terms(const std::vector<DictionaryEntry>& entries);

  // "Glossary: " + all terms joined by ", "; nothing when there is no term.
  static std::optional<std::string> asrContext(const std::vector<DictionaryEntry>& entries);

  // At most `limit` terms: all of them when they fit; otherwise the pinned entries'
  // terms, then the other terms the transcript contains (case-insensitively), in
  // dictionary order.
  static std::vector<std::string> glossary(std::string_view transcript, const std::vector<DictionaryEntry>& entries,
                                           std::size_t limit);
};

}  // namespace tovrin
