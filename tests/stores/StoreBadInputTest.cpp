// Every whole-file store meets the same damaged files: each time a clear log line, the
// store running on its defaults, and the user's bytes still on disk.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <functional>

#include "stores/DictionaryStore.h"
#include "stores/ProviderStore.h"
#include "stores/SettingsStore.h"
#include "stores/StoreTestFixture.h"
#include "stores/UsageStore.h"

namespace tovrin {
namespace {

using test::LogCapture;
using test::namesIn;
using test::readBytes;
using test::writeBytes;

struct StoreKind {
  const char* label;
  QString fileName;
  QString category;
  QByteArray wrongTypeInOneRecord;
  // Opens the store, checks it runs on its defaults, then changes something and saves.
  // Returns whether the file was written.
  std::function<bool(const QString& root)> openCheckAndSave;
};

struct Damage {
  const char* label;
  std::function<QByteArray(const StoreKind&)> bytes;
};

const StoreKind kStores[] = {
    {"settings", QStringLiteral("settings.json"), QStringLiteral("com.tovrin.app.store"),
     R"({"historyEnabled": true, "privacyExcludedBundleIDs": ["KeePassXC", 7]})",
     [](const QString& root) {
       SettingsStore s(root);
       EXPECT_EQ(s.settings(), SettingsSnapshot{});
       auto v = s.settings();
       v.cleanupEnabled = false;
       s.setSettings(v);
       return s.save();
     }},
    {"providers", QStringLiteral("providers.json"), QStringLiteral("com.tovrin.app.store"),
     R"({"llm": [{"id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "displayName": 5}], "asr": []})",
     [](const QString& root) {
       ProviderStore s(root);
       EXPECT_EQ(s.payload().llm.size(), 1u);
       EXPECT_EQ(s.payload().asr.size(), 1u);
       s.addLLM(ProviderPresets::makeDefaultLLM("provider-x"), true);
       return QFileInfo(root + QStringLiteral("/providers.json")).isFile();
     }},
    {"dictionary", QStringLiteral("dictionary.json"), QStringLiteral("com.tovrin.app.store"),
     R"({"entries": [], "replacements": [], "snippets": [], "learnCandidates": [{"from": "a", "to": "b", "count": 1.5}]})",
     [](const QString& root) {
       DictionaryStore s(root);
       EXPECT_EQ(s.payload(), DictionaryPayload{});
       s.recordCorrection("a", "b");
       s.waitForWrites();
       return QFileInfo(root + QStringLiteral("/dictionary.json")).isFile();
     }},
    {"usage", QStringLiteral("usage.json"), QStringLiteral("com.tovrin.app.usage"),
     R"({"totalAudioSeconds": 1, "totalLLMInputTokens": -3, "totalLLMOutputTokens": 0, "dictationCount": "9"})",
     [](const QString& root) {
       UsageStore s(root);
       EXPECT_EQ(s.tally(), UsageTally{});
       s.tally().add(1, 1, 1);
       return s.save();
     }},
};

const Damage kDamage[] = {
    {"empty", [](const StoreKind&) { return QByteArray(); }},
    {"truncated",
     [](const StoreKind& k) { return k.wrongTypeInOneRecord.left(k.wrongTypeInOneRecord.size() / 2); }},
    {"wrongTypeInOneRecord", [](const StoreKind& k) { return k.wrongTypeInOneRecord; }},
    {"binary", [](const StoreKind&) { return QByteArray("\x00\xff\xfe{", 4); }},
    // A deep value followed by another key: building it once overflowed the stack.
    {"deeplyNested",
     [](const StoreKind&) {
       constexpr int kLevels = 200'000;
       return QByteArray("{\"a\": ") + QByteArray(kLevels, '[') + QByteArray(kLevels, ']') +
              QByteArray(", \"b\": 1}");
     }},
};

class StoreBadInput : public ::testing::TestWithParam<std::tuple<StoreKind, Damage>> {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
};

TEST_P(StoreBadInput, IsLoggedKeptAsideAndReplacedOnlyByANewFile) {
  const auto& [store, damage] = GetParam();
  const QByteArray bytes = damage.bytes(store);
  QDir().mkpath(root());
  writeBytes(root() + QLatin1Char('/') + store.fileName, bytes);
  LogCapture logs;
  EXPECT_TRUE(store.openCheckAndSave(root()));
  EXPECT_GE(logs.count(store.category, store.fileName), 1) << "a log line names the file";
  const QStringList aside = namesIn(root()).filter(store.fileName + QStringLiteral(".unreadable-"));
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(readBytes(root() + QLatin1Char('/') + aside[0]), bytes);
  EXPECT_TRUE(QFileInfo(root() + QLatin1Char('/') + store.fileName).isFile());
}

INSTANTIATE_TEST_SUITE_P(Table, StoreBadInput,
                         ::testing::Combine(::testing::ValuesIn(kStores), ::testing::ValuesIn(kDamage)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

class StoreFolderInTheWay : public ::testing::TestWithParam<StoreKind> {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
};

TEST_P(StoreFolderInTheWay, RunsOnDefaultsAndNeverReplacesTheFolder) {
  const QString path = root() + QLatin1Char('/') + GetParam().fileName;
  QDir().mkpath(path + QStringLiteral("/inside"));
  writeBytes(path + QStringLiteral("/inside/keep"), "kept");
  LogCapture logs;
  EXPECT_FALSE(GetParam().openCheckAndSave(root()));
  EXPECT_EQ(readBytes(path + QStringLiteral("/inside/keep")), QByteArray("kept"));
  EXPECT_GE(logs.count(GetParam().category, QStringLiteral("失败")), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreFolderInTheWay, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tovrin
