#pragma once
// Finds the one word that a correction of a past dictation replaced, so the pair can
// be learnt as a likely mis-hearing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin {

struct WordDiff {
  // Tokens: the pieces between spaces, line feeds, tabs, "，" and "。" (empty pieces
  // dropped). Other punctuation stays inside the tokens.
  static std::vector<std::string_view> tokens(std::string_view text);

  // (replaced token, replacement) when the edit replaced one token by one other token,
  // possibly at several places; nothing otherwise.
  static std::optional<std::pair<std::string, std::string>> singleSubstitution(std::string_view from,
                                                                               std::string_view to);
};

}  // namespace tovrin
