#include "core/Text.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace tovrin::text;

TEST(Text, GraphemesCountUserPerceivedCharacters) {
  struct Row {
    const char* text;
    std::size_t count;
  };
  const Row rows[] = {
      {"", 0},
      {"abc", 3},
      {"中文和English", 10},
      {"e\xCC\x81", 1},                                                                 // e + combining acute
      {"a\xCC\x8A\xCC\x81x", 2},                                                        // two combining marks
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family ZWJ
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 1},                                          // flag CN
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
      {"\r\n", 1},
      {"你好，世界！", 6},  // full-width punctuation
      {"\xE3\x80\x80", 1},  // U+3000
  };
  for (const auto& r : rows) {
    EXPECT_EQ(graphemeCount(r.text), r.count) << r.text;
    EXPECT_EQ(graphemes(r.text).size(), r.count) << r.text;
  }
}

TEST(Text, PrefixAndSuffixNeverSplitACharacter) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string s = "A" + family + "e\xCC\x81" + "中";
  EXPECT_EQ(graphemePrefix(s, 0), "");
  EXPECT_EQ(graphemePrefix(s, 1), "A");
  EXPECT_EQ(graphemePrefix(s, 2), "A" + family);
  EXPECT_EQ(graphemePrefix(s, 3), "A" + family + "e\xCC\x81");
  EXPECT_EQ(graphemePrefix(s, 99), s);
  EXPECT_EQ(graphemeSuffix(s, 0), "");
  EXPECT_EQ(graphemeSuffix(s, 2), "e\xCC\x81中");
  EXPECT_EQ(graphemeSuffix(s, 4), s);
  EXPECT_EQ(graphemeSuffix(s, 99), s);
  EXPECT_EQ(graphemePrefix(s, SIZE_MAX), s);  // "no limit" must not wrap around
  EXPECT_EQ(graphemeSuffix(s, SIZE_MAX), s);
  EXPECT_EQ(graphemes(s), (std::vector<std::string>{"A", family, "e\xCC\x81", "中"}));
}

TEST(Text, InvalidUtf8DoesNotBreakSegmentation) {
  const std::string s =
      "a\xff\xfe"
      "b";
  std::string joined;
  for (const auto& g : graphemes(s)) joined += g;
  EXPECT_EQ(joined, s);  // the bytes are kept, split somewhere sensible
  EXPECT_GE(graphemeCount(s), 3u);
  EXPECT_EQ(toUtf32(s), (std::u32string{U'a', 0xFFFD, 0xFFFD, U'b'}));
}

TEST(Text, LowerCasingUsesTheRootLocale) {
  EXPECT_EQ(toLower("Hello WORLD 中文"), "hello world 中文");
  EXPECT_EQ(toLower("STRASSE ß"), "strasse ß");
  EXPECT_EQ(toLower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + dot above
  EXPECT_EQ(toLower("ΟΔΟΣ"), "οδος");           // final sigma
  EXPECT_EQ(toLower("ＡＢＣ"), "ａｂｃ");       // full-width Latin
  EXPECT_EQ(toLower("I"), "i");                 // not Turkish
}

TEST(Text, CaseInsensitiveContainment) {
  struct Row {
    const char* haystack;
    const char* needle;
    bool expected;
  };
  const Row rows[] = {
      {"我在用 Kubernetes 部署", "kubernetes", true},
      {"我在用 KUBERNETES 部署", "Kubernetes", true},
      {"部署到k8s集群", "K8S", true},
      {"Straße", "STRASSE", true},            // full case folding
      {"cafe\xCC\x81", "CAF\xC3\x89", true},  // decomposed vs precomposed
      {"CAF\xC3\x89", "cafe\xCC\x81", true},
      {"café", "cafe", false},
      {"中文", "英文", false},
      {"abc", "", false},
      {"", "a", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(containsCaseInsensitive(r.haystack, r.needle), r.expected) << r.haystack << " / " << r.needle;
  }
}

TEST(Text, CodePointClasses) {
  for (char32_t c : {U'.',  U',',  U'!',  U'?',  U'-',  U'(', U'$', U'+',  U'~',  U'，', U'。',
                     U'！', U'？', U'（', U'）', U'、', U'—', U'…', U'「', U'》', U'¥',  U'😀'}) {
    EXPECT_TRUE(isPunctuationOrSymbol(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'中', U'1', U' ', U'\u3000', U'\u0301'}) {
    EXPECT_FALSE(isPunctuationOrSymbol(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u00A0', U'\u3000', U'\u2028', U'\u0085', U'\u2003'}) {
    EXPECT_TRUE(isWhiteSpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'中'})
    EXPECT_FALSE(isWhiteSpace(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u2028', U'\u2029'}) EXPECT_TRUE(isNewline(c));
  EXPECT_FALSE(isNewline(U' '));
  EXPECT_TRUE(isHan(U'\u4E00'));
  EXPECT_TRUE(isHan(U'\u9FFF'));
  EXPECT_FALSE(isHan(U'\u3400'));
  EXPECT_FALSE(isHan(U'，'));
  EXPECT_TRUE(isLetter(U'中'));
  EXPECT_TRUE(isLetter(U'é'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_FALSE(isLetter(U'\u0301'));
}

TEST(Text, Utf8RoundTrip) {
  const std::string s = "a中😀é\u3000";
  EXPECT_EQ(toUtf8(toUtf32(s)), s);
  EXPECT_EQ(toUtf32("😀"), std::u32string(U"😀"));
  EXPECT_EQ(toUtf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, TrimRemovesWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"  hello  ", "hello"},
      {"\n\t 中文 English \r\n", "中文 English"},
      {"\u3000你好\u3000", "你好"},
      {"\u2028a b\u0085", "a b"},
      {"   ", ""},
      {"", ""},
      {"\u00A0x\u00A0", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
      {"  \xff  ", "\xff"},    // invalid bytes inside are kept as they were
  };
  for (const auto& r : rows) EXPECT_EQ(trim(r.in), r.out) << r.in;
}

TEST(Text, ALeadIsShortWholeCodePointsAndSaysItWasCut) {
  const std::string mega(1 << 20, 'x');
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "通义";
  struct Row {
    std::string in;
    std::size_t max;
    bool oneLine;
    std::string out;
  };
  const Row rows[] = {
      {"Tovrin", 10, false, "Tovrin"},
      {"Tovrin", 6, false, "Tovrin"},
      {"Tovrin", 3, false, "Tov…"},
      {chinese, 3, false, "通义通…"},
      {mega, 5, false, "xxxxx…"},
      {"ab\U0001F600\U0001F600", 3, false, "ab\U0001F600…"},  // never half of a character
      {"第一行\n第二行", 10, false, "第一行\n第二行"},
      {"第一行\n第二行", 5, true, "第一行 第…"},
      {"", 5, false, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(lead(r.in, r.max, r.oneLine), r.out) << r.in.substr(0, 20);
}

TEST(Text, AnExcerptIsShortAndOnOneLine) {
  EXPECT_EQ(excerpt("你好，世界"), "你好，世界");
  EXPECT_EQ(excerpt("第一行\n第二行"), "第一行 第二行");
  EXPECT_EQ(excerpt("abcdef", 3), "abc…（共 6 字）");
  EXPECT_EQ(excerpt("一二三四五", 2), "一二…（共 5 字）") << "never splits a code point";
  const std::string huge(10 * 1024 * 1024, 'x');
  const std::string cut = excerpt(huge);
  EXPECT_LT(cut.size(), 100u);
  EXPECT_NE(cut.find("共 10485760 字"), std::string::npos);
}
