#include "core/SettingsSnapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

using namespace tovrin;
using json::Json;
using std::chrono::system_clock;

namespace {

SettingsSnapshot decodeOk(const char* text) {
  auto s = SettingsSnapshot::decode(Json::parse(text));
  EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error().what());
  return s.ok() ? s.value() : SettingsSnapshot{};
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

SettingsSnapshot everythingSet() {
  SettingsSnapshot s;
  s.schemaVersion = 7;
  s.hotkeyKeyCode = 54;
  s.hotkeyDeviceMask = std::numeric_limits<std::uint64_t>::max();
  s.languageHints = {"en", "zh", "ja"};
  s.launchAtLogin = true;
  s.defaultLLMProviderID = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  s.defaultASRProviderID = Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  s.privacyExcludedBundleIDs = {"KeePassXC", "org.keepassxc.KeePassXC"};
  s.historyEnabled = false;
  s.historyRetentionDays = 0;
  s.soundCuesEnabled = false;
  s.enableITN = false;
  s.commandModeEnabled = false;
  s.streamingEnabled = false;
  s.handsFreeEnabled = true;
  s.cleanupEnabled = false;
  return s;
}

}  // namespace

TEST(SettingsSnapshot, DefaultsEncodeToThirteenKeysInFieldOrder) {
  const Json j = SettingsSnapshot{}.toJson();
  EXPECT_EQ(
      json::dump(j),
      R"({"schemaVersion":1,"hotkeyKeyCode":61,"hotkeyDeviceMask":64,"languageHints":["zh","en"],)"
      R"("launchAtLogin":false,"privacyExcludedBundleIDs":[],"historyEnabled":true,"soundCuesEnabled":true,)"
      R"("enableITN":true,"commandModeEnabled":true,"streamingEnabled":true,"handsFreeEnabled":false,)"
      R"("cleanupEnabled":true})");
  SettingsSnapshot withRetention;
  withRetention.historyRetentionDays = 30;
  EXPECT_EQ(withRetention.toJson().size(), 14u);
  EXPECT_EQ(keysOf(everythingSet().toJson()),
            (std::vector<std::string>{"schemaVersion", "hotkeyKeyCode", "hotkeyDeviceMask", "languageHints",
                                      "launchAtLogin", "defaultLLMProviderID", "defaultASRProviderID",
                                      "privacyExcludedBundleIDs", "historyEnabled", "historyRetentionDays",
                                      "soundCuesEnabled", "enableITN", "commandModeEnabled",
                                      "streamingEnabled", "handsFreeEnabled", "cleanupEnabled"}));
  EXPECT_EQ(everythingSet().toJson()["defaultLLMProviderID"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(SettingsSnapshot, EncodingRoundTrips) {
  for (const SettingsSnapshot& s : {SettingsSnapshot{}, everythingSet()}) {
    auto back = SettingsSnapshot::decode(json::parse(json::dump(s.toJson(), 2)));
    ASSERT_TRUE(back.ok()) << back.error().what();
    EXPECT_EQ(back.value(), s);
  }
}

TEST(SettingsSnapshot, MissingKeysAndNullsKeepTheDefaults) {
  EXPECT_EQ(decodeOk("{}"), SettingsSnapshot{});
  SettingsSnapshot only54;
  only54.hotkeyKeyCode = 54;
  EXPECT_EQ(decodeOk(R"({"hotkeyKeyCode":54})"), only54);

  // Every key null: the defaults, optional fields absent.
  Json allNull = everythingSet().toJson();
  for (auto it = allNull.begin(); it != allNull.end(); ++it) it.value() = nullptr;
  auto s = SettingsSnapshot::decode(allNull);
  ASSERT_TRUE(s.ok()) << s.error().what();
  EXPECT_EQ(s.value(), SettingsSnapshot{});

  EXPECT_TRUE(decodeOk(R"({"historyEnabled":null})").historyEnabled);
  EXPECT_FALSE(decodeOk(R"({"handsFreeEnabled":null})").handsFreeEnabled);
  EXPECT_FALSE(decodeOk(R"({"historyRetentionDays":null})").historyRetentionDays.has_value());
  EXPECT_EQ(decodeOk(R"({"unknown":{"a":[1]},"launchAtLogin":true})").launchAtLogin, true);
  // A whole-number float reads as the integer.
  EXPECT_EQ(decodeOk(R"({"hotkeyKeyCode":54.0})").hotkeyKeyCode, 54);
}

TEST(SettingsSnapshot, ABadValueFailsTheWholeDecoding) {
  // Each case is otherwise a complete, valid file.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"streamingEnabled", "yes"},
      {"streamingEnabled", 1},
      {"hotkeyDeviceMask", -1},
      {"hotkeyDeviceMask", 64.5},
      {"hotkeyDeviceMask", "64"},
      {"hotkeyKeyCode", 1.5},
      {"hotkeyKeyCode", Json::parse("9223372036854775808")},
      {"hotkeyKeyCode", true},
      {"schemaVersion", "1"},
      {"historyRetentionDays", 30.5},
      {"historyRetentionDays", "30"},
      {"historyRetentionDays", 1e300},
      {"hotkeyDeviceMask", 1e30},
      {"defaultLLMProviderID", "nope"},
      {"defaultASRProviderID", 5},
      {"defaultASRProviderID", "0F8FAD5BD9CB469FA16570867728950E"},
      {"languageHints", Json::parse(R"(["zh",1])")},
      {"languageHints", "zh"},
      {"privacyExcludedBundleIDs", Json::parse(R"([null])")},
      {"privacyExcludedBundleIDs", Json::object()},
      {"cleanupEnabled", Json::array()},
  };
  const Json valid = everythingSet().toJson();
  ASSERT_TRUE(SettingsSnapshot::decode(valid).ok());
  for (const auto& [key, value] : cases) {
    Json j = valid;
    j[key] = value;
    EXPECT_FALSE(SettingsSnapshot::decode(j).ok()) << key << " = " << value.dump();
  }
  for (const Json& j : {Json(nullptr), Json::array(), Json(3), Json("{}")}) {
    EXPECT_FALSE(SettingsSnapshot::decode(j).ok()) << j.dump();
  }
}

TEST(SettingsSnapshot, MaskTakesTheWholeUnsignedRange) {
  EXPECT_EQ(decodeOk(R"({"hotkeyDeviceMask":18446744073709551615})").hotkeyDeviceMask,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(decodeOk(R"({"hotkeyKeyCode":-9223372036854775808})").hotkeyKeyCode,
            std::numeric_limits<std::int64_t>::min());
}

TEST(SettingsSnapshot, MigrateRaisesOnlyOldSchemaVersions) {
  struct Case {
    std::int64_t in, out;
  };
  for (const auto& c :
       {Case{0, 1}, Case{-3, 1}, Case{std::numeric_limits<std::int64_t>::min(), 1}, Case{1, 1}, Case{7, 7}}) {
    SettingsSnapshot s = everythingSet();
    s.schemaVersion = c.in;
    SettingsSnapshot expected = everythingSet();
    expected.schemaVersion = c.out;
    EXPECT_EQ(SettingsSnapshot::migrate(s), expected) << c.in;
  }
}

TEST(SettingsSnapshot, EqualityIsFieldByFieldAndOrderSensitive) {
  SettingsSnapshot a, b;
  b.languageHints = {"en", "zh"};
  EXPECT_NE(a, b);
  b = a;
  b.historyRetentionDays = 0;
  EXPECT_NE(a, b);  // present-but-zero is not absent
  b = a;
  EXPECT_EQ(a, b);
}

TEST(SettingsSnapshot, RetentionBelowOneKeepsEverything) {
  const auto now = system_clock::time_point(std::chrono::seconds(1'750'000'000));
  for (std::optional<std::int64_t> days :
       {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{-5},
        std::optional<std::int64_t>{std::numeric_limits<std::int64_t>::min()}}) {
    SettingsSnapshot s;
    s.historyRetentionDays = days;
    EXPECT_FALSE(s.effectiveRetentionDays().has_value());
    EXPECT_FALSE(s.historyCutoff(now).has_value()) << (days ? *days : 999);
  }
}

TEST(SettingsSnapshot, RetentionCutoffIsExactAndNeverOverflows) {
  using std::chrono::hours;
  const auto now =
      system_clock::time_point(std::chrono::seconds(1'750'000'000) + std::chrono::milliseconds(250));
  EXPECT_EQ(SettingsSnapshot::retentionCutoff(1, now), now - hours(24));
  EXPECT_EQ(SettingsSnapshot::retentionCutoff(30, now), now - hours(24 * 30));
  // Reaching back beyond what the clock can represent prunes nothing rather than wrapping.
  for (std::int64_t days :
       {std::int64_t{200'000}, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(SettingsSnapshot::retentionCutoff(days, now).has_value()) << days;
  }
  // Just inside the range still gives a cutoff before now.
  auto far = SettingsSnapshot::retentionCutoff(100'000, now);
  ASSERT_TRUE(far.has_value());
  EXPECT_LT(*far, now);
  // And from the far ends of the clock.
  EXPECT_FALSE(SettingsSnapshot::retentionCutoff(1, system_clock::time_point::min()).has_value());
  auto fromMax = SettingsSnapshot::retentionCutoff(1, system_clock::time_point::max());
  ASSERT_TRUE(fromMax.has_value());
  EXPECT_EQ(*fromMax, system_clock::time_point::max() - hours(24));
}
