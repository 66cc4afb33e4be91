#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stores/SettingsStore.h"
#include "stores/StoreTestFixture.h"

namespace tovrin {
namespace {

using test::LogCapture;
using test::readBytes;
using test::writeBytes;

class SettingsStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString file() const { return root() + QStringLiteral("/settings.json"); }
};

TEST_F(SettingsStoreTest, NoFileGivesDefaultsAndWritesNothing) {
  SettingsStore store(root());
  EXPECT_EQ(store.settings(), SettingsSnapshot{});
  EXPECT_FALSE(QFileInfo::exists(file()));
  EXPECT_TRUE(store.unreadableFileKeptAside().isEmpty());
}

TEST_F(SettingsStoreTest, OldSchemaVersionIsMigratedInMemoryOnly) {
  QDir().mkpath(root());
  const QByteArray text =
      R"({"schemaVersion": 0, "historyEnabled": false, "privacyExcludedBundleIDs": ["KeePassXC"]})";
  writeBytes(file(), text);
  SettingsStore store(root());
  EXPECT_EQ(store.settings().schemaVersion, 1);
  EXPECT_FALSE(store.settings().historyEnabled);
  EXPECT_EQ(store.settings().privacyExcludedBundleIDs, std::vector<std::string>{"KeePassXC"});
  EXPECT_EQ(readBytes(file()), text);
}

TEST_F(SettingsStoreTest, NotifiesOnlyWhenTheSnapshotDiffers) {
  SettingsStore store(root());
  test::SignalRecorder changed(&store, &SettingsStore::settingsChanged);
  store.setSettings(store.settings());
  EXPECT_EQ(changed.count(), 0);
  auto s = store.settings();
  s.streamingEnabled = false;
  store.setSettings(s);
  EXPECT_EQ(changed.count(), 1);
  store.setSettings(s);
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(SettingsStoreTest, SaveRoundTrips) {
  {
    SettingsStore store(root());
    auto s = store.settings();
    s.historyRetentionDays = 30;
    s.languageHints = {"en"};
    store.setSettings(s);
    ASSERT_TRUE(store.save());
  }
  SettingsStore again(root());
  EXPECT_EQ(again.settings().historyRetentionDays, std::optional<std::int64_t>(30));
  EXPECT_EQ(again.settings().languageHints, std::vector<std::string>{"en"});
}

TEST_F(SettingsStoreTest, AHandEditWithOneTypoIsKeptAsideAndSurvivesTheNextSave) {
  QDir().mkpath(root());
  const QByteArray text = R"({"privacyExcludedBundleIDs": ["KeePassXC"], "historyEnabled": "no"})";
  writeBytes(file(), text);
  LogCapture logs;
  SettingsStore store(root());
  EXPECT_EQ(store.settings(), SettingsSnapshot{});
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.store"), QStringLiteral("解码 settings.json 失败：")),
            1);
  ASSERT_FALSE(store.unreadableFileKeptAside().isEmpty());

  auto s = store.settings();
  s.soundCuesEnabled = false;
  store.setSettings(s);
  ASSERT_TRUE(store.save());
  EXPECT_EQ(readBytes(store.unreadableFileKeptAside()), text);
  EXPECT_NE(readBytes(file()), text);
}

}  // namespace
}  // namespace tovrin
