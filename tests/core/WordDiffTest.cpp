#include "core/PhoneticDistance.h"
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

struct CloseRow {
  std::string a;
  std::string b;
  bool close;
};

TEST(PhoneticDistanceTest, CloseTable) {
  const std::vector<CloseRow> rows = {
      {"Kubernetes", "kubernetes", true},   // case only
      {"ΣΟΦΙΑ", "σοφια", true},             // non-ASCII case only
      {"通义", "同义词", true},               // Han lengths 2 vs 3
      {"通义", "通义千问", false},            // Han lengths 2 vs 4
      {"claude", "cloud", true},            // distance 2
      {"claude", "clod", false},            // distance 3
      {"kitten", "sitting", false},         // distance 3
      {"flaw", "lawn", true},               // distance 2
      {"ab", "通义", true},                   // Latin vs Han: lengths only
      {"abcd", "通", false},                 // Latin vs Han: lengths 4 vs 1
      {"cafe\u0301", "cafx", true},          // e + combining acute is one character: distance 1
      {"👍🏽👍🏽", "ab", true},                  // two emoji characters vs two letters: distance 2
      {"👍🏽👍🏽👍🏽", "abc", false},
  };
  for (const CloseRow& row : rows) EXPECT_EQ(PhoneticDistance::close(row.a, row.b), row.close) << row.a << " / " << row.b;
}

TEST(PhoneticDistanceTest, EditDistanceCountsCharacters) {
  EXPECT_EQ(PhoneticDistance::editDistance("", ""), 0u);
  EXPECT_EQ(PhoneticDistance::editDistance("abc", ""), 3u);
  EXPECT_EQ(PhoneticDistance::editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(PhoneticDistance::editDistance("e\u0301x", "x"), 1u);
  EXPECT_EQ(PhoneticDistance::editDistance("👨‍👩‍👧", "👨"), 1u);
}

}  // namespace
}  // namespace tovrin
