// The desktop's key store (gnome-keyring's Secret Service) away or locked when the
// coordinator starts. Each case runs the coordinator in a child process on a session bus
// of its own, so the keyring can be missing, come late or be locked without touching the
// session's: the child is this binary again, in the role KeyStoreCoordinator.
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/AppTestRig.h"
#include "platform/KeychainSecretStore.h"
#include "platform/PrivateBusFixture.h"
#include "stores/Keychain.h"
#include "support/ChildRole.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using test::AppTestRig;
using test::waitUntil;

const QByteArray kKey = "sk-private-bus";
const char* kChildMode = "TOVRIN_KEYSTORE_CHILD";

// The child asks the test to stop ("STOP") or start ("START") the keyring and waits until
// it is told that it has happened.
bool ask(const char* request) {
  std::printf("%s\n", request);
  std::fflush(stdout);
  std::string line;
  return static_cast<bool>(std::getline(std::cin, line));
}

// This binary as the key store child in `mode`, on `bus`.
std::unique_ptr<QProcess> startChild(const test::PrivateBus& bus, const QString& mode) {
  auto p = std::make_unique<QProcess>();
  QProcessEnvironment env = bus.environment();
  env.insert(kChildMode, mode);
  p->setProcessChannelMode(QProcess::SeparateChannels);
  test::startChildRole(*p, "KeyStoreCoordinator", env);
  return p;
}
// Runs it to its end; its exit code (-1: it hung), its output in `out`.
int runChild(const test::PrivateBus& bus, const QString& mode, QByteArray* out = nullptr) {
  auto p = startChild(bus, mode);
  const bool ended = p->waitForFinished(120000);
  if (out) *out = p->readAllStandardOutput() + p->readAllStandardError();
  if (!ended) {
    p->kill();
    p->waitForFinished(3000);
    return -1;
  }
  return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
}

// The coordinator over the fakes, but with the real Secret Service client.
struct KeyStoreRig {
  AppTestRig rig;
  AppState* app = nullptr;
  KeyStoreRig() {
    AppServices s = rig.services();
    s.secrets = std::make_shared<KeychainSecretStore>(5s);
    app = &rig.build(std::move(s));
    app->bootstrap();
    rig.settle();
    rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  }
  // One take, recognized one-shot by the fake service; true once it has ended.
  bool dictate() {
    rig.dictate(AppTestRig::tone(8000, 3000));
    // Real time: the Secret Service answers over the bus, at its own pace.
    return waitUntil([&] {
      rig.clock.advance(10ms);
      return app->machine().is<DictationState::Idle>() || app->machine().is<DictationState::Failed>();
    }, 30s);
  }
};

}  // namespace
}  // namespace tovrin::app

// The coordinator's side of the cases below, in a child process.
TOVRIN_CHILD_ROLE(KeyStoreCoordinator) {
  using namespace tovrin;
  using namespace tovrin::app;
  const QByteArray mode = qgetenv(kChildMode);
  KeyStoreRig k;
  AppState& app = *k.app;
  if (mode == "restart") {
    ASSERT_TRUE(k.dictate());
    ASSERT_EQ(k.rig.recognition.oneShot.size(), 1u);
    EXPECT_EQ(k.rig.recognition.oneShot.back().apiKey, kKey.toStdString());
    // The keyring stops: the take is kept, and nothing is sent without the key.
    ASSERT_TRUE(ask("STOP"));
    ASSERT_TRUE(k.dictate());
    EXPECT_EQ(app.phase(), Phase::failed(QStringLiteral("系统钥匙串不可用，已保存录音可重试")));
    EXPECT_EQ(app.rescueCount(), 1);
    EXPECT_EQ(k.rig.recognition.oneShot.size(), 1u);
    // It starts again: the key is read from the new service, without a restart of ours.
    ASSERT_TRUE(ask("START"));
    ASSERT_TRUE(waitUntil([&] { return app.keyStoreWarning().isEmpty(); }, 60s))
        << "the key store's coming back was not noticed: " << app.keyStoreWarning().toStdString();
    k.rig.clock.advance(3s);  // the failure's display ends
    ASSERT_TRUE(k.dictate());
    ASSERT_EQ(k.rig.recognition.oneShot.size(), 2u);
    EXPECT_EQ(k.rig.recognition.oneShot.back().apiKey, kKey.toStdString());
    EXPECT_TRUE(app.lastOutcome().startsWith(QStringLiteral("已注入"))) << app.lastOutcome().toStdString();
    // And the kept take is retried with it.
    app.retryLatestRescue();
    ASSERT_TRUE(waitUntil([&] {
      k.rig.clock.advance(10ms);
      return !app.retryRunning();
    }, 30s));
    EXPECT_EQ(app.rescueCount(), 0) << app.lastOutcome().toStdString();
    ASSERT_EQ(k.rig.recognition.oneShot.size(), 3u);
    EXPECT_EQ(k.rig.recognition.oneShot.back().apiKey, kKey.toStdString());
    return;
  }
  // The key is listened to, and the user is told the key store is not available.
  ASSERT_TRUE(waitUntil([&] { return !app.keyStoreWarning().isEmpty(); }, 30s)) << "the warning never came";
  EXPECT_EQ(app.phase(), Phase::idle());
  EXPECT_TRUE(app.hotkeys().isListening());
  app.showReadyToast();
  EXPECT_TRUE(app.hud().model()->mode().text().contains(QStringLiteral("系统钥匙串不可用")));

  if (mode == "locked") {
    // A take that cannot read its key: said, kept for retry, and no request goes out.
    ASSERT_TRUE(k.dictate());
    EXPECT_EQ(app.phase(), Phase::failed(QStringLiteral("系统钥匙串不可用，已保存录音可重试")));
    EXPECT_EQ(app.rescueCount(), 1);
    EXPECT_TRUE(k.rig.recognition.oneShot.empty()) << "a request went out without the key";
    return;
  }

  // "late": the keyring comes up on the bus; the key is read as soon as it is there.
  ASSERT_TRUE(ask("START"));
  ASSERT_TRUE(waitUntil([&] { return app.keyStoreWarning().isEmpty(); }, 60s))
      << "the key store's coming was not noticed";
  ASSERT_TRUE(k.dictate());
  ASSERT_EQ(k.rig.recognition.oneShot.size(), 1u);
  EXPECT_EQ(k.rig.recognition.oneShot.back().apiKey, kKey.toStdString()) << "the dictation used the stored key";
  EXPECT_TRUE(app.lastOutcome().startsWith(QStringLiteral("已注入"))) << app.lastOutcome().toStdString();
}

namespace tovrin::app {
namespace {

class KeyStoreSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << "no private session bus";
    // A key stored while the keyring ran, as after the first-run guide.
    ASSERT_TRUE(bus.startKeyring()) << "gnome-keyring never came up on the private bus";
    ASSERT_TRUE(bus.storeSecret(Keychain::kService, QStringLiteral("dashscope"), kKey)) << "the key could not be stored";
  }
  // Runs the child in `mode`, stopping and starting the keyring when it asks; its exit code
  // (-1: it hung), its output in `out`.
  int serveChild(const QString& mode, QByteArray* out) {
    std::unique_ptr<QProcess> child = startChild(bus, mode);
    qsizetype seen = 0;
    for (;;) {
      waitUntil([&] {
        *out += child->readAllStandardOutput();
        return out->indexOf('\n', seen) >= 0 || child->state() == QProcess::NotRunning;
      }, 120s);
      const qsizetype end = out->indexOf('\n', seen);
      if (end < 0) break;
      const QByteArray line = out->mid(seen, end - seen).trimmed();
      seen = end + 1;
      if (line == "STOP") {
        bus.stopKeyring();
      } else if (line == "START") {
        if (!bus.startKeyring()) *out += "gnome-keyring did not come up\n";
      } else {
        continue;  // the test runner's own output
      }
      child->write("done\n");
    }
    // (waitForFinished says false for a child that has already ended)
    const bool ended = child->state() == QProcess::NotRunning || child->waitForFinished(60000);
    *out += child->readAllStandardOutput() + child->readAllStandardError();
    if (!ended) {
      child->kill();
      child->waitForFinished(3000);
      return -1;
    }
    return child->exitStatus() == QProcess::NormalExit ? child->exitCode() : -1;
  }

  test::PrivateBus bus;
};

TEST_F(KeyStoreSession, AKeyringThatComesAfterTheStartIsReadAndADictationThenWorks) {
  bus.stopKeyring();
  ASSERT_FALSE(bus.keyringOnBus());
  QByteArray out;
  EXPECT_EQ(serveChild("late", &out), 0) << out.constData();
}

TEST_F(KeyStoreSession, AKeyringThatRestartsIsReadAgainAndAKeptTakeIsThenRetried) {
  QByteArray out;
  EXPECT_EQ(serveChild("restart", &out), 0) << out.constData();
}

TEST_F(KeyStoreSession, ALockedCollectionStartsTheAppAndATakeIsKeptWithoutARequest) {
  ASSERT_TRUE(bus.lockLoginCollection()) << "the login collection could not be locked";
  QByteArray out;
  EXPECT_EQ(runChild(bus, "locked", &out), 0) << out.constData();
}

}  // namespace
}  // namespace tovrin::app
