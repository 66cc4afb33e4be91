/*
 * Tests OutputGuards, which judges a model's rewrite of a raw transcript. evaluate returns Blank,
 * Accept with the reply (flattened to one line when terminal is set), or Fallback carrying the raw
 * text unchanged and a Reason. sanitize strips a code fence and one leading "cleaned text" phrase.
 * core keeps only letters, digits and combining marks, and evaluate compares raw and reply by the
 * length and content of these cores. rawValue and reasonFromRawValue map Reason values to and from
 * their names.
 */
#include "core/OutputGuards.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin {
namespace {

using G = OutputGuards;

// Cycles through a to z, so every letters(n) starts with "abc", which the raw-core-9 echo rows
// depend on.
std::string letters(int n, char first = 'a') {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
  return s;
}
std::string repeatChar(int n, char c) { return std::string(static_cast<std::size_t>(n), c); }

struct Row {
  std::string name;
  std::string raw;
  std::string reply;
  bool terminal;
  G::Verdict expected;
};

TEST(OutputGuardsTest, EvaluateTable) {
  const std::string raw10 = "abcde fghij";  // core of 10 characters
  const std::string raw30 = letters(30);
  std::string han80, acute10, acute80;
  for (int i = 0; i < 80; ++i) han80 += "好";
  for (int i = 0; i < 10; ++i) acute10 += "e\u0301";
  for (int i = 0; i < 80; ++i) acute80 += "a\u0301";
  // Read from the rows, all on cores: a reply is accepted up to 8 times the raw core (80 for 10,
  // 81 fails). An echo is a piece of the raw core, matched case-insensitively, shorter than half
  // the raw core truncated: under 5 for 10, under 4 for 9. Too short is under a fifth truncated:
  // under 6 for 30, under 5 for 25, under 4 for 24. A raw core of 19 gives no too-short verdict.
  const std::vector<Row> rows = {
      {"raw of full-width stops is blank whatever the reply", "。。。", "hello", false, G::Blank{}},
      {"raw of spaces and symbols is blank", " \u3000 +++ ", "", false, G::Blank{}},
      {"reply of spaces and line feeds", raw10, " \n \n  ", false, G::Fallback{raw10, G::Reason::emptyOutput}},
      {"blank marker after other words", raw10, "ok sure [[BLANK]]", false, G::Blank{}},
      {"reply of only punctuation", raw10, "。！？…", false, G::Blank{}},
      {"reply core of 80 with raw core 10 is accepted", raw10, repeatChar(80, 'x'), false, G::Accept{repeatChar(80, 'x')}},
      {"reply core of 81 is too long", raw10, repeatChar(81, 'x'), false, G::Fallback{raw10, G::Reason::lengthRatio}},
      {"4-character piece of the raw is an echo", raw10, "BCDE", false, G::Fallback{raw10, G::Reason::substringEcho}},
      {"5-character piece is not an echo", raw10, "bcdef", false, G::Accept{"bcdef"}},
      {"echo compares cores across punctuation", raw10, "e, f-g!", false, G::Fallback{raw10, G::Reason::substringEcho}},
      {"short reply not in the raw with raw core 30", raw30, "zzzzz", false, G::Fallback{raw30, G::Reason::tooShort}},
      {"six characters is not too short for 30", raw30, "zzzzzz", false, G::Accept{"zzzzzz"}},
      {"raw core 19 is never too short", letters(19), "z", false, G::Accept{"z"}},
      {"raw core 24 truncates 4.8 to 4", letters(24), "zzzz", false, G::Accept{"zzzz"}},
      {"raw core 25 gives 5", letters(25), "zzzz", false, G::Fallback{letters(25), G::Reason::tooShort}},
      {"raw core 9 truncates the echo bound to 4", letters(9), "abc", false,
       G::Fallback{letters(9), G::Reason::substringEcho}},
      {"raw core 9, a four-character piece is no echo", letters(9), "abcd", false, G::Accept{"abcd"}},
      {"characters, not bytes: 10 Han vs 80 Han", "一二三四五六七八九十", han80, false, G::Accept{han80}},
      {"characters, not bytes: 10 Han vs 81 Han", "一二三四五六七八九十", han80 + "好", false,
       G::Fallback{"一二三四五六七八九十", G::Reason::lengthRatio}},
      {"combining marks count with their letter: 80 accepted", acute10, acute80, false, G::Accept{acute80}},
      {"combining marks count with their letter: 81 too long", acute10, acute80 + "a\u0301", false,
       G::Fallback{acute10, G::Reason::lengthRatio}},
      {"terminal flattens a blank line", raw10, "line one\n\n  line two  ", true, G::Accept{"line one line two"}},
      {"terminal flattens CR LF", raw10, "one\r\ntwo\r\nthree", true, G::Accept{"one two three"}},
      {"terminal leaves a single line alone", raw10, "one  two", true, G::Accept{"one  two"}},
      {"not terminal keeps line breaks", raw10, "one\n\ntwo", false, G::Accept{"one\n\ntwo"}},
      {"raw is returned unchanged on fallback", "  Abc de fgh ij  ", "", false,
       G::Fallback{"  Abc de fgh ij  ", G::Reason::emptyOutput}},
      {"two-line fence is empty output", raw10, "```\n```", false, G::Fallback{raw10, G::Reason::emptyOutput}},
  };
  // The row name is printed with any mismatch.
  for (const Row& row : rows) EXPECT_EQ(G::evaluate(row.raw, row.reply, row.terminal), row.expected) << row.name;
}

TEST(OutputGuardsTest, EchoOnRepetitiveText) {
  // Recognisers sometimes loop on one sound; the echo test must still be exact there.
  const std::string raw = std::string(2000, 'a');
  // Raw core 2000 gives an echo bound of 1000. The reply ends in 'b', so it is not a piece of the
  // raw and is accepted.
  EXPECT_EQ(G::evaluate(raw, std::string(999, 'a') + "b", false), (G::Verdict{G::Accept{std::string(999, 'a') + "b"}}));
  // 999 characters is under the bound of 1000 and is found in the raw, so it is an echo.
  EXPECT_EQ(G::evaluate(raw, std::string(999, 'a'), false), (G::Verdict{G::Fallback{raw, G::Reason::substringEcho}}));
  EXPECT_EQ(G::evaluate("xxabab" + std::string(20, 'c'), "abab", false),
            (G::Verdict{G::Fallback{"xxabab" + std::string(20, 'c'), G::Reason::substringEcho}}));
  // "aabaac" starts at index 3, after a false start at index 0 that fails on its sixth character;
  // a search that resumed past that mismatch would miss it.
  EXPECT_EQ(G::evaluate("aabaabaac" + std::string(20, 'd'), "aabaac", false),
            (G::Verdict{G::Fallback{"aabaabaac" + std::string(20, 'd'), G::Reason::substringEcho}}));
}

TEST(OutputGuardsTest, SanitizeTable) {
  // A fence is stripped only when it opens its own line. A missing closing fence leaves the
  // trailing backticks in place. The lead-in phrase matches in any case and only at the very
  // start, one phrase is removed, and the whitespace after it goes too. The fence is removed
  // before the phrase, as the last row shows.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"```text\nHello there.\n```", "Hello there."},
      {"```\n```", ""},
      {"```x```", "```x```"},
      {"```py\nline 1\nline 2\n  ```  ", "line 1\nline 2"},
      {"```\nno closing fence line\nstill text```", "no closing fence line\nstill text```"},
      {"``````", "``````"},                       // six characters: not a fence
      {"Here Is The Cleaned Text:  Hello", "Hello"},
      {"HERE'S THE CLEANED TEXT:\nHello", "Hello"},
      {"cleaned text: cleaned text: x", "cleaned text: x"},  // only one phrase goes
      {"Well, here is the cleaned text: x", "Well, here is the cleaned text: x"},
      {"以下是整理后的文字：你好", "你好"},
      {"整理后的文字： 你好", "你好"},
      {"  \n plain \n ", "plain"},
      {"```\nHere is the cleaned text: hi\n```", "hi"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(G::sanitize(in), out) << in;
}

TEST(OutputGuardsTest, LeadInCountsCharactersOfTheOriginal) {
  // "İ" lower-cases to two scalars; the removal still cuts exactly the phrase's length.
  EXPECT_EQ(G::sanitize("CLEANED TEXT:İx"), "İx");
}

TEST(OutputGuardsTest, CoreKeepsLettersDigitsAndMarks) {
  // The accent and combining mark stay. Punctuation, spaces including the ideographic space, the
  // emoji with its skin-tone modifier, and "$" are dropped.
  EXPECT_EQ(G::core("Hé\u0301llo, 世界！ 42 👍🏽\u3000$"), "Hé\u0301llo世界42");
  EXPECT_EQ(G::core(""), "");
}

TEST(OutputGuardsTest, ReasonRawValues) {
  // Every reason survives a round trip through its name.
  for (auto r : {G::Reason::emptyOutput, G::Reason::lengthRatio, G::Reason::tooShort, G::Reason::substringEcho})
    EXPECT_EQ(G::reasonFromRawValue(G::rawValue(r)), r);
  EXPECT_EQ(G::rawValue(G::Reason::substringEcho), "substringEcho");
  // Names match case-sensitively, and an unknown name gives nullopt.
  EXPECT_EQ(G::reasonFromRawValue("EmptyOutput"), std::nullopt);
  EXPECT_EQ(G::reasonFromRawValue("truncated"), std::nullopt);
}

}  // namespace
}  // namespace tovrin
