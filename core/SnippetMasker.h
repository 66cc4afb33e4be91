#pragma once
// Hides spoken snippet triggers from the cleanup model behind opaque tokens
// ("⟦SNIPPET:" + id + "⟧") and puts the snippet bodies back afterwards.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/DictionaryRecords.h"

namespace tovrin {

struct SnippetMasker {
  struct MaskResult {
    std::string masked;                            // the transcript with matched triggers replaced by tokens
    std::map<std::string, std::string> expansions;  // snippet id -> body, for the snippets that matched
    std::vector<std::string> hitIDs;               // matched snippets, in the order they were tried
    std::vector<std::string> needsConfirm;         // matched snippets that ask before inserting, same order
    bool operator==(const MaskResult&) const = default;
  };

  static std::string token(std::string_view snippetID);

  // Longest trigger first (stable for equal lengths); each trigger replaces its first
  // whole-word, case-insensitive occurrence. A trigger never matches inside or across a
  // token already placed for another snippet.
  static MaskResult mask(std::string_view transcript, const std::vector<Snippet>& snippets);

  // Every occurrence of each expansion's token replaced by its body.
  static std::string unmask(std::string_view text, const std::map<std::string, std::string>& expansions);

  // True when every expected token occurs exactly once (true for an empty map).
  static bool tokensIntact(std::string_view text, const std::map<std::string, std::string>& expected);
};

}  // namespace tovrin
