// One Tovrin per user: the first instance is the primary, a later one hands it "reopen"
// and steps aside; a lock and socket left by a killed process are taken over.
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLockFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "shell/SingleInstance.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::shell::SingleInstance;
using tovrin::test::waitUntil;

namespace {

// The secondary blocks while it waits for the answer, so it runs on a thread of its
// own while the primary's event loop answers here.
SingleInstance::Role startElsewhere(const QString& folder, std::chrono::milliseconds patience = 3s,
                                    QString* error = nullptr) {
  std::atomic<int> role{-1};
  std::thread t([&] {
    SingleInstance second(folder);
    const auto r = second.start(SingleInstance::kReopen, patience);
    if (error) *error = second.error();
    role = static_cast<int>(r);
  });
  waitUntil([&] { return role.load() >= 0; }, patience + 2s);
  t.join();
  return static_cast<SingleInstance::Role>(role.load());
}

// An instance that keeps what later launches sent it.
struct Listening {
  SingleInstance instance;
  QList<QByteArray> received;
  explicit Listening(const QString& folder) : instance(folder) {
    QObject::connect(&instance, &SingleInstance::messageReceived, [this](const QByteArray& m) { received << m; });
  }
};

}  // namespace

TEST(SingleInstance, TheSecondLaunchAsksTheFirstToReopenAndStepsAside) {
  QTemporaryDir dir;
  Listening listening(dir.path());
  SingleInstance& first = listening.instance;
  const QList<QByteArray>& received = listening.received;
  ASSERT_EQ(first.start(), SingleInstance::Role::primary) << first.error().toStdString();

  EXPECT_EQ(startElsewhere(dir.path()), SingleInstance::Role::secondary);
  EXPECT_TRUE(waitUntil([&] { return received.size() == 1; }, 2s));
  EXPECT_EQ(received.value(0), QByteArray("reopen"));
  EXPECT_EQ(startElsewhere(dir.path()), SingleInstance::Role::secondary);
  EXPECT_TRUE(waitUntil([&] { return received.size() == 2; }, 2s));

  // Only the user may reach the socket.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << st.st_mode;
}

TEST(SingleInstance, APrimaryThatWentAwayLeavesTheWayFree) {
  QTemporaryDir dir;
  {
    SingleInstance first(dir.path());
    ASSERT_EQ(first.start(), SingleInstance::Role::primary);
  }
  SingleInstance next(dir.path());
  EXPECT_EQ(next.start(), SingleInstance::Role::primary);
}

TEST(SingleInstance, ALockAndSocketLeftByAKilledProcessAreTakenOver) {
  QTemporaryDir dir;
  SingleInstance probe(dir.path());
  // The lock of a process that no longer exists (a PID far beyond pid_max), and its socket file.
  {
    QFile lock(probe.lockPath());
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write("999999999\ntovrin\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  }
  {
    QFile socket(probe.socketPath());
    ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
  }
  Listening next(dir.path());
  ASSERT_EQ(next.instance.start(), SingleInstance::Role::primary) << next.instance.error().toStdString();
  EXPECT_EQ(startElsewhere(dir.path()), SingleInstance::Role::secondary);
  EXPECT_TRUE(waitUntil([&] { return next.received.size() == 1; }, 2s));
}

TEST(SingleInstance, AHolderThatNeverAnswersIsNotMistakenForGone) {
  QTemporaryDir dir;
  SingleInstance probe(dir.path());
  // Another live process holds the lock (this one, through a second lock object) and
  // listens nowhere: the later launch gives up instead of starting a second Tovrin.
  QLockFile held(probe.lockPath());
  ASSERT_TRUE(held.tryLock(0));
  QString error;
  EXPECT_EQ(startElsewhere(dir.path(), 800ms, &error), SingleInstance::Role::failed);
  EXPECT_FALSE(error.isEmpty());
}

TEST(SingleInstance, ARuntimeFolderOthersCanEnterIsNotUsed) {
  // XDG_RUNTIME_DIR pointing at a folder open to everyone (a misconfigured session):
  // another user could put a socket there first, so the lock and socket go elsewhere.
  QTemporaryDir dir;
  const QString open = dir.filePath("open");
  ASSERT_TRUE(QDir().mkpath(open));
  ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open));
  const QString folder = SingleInstance::defaultFolder();
  qputenv("XDG_RUNTIME_DIR", saved);
  EXPECT_NE(QDir(folder).canonicalPath(), QDir(open).canonicalPath());
  SingleInstance instance(folder);
  ASSERT_EQ(instance.start(), SingleInstance::Role::primary) << instance.error().toStdString();
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode << " " << folder.toStdString();
}
