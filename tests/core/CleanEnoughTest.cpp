/*
 * Table test for CleanEnough::isCleanEnough, the check that decides whether a transcript is
 * already good enough to be used as it is. Each row pairs a named text with its expected verdict.
 * The loop reports the row's name on any mismatch, so a failure shows which rule broke.
 */
#include "core/CleanEnough.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin {
namespace {

// Joins n copies of unit, putting sep only between them, so repeat("word", 16, " ") gives 16 words
// and 15 spaces. An n of zero or less yields an empty string.
std::string repeat(const std::string& unit, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i && !sep.empty()) out += sep;
    out += unit;
  }
  return out;
}

struct Row {
  std::string name;
  std::string text;
  bool clean;
};

TEST(CleanEnoughTest, Table) {
  // The rows pin the boundaries. Texts that are empty or only white space, including the
  // ideographic space, fail. Up to 15 Han-and-punctuation scalars or 15 words pass, and 16 fail.
  // Spaces and line feeds separate words, tabs do not, and runs of spaces count once. Fillers such
  // as um and er count only as whole words. Phrases such as comma, period and new line also fail
  // when they sit inside a longer word.
  const std::vector<Row> rows = {
      {"empty", "", false},
      {"only white space, ideographic space included", " \t\n\u3000 \r\n", false},
      {"filler um before a comma", "Um, let's ship it today", false},
      {"same text without the filler", "let's ship it today", true},
      {"uh padded by punctuation", "ship it, uh. today", false},
      {"um inside a word does not count", "umbrella and drum", true},
      {"filler at the very end", "ship it um", false},
      {"upper-case filler after lower-casing", "UM ship it", false},
      {"15 Han and punctuation scalars", "我今天去了商店买东西。我很开心", true},
      {"16 Han and punctuation scalars", "我今天去了商店买东西。我很开心。", false},
      {"spaces do not count as Han units", "我 今 天 去 了 商 店 买 东 西 。 我 很 开 心", true},
      {"15 words", repeat("word", 15, " "), true},
      {"16 words", repeat("word", 16, " "), false},
      {"16 words split by line feeds", repeat("word", 16, "\n"), false},
      {"16 tab-separated words are one word", repeat("word", 16, "\t"), true},
      {"runs of spaces do not add words", repeat("word", 15, "   "), true},
      {"然后 anywhere", "好的然后", false},
      {"应该是 anywhere", "应该是这样", false},
      {"不是", "这不是问题", false},
      {"我是说", "我是说明天", false},
      {"comma inside commander", "the commander arrived", false},
      {"period inside periodic", "a periodic table", false},
      {"new line needs exactly one separator", "new line", false},
      {"new, line leaves two spaces", "new, line", true},
      {"you know", "it is fine you know", false},
      {"no wait", "at three no wait four", false},
      {"问号", "加个问号", false},
      {"另起一段", "另起一段吧", false},
      {"er as a whole word", "well er fine", false},
      {"er inside a word", "never ever", true},
      {"full-width punctuation around the filler", "好，嗯，行", false},
      {"emoji and combining marks are not fillers", "café 👍🏽 ok", true},
  };
  // Each row is judged on its own text, so the order of the rows does not matter.
  for (const Row& row : rows) EXPECT_EQ(CleanEnough::isCleanEnough(row.text), row.clean) << row.name;
}

}  // namespace
}  // namespace tovrin
