// The qtkeychain secret store against the real Secret Service (gnome-keyring) of the
// headless session.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <gtest/gtest.h>

#include "platform/KeychainSecretStore.h"
#include "platform/PrivateBusFixture.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace tovrin {
namespace {

using test::runTask;

const QString kService = QStringLiteral("com.tovrin.app.apikey");

QString freshAccount() {
  return QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

// Items the Secret Service holds for an account, counted with secret-tool.
int itemCount(const QString& account) {
  QProcess p;
  p.start(QStringLiteral("secret-tool"),
          {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"), account,
           QStringLiteral("server"), kService});
  if (!p.waitForFinished(10000)) return -1;
  const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
  return int(out.count(QStringLiteral("attribute.user = ") + account));
}

// The secret as another Secret Service client (secret-tool) reads it.
QByteArray lookup(const QString& account) {
  QProcess p;
  p.start(QStringLiteral("secret-tool"),
          {QStringLiteral("lookup"), QStringLiteral("user"), account, QStringLiteral("server"), kService});
  if (!p.waitForFinished(10000)) return {};
  return p.readAllStandardOutput();
}

class KeychainSecretStoreSession : public ::testing::Test {
 protected:
  KeychainSecretStore store{std::chrono::seconds(15)};
  std::vector<QString> accounts;
  QString account() {
    accounts.push_back(freshAccount());
    return accounts.back();
  }
  void TearDown() override {
    for (const auto& a : accounts) runTask(store.remove(kService, a));
  }
};

TEST_F(KeychainSecretStoreSession, WritesReadsReplacesAndRemoves) {
  const QString acc = account();
  auto missing = runTask(store.read(kService, acc));
  EXPECT_EQ(missing.status, SecretResult::Status::NotFound);

  ASSERT_TRUE(runTask(store.write(kService, acc, QByteArray("sk-first"))).ok());
  ASSERT_TRUE(runTask(store.write(kService, acc, QByteArray("sk-second"))).ok());
  auto read = runTask(store.read(kService, acc));
  ASSERT_TRUE(read.ok()) << read.detail.toStdString();
  EXPECT_EQ(read.data, QByteArray("sk-second"));
  EXPECT_EQ(itemCount(acc), 1) << "a save replaces the item instead of adding one";
  EXPECT_EQ(lookup(acc), QByteArray("sk-second")) << "other Secret Service clients see the key itself";

  EXPECT_TRUE(runTask(store.remove(kService, acc)).ok());
  EXPECT_EQ(runTask(store.read(kService, acc)).status, SecretResult::Status::NotFound);
  EXPECT_EQ(itemCount(acc), 0);
}

TEST_F(KeychainSecretStoreSession, OtherSecretServiceClientsSeeTheKeyItself) {
  const QString acc = account();
  ASSERT_TRUE(runTask(store.write(kService, acc, QStringLiteral("sk-钥匙").toUtf8())).ok());
  EXPECT_EQ(lookup(acc), QStringLiteral("sk-钥匙").toUtf8());

  // Bytes that are not text are refused and leave the key as it was, in one item.
  EXPECT_EQ(runTask(store.write(kService, acc, QByteArray("\xff\x00\xfe", 3))).status,
            SecretResult::Status::Failed);
  EXPECT_EQ(runTask(store.read(kService, acc)).data, QStringLiteral("sk-钥匙").toUtf8());
  EXPECT_EQ(itemCount(acc), 1);
}

TEST_F(KeychainSecretStoreSession, AccountsAreSeparate) {
  const QString a = account();
  const QString b = account();
  ASSERT_TRUE(runTask(store.write(kService, a, QByteArray("key-a"))).ok());
  ASSERT_TRUE(runTask(store.write(kService, b, QByteArray("key-b"))).ok());
  EXPECT_EQ(runTask(store.read(kService, a)).data, QByteArray("key-a"));
  EXPECT_EQ(runTask(store.read(kService, b)).data, QByteArray("key-b"));
  EXPECT_EQ(runTask(store.read(QStringLiteral("com.tovrin.other"), a)).status,
            SecretResult::Status::NotFound);
}

// Without a Secret Service a key can be neither read nor stored, and both say so in
// time instead of hanging. Run in a child process whose session bus does not exist.
TEST(KeychainSecretStoreNoService, FailsInTimeWithAStatus) {
  if (qEnvironmentVariableIsSet("TOVRIN_KEYCHAIN_CHILD")) {
    KeychainSecretStore store(std::chrono::seconds(5));
    const auto read = runTask(store.read(kService, QStringLiteral("dashscope")));
    EXPECT_EQ(read.status, SecretResult::Status::Failed);
    const auto write = runTask(store.write(kService, QStringLiteral("dashscope"), QByteArray("sk-x")));
    EXPECT_EQ(write.status, SecretResult::Status::Failed);
    EXPECT_NE(write.code, 0);
    return;
  }
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TOVRIN_KEYCHAIN_CHILD"), QStringLiteral("1"));
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/tovrin-bus"));
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=KeychainSecretStoreNoService.FailsInTimeWithAStatus")});
  ASSERT_TRUE(child.waitForFinished(60000)) << "the child hung";
  EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString()
                                 << child.readAllStandardError().toStdString();
}

// The Secret Service stops and starts again while the store is in use (the keyring daemon
// restarted, or crashed and was started again): once it is back, the next read goes to the
// new service and finds the key. The store runs in a child process on a session bus of its
// own, so the keyring can be stopped and started without touching the session's; the child
// says what it waits for on its output and is told on its input when it has happened.
TEST(KeychainSecretStoreRestart, ReadsFromTheNewServiceOnceItIsBack) {
  const QString account = QStringLiteral("restart");
  if (qEnvironmentVariableIsSet("TOVRIN_KEYCHAIN_RESTART_CHILD")) {
    const auto tell = [](const char* line) {
      std::printf("%s\n", line);
      std::fflush(stdout);
    };
    const auto heard = [] {
      std::string line;
      return static_cast<bool>(std::getline(std::cin, line));
    };
    KeychainSecretStore store(std::chrono::seconds(5));
    int appearances = 0;
    store.watchAppearance([&] { ++appearances; });
    ASSERT_TRUE(runTask(store.write(kService, account, QByteArray("sk-before"))).ok());
    ASSERT_EQ(runTask(store.read(kService, account)).data, QByteArray("sk-before"));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      tell("STOP");
      ASSERT_TRUE(heard());
      EXPECT_EQ(runTask(store.read(kService, account)).status, SecretResult::Status::Failed)
          << "a key was read with no Secret Service on the bus";
      tell("START");
      ASSERT_TRUE(heard());
      ASSERT_TRUE(test::waitUntil([&] { return appearances == round + 1; }, std::chrono::seconds(30)))
          << "the service's coming back was not seen";
      const SecretResult after = runTask(store.read(kService, account));
      ASSERT_TRUE(after.ok()) << "status " << int(after.status) << ", code " << after.code << ": "
                              << after.detail.toStdString();
      EXPECT_EQ(after.data, QByteArray("sk-before"));
      ASSERT_TRUE(runTask(store.write(kService, account, QByteArray("sk-after"))).ok());
      EXPECT_EQ(runTask(store.read(kService, account)).data, QByteArray("sk-after"));
      ASSERT_TRUE(runTask(store.write(kService, account, QByteArray("sk-before"))).ok());
    }
    return;
  }
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "no private session bus";
  ASSERT_TRUE(bus.startKeyring()) << "gnome-keyring never came up on the private bus";
  QProcess child;
  QProcessEnvironment env = bus.environment();
  env.insert(QStringLiteral("TOVRIN_KEYCHAIN_RESTART_CHILD"), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=KeychainSecretStoreRestart.ReadsFromTheNewServiceOnceItIsBack")});
  QByteArray out;
  qsizetype seen = 0;
  // The child's next request ("STOP" or "START"), or an empty text once it has ended.
  const auto nextRequest = [&]() -> QByteArray {
    test::waitUntil([&] {
      out += child.readAllStandardOutput();
      return out.indexOf('\n', seen) >= 0 || child.state() == QProcess::NotRunning;
    }, std::chrono::seconds(60));
    const qsizetype end = out.indexOf('\n', seen);
    if (end < 0) return {};
    const QByteArray line = out.mid(seen, end - seen).trimmed();
    seen = end + 1;
    return line;
  };
  for (QByteArray request = nextRequest(); !request.isEmpty(); request = nextRequest()) {
    if (request == "STOP") {
      bus.stopKeyring();
      ASSERT_FALSE(bus.keyringOnBus());
    } else if (request == "START") {
      ASSERT_TRUE(bus.startKeyring()) << "gnome-keyring did not come back";
    } else {
      continue;  // the test runner's own output
    }
    child.write("done\n");
  }
  // (waitForFinished says false for a child that has already ended)
  ASSERT_TRUE(child.state() == QProcess::NotRunning || child.waitForFinished(60000)) << "the child hung";
  out += child.readAllStandardOutput();
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << out.constData() << child.readAllStandardError().constData();
}

}  // namespace
}  // namespace tovrin
