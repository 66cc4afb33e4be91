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

}  // namespace
}  // namespace tovrin
