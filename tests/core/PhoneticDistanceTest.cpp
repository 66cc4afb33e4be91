#include "core/PhoneticDistance.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin {
namespace {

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

// close() only asks whether the distance is at most 2; it must agree with the full
// distance on every pair, also on long words edited near both ends.
TEST(PhoneticDistanceTest, CloseAgreesWithEditDistance) {
  std::vector<std::string> words = {"", "a", "ab", "ba", "abc", "acb", "abcd", "dcba", "xabcx", "abcabc", "aabbcc",
                                    "bcabca", "kitten", "sitting", "sittin", "mitten", "kitte", "kittens", "e\u0301ab"};
  for (const auto& a : words)
    for (const auto& b : words)
      EXPECT_EQ(PhoneticDistance::close(a, b), PhoneticDistance::editDistance(a, b) <= 2) << a << " / " << b;

  const std::string base(20000, 'q');
  const auto edited = [&](std::initializer_list<std::size_t> at) {
    std::string s = base;
    for (std::size_t i : at) s[i] = 'z';
    return s;
  };
  EXPECT_TRUE(PhoneticDistance::close(base, edited({0, 19999})));
  EXPECT_FALSE(PhoneticDistance::close(base, edited({0, 10000, 19999})));
  EXPECT_TRUE(PhoneticDistance::close(base, base.substr(1) + "z"));   // delete at the start, insert at the end
  EXPECT_FALSE(PhoneticDistance::close(base, "zz" + base.substr(1) + "z"));
  EXPECT_FALSE(PhoneticDistance::close(base, base + "zzz"));
}

}  // namespace
}  // namespace tovrin
