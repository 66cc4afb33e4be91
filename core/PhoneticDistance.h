#pragma once
// Judges whether two words are close enough to be a mis-hearing of each other.
#include <cstddef>
#include <string_view>

namespace tovrin {

struct PhoneticDistance {
  // Equal ignoring case; else, with a Han ideograph in either word, lengths differing
  // by at most one character; else an edit distance of at most 2 characters.
  static bool close(std::string_view a, std::string_view b);

  // Levenshtein distance over user-perceived characters (insert, delete, substitute: 1 each).
  static std::size_t editDistance(std::string_view a, std::string_view b);
};

}  // namespace tovrin
