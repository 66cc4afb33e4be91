#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stores/StoreTestFixture.h"
#include "stores/UsageStore.h"

namespace tovrin {
namespace {

using test::LogCapture;
using test::modeOf;
using test::namesIn;
using test::readBytes;
using test::writeBytes;

class UsageStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString file() const { return root() + QStringLiteral("/usage.json"); }
};

TEST_F(UsageStoreTest, NoFileGivesZerosAndTheFirstSaveCreatesIt) {
  UsageStore store(root());
  EXPECT_EQ(store.tally(), UsageTally{});
  EXPECT_FALSE(QFileInfo::exists(file()));
  store.tally().add(100, 10000, 2000);
  ASSERT_TRUE(store.save());
  const QByteArray bytes = readBytes(file());
  EXPECT_FALSE(bytes.contains('\n'));
  const auto j = json::parse(bytes.toStdString());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"totalAudioSeconds", "totalLLMInputTokens",
                                            "totalLLMOutputTokens", "dictationCount"}));
  EXPECT_EQ(j["totalAudioSeconds"].get<double>(), 100.0);
  EXPECT_EQ(j["totalLLMInputTokens"].get<std::int64_t>(), 10000);
  EXPECT_EQ(modeOf(file()), 0600);
  UsageStore again(root());
  EXPECT_EQ(again.tally(), store.tally());
  EXPECT_NEAR(again.tally().estimatedCostYuan(), 0.035, 1e-12);
}

TEST_F(UsageStoreTest, AnUndecodableFileGivesZerosButKeepsTheOldTotals) {
  QDir().mkpath(root());
  const QByteArray text = R"({"totalAudioSeconds":5.5,"totalLLMInputTokens":1,"totalLLMOutputTokens":2})";
  writeBytes(file(), text);
  LogCapture logs;
  UsageStore store(root());
  EXPECT_EQ(store.tally(), UsageTally{});
  EXPECT_EQ(
      logs.count(QStringLiteral("com.tovrin.app.usage"), QStringLiteral("无法解码的 usage.json 已移至")), 1);
  store.save();
  QStringList aside = namesIn(root()).filter(QStringLiteral("usage.json.unreadable-"));
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(readBytes(root() + QLatin1Char('/') + aside[0]), text);
}

TEST_F(UsageStoreTest, AWriteFailureIsLoggedAndKeepsTheTotals) {
  writeBytes(root(), "blocker");
  LogCapture logs;
  UsageStore store(root());
  store.tally().add(1, 2, 3);
  EXPECT_FALSE(store.save());
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.usage"), QStringLiteral("用量保存失败：")), 1);
  EXPECT_EQ(store.tally().dictationCount, 1);
}

TEST_F(UsageStoreTest, BackgroundSavesLandInOrderAndSayWhenTheyFail) {
  {
    UsageStore store(root());
    test::SignalRecorder changed(&store, &UsageStore::tallyChanged);
    for (int i = 0; i < 20; ++i) {
      store.tally().add(1, 0, 0);
      store.saveInBackground();
    }
    EXPECT_EQ(changed.count(), 20) << "told at once, not when the disk is done";
    store.flush();
    EXPECT_EQ(UsageStore(root()).tally().dictationCount, 20) << "the last totals asked for";
    store.tally().add(1, 0, 0);
    store.saveInBackground();
  }  // the store goes with a write queued: it is written first
  EXPECT_EQ(UsageStore(root()).tally().dictationCount, 21);

  QTemporaryDir other;
  writeBytes(other.path() + QStringLiteral("/Tovrin"), "blocker");
  LogCapture logs;
  UsageStore blocked(other.path() + QStringLiteral("/Tovrin"));
  blocked.tally().add(1, 2, 3);
  blocked.saveInBackground();
  blocked.flush();
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.usage"), QStringLiteral("用量保存失败：")), 1);
  EXPECT_EQ(blocked.tally().dictationCount, 1);
}

}  // namespace
}  // namespace tovrin
