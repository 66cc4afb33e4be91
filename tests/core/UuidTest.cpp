#include "core/Uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

using tovrin::Uuid;

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
  auto lower = Uuid::parse("9f8e7d6c-5b4a-4392-8170-a1b2c3d4e5f6");
  auto upper = Uuid::parse("9F8E7D6C-5B4A-4392-8170-A1B2C3D4E5F6");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->toString(), "9F8E7D6C-5B4A-4392-8170-A1B2C3D4E5F6");
  EXPECT_EQ(lower->bytes()[0], 0x9F);
  EXPECT_EQ(lower->bytes()[15], 0xF6);
  EXPECT_EQ(Uuid().toString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RejectsEveryOtherShape) {
  for (const char* bad :
       {"{9F8E7D6C-5B4A-4392-8170-A1B2C3D4E5F6}", "9F8E7D6C5B4A43928170A1B2C3D4E5F6",
        "9F8E7D6C-5B4A-4392-8170-A1B2C3D4E5F", "9F8E7D6C-5B4A-4392-8170-A1B2C3D4E5F67",
        "9F8E7D6C-5B4A4-392-8170-A1B2C3D4E5F6", "9G8E7D6C-5B4A-4392-8170-A1B2C3D4E5F6",
        " 9F8E7D6C-5B4A-4392-8170-A1B2C3D4E5F", "9F8E7D6C_5B4A_4392_8170_A1B2C3D4E5F6", "",
        "urn:uuid:9F8E7D6C-5B4A-4392-8170-A1B2", "9F8E7D6C-5B4A-4392-8170-A1B2C3D4E5F\xC3"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::random();
    const std::string s = u.toString();
    EXPECT_EQ(s[14], '4');
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'A' || s[19] == 'B') << s;
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, GeneratorCanBeReplacedAndRestored) {
  int n = 0;
  Uuid::setGeneratorForTesting([&] {
    std::array<std::uint8_t, 16> b{};
    b[15] = static_cast<std::uint8_t>(++n);
    return Uuid(b);
  });
  EXPECT_EQ(Uuid::random().toString(), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(Uuid::random().toString(), "00000000-0000-0000-0000-000000000002");
  Uuid::setGeneratorForTesting({});
  EXPECT_EQ(Uuid::random().toString()[14], '4');
}

TEST(Uuid, OrderingAndHashing) {
  auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  auto b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
  EXPECT_LT(a, b);
  std::unordered_set<Uuid> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}
