// A save killed between writing its temporary file and renaming it leaves the temporary
// name behind. Each store clears the leftovers of its own files when it starts, and
// nothing else: not another store's, not a file that only looks alike, not one written
// after this process started.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>
#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stores/DictionaryStore.h"
#include "stores/HistoryStore.h"
#include "stores/JSONFileStore.h"
#include "stores/ProviderStore.h"
#include "stores/RescueStore.h"
#include "stores/SettingsStore.h"
#include "stores/StoreTestFixture.h"
#include "stores/UsageStore.h"

namespace tovrin {
namespace {

using test::LogCapture;
using test::namesIn;
using test::writeBytes;

struct StoreFiles {
  const char* label;
  QString folder;  // below the data folder
  QString target;  // a file this store writes
  QString category;
  std::function<void(const QString& root)> open;
};

const QString kRescueName = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E.wav");

const StoreFiles kStores[] = {
    {"settings", QString(), QStringLiteral("settings.json"), QStringLiteral("com.tovrin.app.store"),
     [](const QString& root) { SettingsStore s(root); }},
    {"providers", QString(), QStringLiteral("providers.json"), QStringLiteral("com.tovrin.app.store"),
     [](const QString& root) { ProviderStore s(root); }},
    {"dictionary", QString(), QStringLiteral("dictionary.json"), QStringLiteral("com.tovrin.app.store"),
     [](const QString& root) { DictionaryStore s(root); }},
    {"usage", QString(), QStringLiteral("usage.json"), QStringLiteral("com.tovrin.app.usage"),
     [](const QString& root) { UsageStore s(root); }},
    {"history", QStringLiteral("history.noindex"), QStringLiteral("history.jsonl"),
     QStringLiteral("com.tovrin.app.history"), [](const QString& root) { HistoryStore s(root); }},
    {"historySetAside", QStringLiteral("history.noindex"),
     QStringLiteral("history.jsonl.unreadable-20250301T093012Z-2"), QStringLiteral("com.tovrin.app.history"),
     [](const QString& root) { HistoryStore s(root); }},
    {"rescue", QStringLiteral("rescue.noindex"), kRescueName, QStringLiteral("com.tovrin.app.rescue"),
     [](const QString& root) { RescueStore s(root); }},
    {"rescueCommand", QStringLiteral("rescue.noindex"), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E.command.wav"),
     QStringLiteral("com.tovrin.app.rescue"), [](const QString& root) { RescueStore s(root); }},
};

// A temporary file named the way the writer names its own: made by Qt's generator.
QString plantLeftover(const QString& dir, const QString& target, const QByteArray& bytes) {
  QTemporaryFile f(dir + QLatin1Char('/') + target + QStringLiteral(".XXXXXX"));
  f.setAutoRemove(false);
  if (!f.open()) return {};
  f.write(bytes);
  return QFileInfo(f.fileName()).fileName();
}

void setModified(const QString& path, const QDateTime& when) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
  ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

class StoreLeftovers : public ::testing::TestWithParam<StoreFiles> {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
};

TEST_P(StoreLeftovers, StaleTemporariesOfItsOwnFilesAreRemovedAndNothingElse) {
  const StoreFiles& store = GetParam();
  const QString dir = store.folder.isEmpty() ? root() : root() + QLatin1Char('/') + store.folder;
  ASSERT_TRUE(QDir().mkpath(dir));
  const QDateTime hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);

  QStringList stale;
  for (int i = 0; i < 2; ++i) {
    stale << plantLeftover(dir, store.target, "dictated text the user deleted");
    ASSERT_FALSE(stale.back().isEmpty());
    setModified(dir + QLatin1Char('/') + stale.back(), hourAgo);
  }

  // Old files that must stay: names that only look alike, another store's leftover, and
  // things that are not regular files.
  QStringList foreign = {
      store.target + QStringLiteral(".backup1"),
      store.target + QStringLiteral(".AbCdEfG"),
      store.target + QStringLiteral(".AbCdE"),
      store.target + QStringLiteral("AbCdEf"),
      store.target + QStringLiteral(".Ab-dEf"),
      QStringLiteral("x") + store.target + QStringLiteral(".AbCdEf"),
      QStringLiteral("notes.txt"),
  };
  foreign << (store.target == QStringLiteral("settings.json") ? QStringLiteral("providers.json.AbCdEf")
                                                              : QStringLiteral("settings.json.AbCdEf"));
  for (const auto& name : foreign) {
    writeBytes(dir + QLatin1Char('/') + name, "keep");
    setModified(dir + QLatin1Char('/') + name, hourAgo);
  }
  const QString folderAlike = store.target + QStringLiteral(".FoLdEr");
  ASSERT_TRUE(QDir(dir).mkdir(folderAlike));
  writeBytes(tmp.path() + QStringLiteral("/elsewhere"), "keep");
  setModified(tmp.path() + QStringLiteral("/elsewhere"), hourAgo);
  const QString linkAlike = store.target + QStringLiteral(".LiNkEd");
  ASSERT_TRUE(QFile::link(tmp.path() + QStringLiteral("/elsewhere"), dir + QLatin1Char('/') + linkAlike));

  // Written after this process started: perhaps another writer's file in flight.
  const QString fresh = plantLeftover(dir, store.target, "in flight");
  ASSERT_FALSE(fresh.isEmpty());

  LogCapture logs;
  store.open(root());

  const QStringList after = namesIn(dir);
  for (const auto& name : stale) EXPECT_FALSE(after.contains(name)) << name.toStdString();
  for (const auto& name : foreign) EXPECT_TRUE(after.contains(name)) << name.toStdString();
  EXPECT_TRUE(after.contains(folderAlike));
  EXPECT_TRUE(after.contains(linkAlike));
  EXPECT_TRUE(after.contains(fresh));
  EXPECT_TRUE(QFileInfo::exists(tmp.path() + QStringLiteral("/elsewhere")));
  EXPECT_EQ(logs.count(store.category, QStringLiteral("已删除 2 个")), 1)
      << logs.messages(store.category).join(u'\n').toStdString();
}

TEST_P(StoreLeftovers, NothingToClearLogsNothing) {
  const StoreFiles& store = GetParam();
  LogCapture logs;
  store.open(root());
  EXPECT_EQ(logs.count(store.category, QStringLiteral("临时文件")), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreLeftovers, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.label); });

// The names cleared are the names the writer really leaves: saves killed at random
// moments, until one dies between linking its temporary file and renaming it.
TEST(StoreLeftoversWriter, WhatAKilledSaveLeavesIsCleared) {
  QTemporaryDir tmp;
  const QString root = tmp.path() + QStringLiteral("/Tovrin");
  ASSERT_TRUE(QDir().mkpath(root));
  const QString target = root + QStringLiteral("/usage.json");
  const QByteArray bytes = QByteArray(R"({"totalAudioSeconds": 1, "totalLLMInputTokens": 2, )") +
                           QByteArray(64 * 1024, ' ') + R"("totalLLMOutputTokens": 3, "dictationCount": 4})";
  QStringList left;
  // The window between the two steps is narrow; a busy machine may not give a kill there
  // in time, which says nothing about the store (the planted leftovers above cover it).
  QElapsedTimer budget;
  budget.start();
  for (int attempt = 0; attempt < 3000 && left.isEmpty() && budget.elapsed() < 15000; ++attempt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) writeFileAtomically(target, bytes);
    }
    usleep(useconds_t(200 + (attempt * 7919) % 5000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    left = namesIn(root).filter(QRegularExpression(QStringLiteral("^usage\\.json\\.")));
  }
  if (left.isEmpty()) GTEST_SKIP() << "no kill landed between the two steps in time";
  // As if left by an earlier run of the program.
  for (const auto& name : left)
    setModified(root + QLatin1Char('/') + name, QDateTime::currentDateTimeUtc().addSecs(-60));
  UsageStore store(root);
  EXPECT_EQ(namesIn(root), QStringList{QStringLiteral("usage.json")}) << left.join(u' ').toStdString();
  EXPECT_EQ(store.tally().dictationCount, 4);
}

}  // namespace
}  // namespace tovrin
