#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "stores/RescueStore.h"
#include "stores/StoreTestFixture.h"

namespace tovrin {
namespace {

using test::FileSizeLimit;
using test::LogCapture;
using test::modeOf;
using test::namesIn;
using test::readBytes;
using test::writeBytes;

const QString kRescueCat = QStringLiteral("com.tovrin.app.rescue");
const QString kUuid = QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301");

quint32 le32(const QByteArray& b, int at) {
  quint32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | quint8(b[at + i]);
  return v;
}

void setMTime(const QString& path, const QDateTime& when) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

class RescueStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString dir() const { return root() + QStringLiteral("/rescue.noindex"); }
  QByteArray wav(int pcmBytes) const { return QByteArray(44, 'H') + QByteArray(pcmBytes, '\1'); }
};

TEST_F(RescueStoreTest, SavesOneSecondAsAWavFileAndListsIt) {
  LogCapture logs;
  RescueStore store(root());
  test::SignalRecorder changed(&store, &RescueStore::itemsChanged);
  const QByteArray pcm(32000, '\x11');
  auto item = store.save(pcm, QStringLiteral("Code"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(item->appBundleID, QStringLiteral("Code"));
  EXPECT_DOUBLE_EQ(item->audioSeconds, 1.0);

  const QString name = QString::fromStdString(item->id.toString()) + QStringLiteral(".wav");
  EXPECT_EQ(QFileInfo(item->path).fileName(), name);
  EXPECT_EQ(name, name.toUpper().replace(QStringLiteral(".WAV"), QStringLiteral(".wav")));
  const QByteArray bytes = readBytes(item->path);
  ASSERT_EQ(bytes.size(), 32044);
  EXPECT_EQ(bytes.left(4), QByteArray("RIFF"));
  EXPECT_EQ(le32(bytes, 4), 32036u);
  EXPECT_EQ(bytes.mid(8, 4), QByteArray("WAVE"));
  EXPECT_EQ(le32(bytes, 24), 16000u);
  EXPECT_EQ(le32(bytes, 28), 32000u);
  EXPECT_EQ(le32(bytes, 40), 32000u);
  EXPECT_EQ(bytes.mid(44), pcm);
  EXPECT_EQ(modeOf(item->path), 0600);
  EXPECT_EQ(modeOf(dir()), 0700);
  EXPECT_EQ(logs.count(kRescueCat, QStringLiteral("已保存 rescue 录音 %1（1.0s）").arg(name)), 1);

  const auto items = store.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, item->id);
  EXPECT_DOUBLE_EQ(items[0].audioSeconds, 1.0);
  EXPECT_FALSE(items[0].appBundleID.has_value());
  EXPECT_EQ(namesIn(dir()), QStringList{name}) << "no temporary file is left behind";
}

TEST_F(RescueStoreTest, EmptyPcmWritesNothing) {
  RescueStore store(root());
  EXPECT_FALSE(store.save(QByteArray()).has_value());
  EXPECT_TRUE(namesIn(dir()).isEmpty());
}

struct NameCase {
  const char* label;
  QString name;
  int pcmBytes;
  bool listed;
};

class RescueStoreNames : public RescueStoreTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RescueStoreNames, OnlyUuidWavFilesWithAudioAreListed) {
  RescueStore store(root());
  writeBytes(dir() + QLatin1Char('/') + GetParam().name, wav(GetParam().pcmBytes));
  EXPECT_EQ(store.items().size(), GetParam().listed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RescueStoreNames,
    ::testing::Values(NameCase{"upper", kUuid + QStringLiteral(".wav"), 100, true},
                      NameCase{"lower", kUuid.toLower() + QStringLiteral(".wav"), 100, true},
                      NameCase{"notUuid", QStringLiteral("notauuid.wav"), 100, false},
                      NameCase{"upperExtension", kUuid + QStringLiteral(".WAV"), 100, false},
                      NameCase{"braces", QLatin1Char('{') + kUuid + QStringLiteral("}.wav"), 100, false},
                      NameCase{"tempName", kUuid + QStringLiteral(".wav.Ab12Cd"), 100, false},
                      NameCase{"hiddenTemp", QLatin1Char('.') + kUuid + QStringLiteral(".wav"), 100, false},
                      NameCase{"headerOnly", kUuid + QStringLiteral(".wav"), 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RescueStoreTest, ABrokenNewestRecordingDoesNotHideOlderOnes) {
  RescueStore store(root());
  const QString older = dir() + QStringLiteral("/") + kUuid + QStringLiteral(".wav");
  const QString broken = dir() + QStringLiteral("/11111111-2222-3333-4444-555555555555.wav");
  writeBytes(older, wav(3200));
  writeBytes(broken, QByteArray(20, 'x'));
  const auto now = QDateTime::currentDateTime();
  setMTime(older, now.addSecs(-60));
  setMTime(broken, now);
  const auto items = store.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, QFileInfo(older).absoluteFilePath());
  EXPECT_DOUBLE_EQ(items[0].audioSeconds, 0.1);
}

TEST_F(RescueStoreTest, NewestFirstByModificationTime) {
  RescueStore store(root());
  const auto a = store.save(QByteArray(100, 'a'));
  const auto b = store.save(QByteArray(100, 'b'));
  const auto c = store.save(QByteArray(100, 'c'));
  ASSERT_TRUE(a && b && c);
  const auto base = QDateTime::currentDateTime().addSecs(-3600);
  setMTime(a->path, base.addSecs(30));
  setMTime(b->path, base.addSecs(10));
  setMTime(c->path, base.addSecs(20));
  const auto items = store.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, a->id);
  EXPECT_EQ(items[1].id, c->id);
  EXPECT_EQ(items[2].id, b->id);
}

TEST_F(RescueStoreTest, RemoveDeletesOnlyItsOwnRecording) {
  RescueStore store(root());
  auto item = store.save(QByteArray(64, 'p'));
  ASSERT_TRUE(item);
  test::SignalRecorder changed(&store, &RescueStore::itemsChanged);

  // An item pointing outside the folder is refused.
  const QString outside = tmp.path() + QLatin1Char('/') + kUuid + QStringLiteral(".wav");
  writeBytes(outside, wav(10));
  RescueStore::Item foreign = *item;
  foreign.path = outside;
  store.remove(foreign);
  EXPECT_TRUE(QFileInfo::exists(outside));

  store.remove(*item);
  EXPECT_FALSE(QFileInfo::exists(item->path));
  EXPECT_TRUE(store.items().empty());
  EXPECT_EQ(changed.count(), 1);
  store.remove(*item);  // already gone: ignored
}

TEST_F(RescueStoreTest, LegacyFolderIsMovedOnce) {
  const QString legacy = root() + QStringLiteral("/rescue");
  QDir().mkpath(legacy);
  writeBytes(legacy + QLatin1Char('/') + kUuid + QStringLiteral(".wav"), wav(320));
  RescueStore store(root());
  EXPECT_FALSE(QFileInfo::exists(legacy));
  ASSERT_EQ(store.items().size(), 1u);
  EXPECT_EQ(store.items()[0].id.toString(), kUuid.toStdString());
}

TEST_F(RescueStoreTest, LegacyFolderStaysWhenBothExist) {
  const QString legacy = root() + QStringLiteral("/rescue");
  QDir().mkpath(legacy);
  QDir().mkpath(dir());
  writeBytes(legacy + QLatin1Char('/') + kUuid + QStringLiteral(".wav"), wav(320));
  RescueStore store(root());
  EXPECT_TRUE(QFileInfo::exists(legacy + QLatin1Char('/') + kUuid + QStringLiteral(".wav")));
  EXPECT_TRUE(store.items().empty());
}

TEST_F(RescueStoreTest, ADiskFullDuringTheWriteLeavesNoRecording) {
  RescueStore store(root());
  LogCapture logs;
  {
    FileSizeLimit limit(16000);
    EXPECT_FALSE(store.save(QByteArray(64000, 'x')).has_value());
  }
  EXPECT_EQ(logs.count(kRescueCat, QStringLiteral("保存 rescue 录音失败：")), 1);
  EXPECT_TRUE(namesIn(dir()).isEmpty());
}

TEST_F(RescueStoreTest, SaveFailureIsLoggedAndLeavesNoFile) {
  writeBytes(root(), "a regular file where the data folder should be");
  LogCapture logs;
  RescueStore store(root());
  test::SignalRecorder changed(&store, &RescueStore::itemsChanged);
  EXPECT_FALSE(store.save(QByteArray(100, 'x')).has_value());
  EXPECT_EQ(logs.count(kRescueCat, QStringLiteral("保存 rescue 录音失败：")), 1);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(store.items().empty());
  EXPECT_EQ(namesIn(tmp.path()), QStringList{QStringLiteral("Tovrin")});
}

}  // namespace
}  // namespace tovrin
