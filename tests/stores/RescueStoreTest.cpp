#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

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

TEST_F(RescueStoreTest, ACommandTakeKeepsItsModeInItsNameAndOlderNamesReadAsDictations) {
  RescueStore store(root());
  const auto command = store.save(QByteArray(3200, 'c'), QStringLiteral("Mousepad"), TakeMode::command);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->mode, TakeMode::command);
  EXPECT_EQ(QFileInfo(command->path).fileName(), QString::fromStdString(command->id.toString()) + ".command.wav");
  const auto dictation = store.save(QByteArray(3200, 'd'));
  ASSERT_TRUE(dictation);
  EXPECT_EQ(QFileInfo(dictation->path).fileName(), QString::fromStdString(dictation->id.toString()) + ".wav");
  // Names written by older versions, and names that are neither.
  struct Row {
    QString name;
    std::optional<TakeMode> listedAs;
  };
  const std::vector<Row> rows = {
      {kUuid + ".wav", TakeMode::dictation},
      {kUuid.toLower() + ".command.wav", TakeMode::command},
      {"11111111-2222-3333-4444-555555555555.COMMAND.wav", std::nullopt},
      {"11111111-2222-3333-4444-555555555556.dictation.wav", std::nullopt},
      {"11111111-2222-3333-4444-555555555557.command", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto item = RescueStore::Item::fromPath(dir() + QLatin1Char('/') + row.name);
    EXPECT_EQ(item.has_value(), row.listedAs.has_value()) << row.name.toStdString();
    if (item && row.listedAs) EXPECT_EQ(item->mode, *row.listedAs) << row.name.toStdString();
  }
  std::map<std::string, TakeMode> listed;
  for (const auto& item : store.items()) listed[item.id.toString()] = item.mode;
  EXPECT_EQ(listed, (std::map<std::string, TakeMode>{{command->id.toString(), TakeMode::command},
                                                     {dictation->id.toString(), TakeMode::dictation}}));
}

// Lets the store's worker end and its end be seen on this thread.
bool waitForWrites(RescueStore& store) {
  QElapsedTimer waited;
  waited.start();
  while (store.writesPending() > 0 && waited.elapsed() < 10000) {
    QThread::msleep(1);
    QCoreApplication::processEvents();
  }
  return store.writesPending() == 0;
}

TEST_F(RescueStoreTest, ABackgroundSaveIsNamedAtOnceAndOnDiskWhenItEnds) {
  LogCapture logs;
  RescueStore store(root());
  test::SignalRecorder changed(&store, &RescueStore::itemsChanged);
  const QByteArray pcm(64000, '\x21');
  const auto pending = store.saveInBackground(pcm, QStringLiteral("Code"), TakeMode::command);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->finished()) << "its end is seen only from the event loop";
  EXPECT_EQ(pending->item().mode, TakeMode::command);
  EXPECT_EQ(pending->item().appBundleID, QStringLiteral("Code"));
  EXPECT_DOUBLE_EQ(pending->item().audioSeconds, 2.0);
  EXPECT_EQ(store.writesPending(), 1);
  ASSERT_TRUE(waitForWrites(store));
  EXPECT_TRUE(pending->finished());
  EXPECT_TRUE(pending->written());
  EXPECT_EQ(readBytes(pending->item().path).mid(RescueStore::kHeaderBytes), pcm);
  EXPECT_EQ(modeOf(pending->item().path), 0600);
  EXPECT_EQ(changed.count(), 1);
  ASSERT_EQ(store.items().size(), 1u);
  EXPECT_EQ(store.items()[0].id, pending->item().id);
  EXPECT_EQ(logs.count(kRescueCat, QStringLiteral("已保存 rescue 录音 ")), 1);
  EXPECT_FALSE(store.saveInBackground(QByteArray(), std::nullopt)) << "empty PCM writes nothing";
}

TEST_F(RescueStoreTest, ADiscardedBackgroundSaveLeavesNothingWhenEverItComes) {
  RescueStore store(root());
  // Discarded at once (before or while the worker writes), and after the write.
  const auto early = store.saveInBackground(QByteArray(32000, 'e'), std::nullopt);
  early->discard();
  const auto late = store.saveInBackground(QByteArray(32000, 'l'), std::nullopt);
  ASSERT_TRUE(waitForWrites(store));
  EXPECT_TRUE(late->written());
  late->discard();
  EXPECT_TRUE(early->finished());
  EXPECT_TRUE(namesIn(dir()).isEmpty()) << namesIn(dir()).join(' ').toStdString();
}

TEST_F(RescueStoreTest, AStoreThatGoesAwayFinishesItsWritesFirst) {
  QString path;
  {
    RescueStore store(root());
    const auto pending = store.saveInBackground(QByteArray(3'200'000, 'q'), std::nullopt);
    path = pending->item().path;
  }  // the quit, with the write under way
  EXPECT_EQ(QFileInfo(path).size(), 3'200'044);
}

TEST_F(RescueStoreTest, AFailedWriteSaysWhyInWords) {
  EXPECT_EQ(RescueStore::describeWriteError(ENOSPC), QStringLiteral("磁盘已满"));
  EXPECT_EQ(RescueStore::describeWriteError(EDQUOT), QStringLiteral("磁盘配额已用尽"));
  EXPECT_EQ(RescueStore::describeWriteError(EACCES), QString::fromLocal8Bit(std::strerror(EACCES)));

  // A write cut short by the system is logged with the system's reason, not "Unknown error",
  // by the background save as by the plain one, and leaves nothing behind.
  RescueStore store(root());
  LogCapture logs;
  {
    FileSizeLimit limit(16000);
    const auto pending = store.saveInBackground(QByteArray(64000, 'x'), std::nullopt);
    ASSERT_TRUE(waitForWrites(store));
    EXPECT_FALSE(pending->written());
    EXPECT_EQ(pending->error(), RescueStore::describeWriteError(EFBIG));
  }
  EXPECT_EQ(logs.count(kRescueCat, QStringLiteral("保存 rescue 录音失败：") + RescueStore::describeWriteError(EFBIG)),
            1);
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
