/*
 * Checks that the fast scan helpers split text into exactly the same characters as full grapheme
 * segmentation in text, and count the same number of them. The samples cover ASCII, mixed Han and
 * Latin, control characters, combining marks, emoji sequences, Hangul, full-width forms, invisible
 * format characters and malformed UTF-8. A second test pins how firstScalar decodes the first
 * scalar, including empty and broken input.
 */
#include "core/CharacterScan.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Text.h"

namespace tovrin {
namespace {

// The fast paths must give exactly what full segmentation gives, on texts that take
// them and on texts that must fall back.
TEST(CharacterScanTest, AgreesWithFullSegmentation) {
  const std::vector<std::string> samples = {
      "",
      "plain ascii, with punctuation!",
      "我们今天讨论一下这个方案，然后 deploy 到 Kubernetes。",
      "tab\there\nline feed",
      "cr lf\r\nline",
      "cafe\u0301 and e\u0301\u0302",
      "👍🏽 thumbs, 👨‍👩‍👧 family, 🇨🇳🇺🇸 flags",
      "한국어 텍스트",
      "ideographic\u3000space and 〃〆 marks, 〪 combining",
      "full-width ＡＢＣ１２３！",
      "soft\u00ADhyphen and zero\u200Bwidth and zwj\u200Dhere",
      "broken \xFF\xFE bytes \xE4\xB8 end",
      "over-long \xC1\x81 and \xE0\x82\xA0 and \xF0\x84\xB8\x80 forms",
      "ΣΟΦΙΑ ß İstanbul",
      "\u0301 leading mark",
  };
  for (const std::string& s : samples) {
    const auto full = text::graphemes(s);
    const auto fast = scan::characters(s);
    // Asserting the size first stops the index loop below from reading past the end of fast when
    // the counts differ. Each failure message carries the sample and the index.
    ASSERT_EQ(fast.size(), full.size()) << s;
    for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(fast[i], full[i]) << s << " @" << i;
    EXPECT_EQ(scan::characterCount(s), text::graphemeCount(s)) << s;
  }
}

TEST(CharacterScanTest, FirstScalar) {
  // Empty input has no first scalar and yields zero, not the replacement character.
  EXPECT_EQ(scan::firstScalar(""), 0u);
  EXPECT_EQ(scan::firstScalar("a"), U'a');
  EXPECT_EQ(scan::firstScalar("我们"), U'我');
  EXPECT_EQ(scan::firstScalar("👍🏽"), U'\U0001F44D');
  // 0xFF can never start a UTF-8 sequence, and the next case is a three-byte lead cut short after
  // two bytes. Both decode to U+FFFD.
  EXPECT_EQ(scan::firstScalar("\xFFx"), 0xFFFDu);
  EXPECT_EQ(scan::firstScalar("\xE4\xB8"), 0xFFFDu);
}

}  // namespace
}  // namespace tovrin
