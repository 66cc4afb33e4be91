#include "core/WordDiff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tovrin {
namespace {

using Pair = std::optional<std::pair<std::string, std::string>>;

struct DiffRow {
  std::string name;
  std::string from;
  std::string to;
  Pair expected;
};

TEST(WordDiffTest, SingleSubstitutionTable) {
  const std::vector<DiffRow> rows = {
      {"one word replaced", "I use cloud code daily", "I use Claude code daily", std::make_pair("cloud", "Claude")},
      {"same word replaced at two places", "cloud here and cloud there", "Claude here and Claude there",
       std::make_pair("cloud", "Claude")},
      {"two different replacements", "cloud here and code there", "Claude here and coat there", std::nullopt},
      {"different token counts", "a b c", "a b", std::nullopt},
      {"identical texts", "a b c", "a b c", std::nullopt},
      {"both empty", "", "", std::nullopt},
      {"only separators", " ，。", "\t\n", std::nullopt},
      {"case change counts as a replacement", "use github", "use GitHub", std::make_pair("github", "GitHub")},
      {"phrases between full-width commas", "我们今天，开会讨论方案。然后", "我们今天，开会讨论反案。然后",
       std::make_pair("开会讨论方案", "开会讨论反案")},
      {"other punctuation stays in the token", "call bob.", "call Bob.", std::make_pair("bob.", "Bob.")},
      {"tabs and line feeds split", "a\tb\nc", "a\tx\nc", std::make_pair("b", "x")},
      {"carriage return does not split", "a\r\nb", "a\r\nc", std::make_pair("b", "c")},
      {"a swap is two replacements", "x y", "y x", std::nullopt},
  };
  for (const DiffRow& row : rows) EXPECT_EQ(WordDiff::singleSubstitution(row.from, row.to), row.expected) << row.name;
}

TEST(WordDiffTest, TokensDropEmptyPieces) {
  const auto t = WordDiff::tokens("  a，，b。 c\t\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "a");
  EXPECT_EQ(t[1], "b");
  EXPECT_EQ(t[2], "c");
}

}  // namespace
}  // namespace tovrin
