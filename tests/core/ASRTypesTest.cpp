#include "core/ASRTypes.h"

#include <gtest/gtest.h>

using namespace tovrin;

TEST(ASRTypes, AudioSecondsFromByteCount) {
  EXPECT_DOUBLE_EQ(ASRResult::audioSecondsFor(48000), 1.5);
  EXPECT_DOUBLE_EQ(ASRResult::audioSecondsFor(0), 0.0);
  EXPECT_DOUBLE_EQ(ASRResult::audioSecondsFor(38400000), 1200.0);
  const PCMChunk empty{};
  EXPECT_TRUE(empty.pcm16k.empty());
  EXPECT_EQ(ASRResult::forAudio("", empty.pcm16k.size()), (ASRResult{"", 0.0}));
  EXPECT_EQ(ASRResult::forAudio("你好", 32000), (ASRResult{"你好", 1.0}));
}

TEST(ASRTypes, CapabilitiesAreAnOptionSet) {
  static_assert(ASRCapabilities::streamingPartials().rawValue == 1);
  static_assert(ASRCapabilities::hotwordVocabulary().rawValue == 2);
  static_assert(ASRCapabilities::contextBiasing().rawValue == 4);
  static_assert(ASRCapabilities::inlineAudioUpload().rawValue == 8);
  const auto oneShot = ASRCapabilities::contextBiasing() | ASRCapabilities::inlineAudioUpload();
  EXPECT_EQ(oneShot.rawValue, 12);
  EXPECT_TRUE(oneShot.contains(ASRCapabilities::contextBiasing()));
  EXPECT_FALSE(oneShot.contains(ASRCapabilities::streamingPartials()));
  EXPECT_FALSE(oneShot.contains(ASRCapabilities::contextBiasing() | ASRCapabilities::hotwordVocabulary()));
  EXPECT_TRUE(ASRCapabilities{}.isEmpty());
  auto c = ASRCapabilities::streamingPartials();
  c |= ASRCapabilities::streamingPartials();
  EXPECT_EQ(c, ASRCapabilities::streamingPartials());
  EXPECT_EQ((oneShot & ASRCapabilities::inlineAudioUpload()).rawValue, 8);
}

TEST(ASRTypes, ErrorsCompareByCaseAndPayload) {
  struct Row {
    ASRError a, b;
    bool equal;
  };
  const Row rows[] = {
      {ASRError::rateLimited(std::nullopt), ASRError::rateLimited(std::nullopt), true},
      {ASRError::rateLimited(std::nullopt), ASRError::rateLimited(0.0), false},
      {ASRError::rateLimited(1.5), ASRError::rateLimited(1.5), true},
      {ASRError::taskFailed("InvalidParameter", "a"), ASRError::taskFailed("InvalidParameter", "a"), true},
      {ASRError::taskFailed("InvalidParameter", "a"), ASRError::taskFailed("InvalidParameter", "b"), false},
      {ASRError::audioTooLong(300), ASRError::audioTooLong(300), true},
      {ASRError::audioTooLong(300), ASRError::audioTooLong(180), false},
      {ASRError::accountIssue("Arrearage"), ASRError::accountIssue("Arrearage"), true},
      {ASRError::network("x"), ASRError::network("y"), false},
      {ASRError::unauthorized(), ASRError::unauthorized(), true},
      {ASRError::unauthorized(), ASRError::timeout(), false},
      {ASRError::timeout(), ASRError::timeout(), true},
  };
  for (const auto& r : rows) EXPECT_EQ(r.a == r.b, r.equal) << r.a << " vs " << r.b;
}

TEST(ASRTypes, ErrorTravelsInsideItsException) {
  try {
    throw ASRException(ASRError::audioTooLong(300));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "audioTooLong(limitSeconds: 300)");
    const auto* ae = dynamic_cast<const ASRException*>(&e);
    ASSERT_NE(ae, nullptr);
    EXPECT_TRUE(ae->error.is<ASRError::AudioTooLong>());
    EXPECT_EQ(ae->error.as<ASRError::AudioTooLong>()->limitSeconds, 300);
  }
}

TEST(ASRTypes, SessionValuesCompareByValue) {
  ASRSessionConfig a{{"zh", "en"}, std::nullopt, true};
  ASRSessionConfig b = a;
  EXPECT_EQ(a, b);
  b.contextText = "Glossary: Kubernetes";
  EXPECT_NE(a, b);
  EXPECT_NE((ASRPartial{"你好", false}), (ASRPartial{"你好", true}));
}

TEST(ASRTypes, ATranscriptLongerThanItsAudioCanCarryIsTooLong) {
  // 50 code points a second, never fewer than 300.
  EXPECT_EQ(ASRResult::codePointBoundFor(0), 300u);
  EXPECT_EQ(ASRResult::codePointBoundFor(-1), 300u);
  EXPECT_EQ(ASRResult::codePointBoundFor(4), 300u);
  EXPECT_EQ(ASRResult::codePointBoundFor(60), 3000u);
  EXPECT_EQ(ASRResult::codePointBoundFor(1200), 60000u);
  struct Row {
    std::string text;
    double seconds;
    bool tooLong;
  };
  std::string han;
  for (int i = 0; i < 300; ++i) han += "字";  // 900 bytes, 300 code points
  const Row rows[] = {
      {"", 1, false},
      {std::string(300, 'a'), 1, false},
      {std::string(301, 'a'), 1, true},
      {han, 1, false},  // counted in code points, not bytes
      {han + "字", 1, true},
      {std::string(3000, 'a'), 60, false},
      {std::string(3001, 'a'), 60, true},
      {std::string(10 * 1024 * 1024, 'a'), 4, true},
  };
  for (const Row& r : rows) EXPECT_EQ(ASRResult::tooLongForAudio(r.text, r.seconds), r.tooLong) << r.text.size();
}
