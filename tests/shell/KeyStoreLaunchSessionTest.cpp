// The real app started while the desktop's key store is not there yet (its autostart
// beat the keyring daemon at login) or is locked: it starts as usual instead of sending
// the user back to the first-run guide, says the key store is not available, and a
// dictation works once the store is there, without a restart. The app runs on a session
// bus of the test's own, whose keyring the test starts, stops and locks.
#include <gtest/gtest.h>

#include "desktop/XTestKeysFixture.h"
#include "platform/PrivateBusFixture.h"
#include "shell/TovrinRunFixture.h"
#include "stores/Keychain.h"
#include "support/TestSupport.h"

namespace tovrin::test {
namespace {

using namespace std::chrono_literals;

// The key the app finds in the private keyring.
const QByteArray kPrivateKey = "sk-private-bus";

void dictate() {
  XTestKeys keys;
  EXPECT_TRUE(holdKeyAndSpeak(keys)) << "no recording, or the speech did not play";
}

class KeyStoreLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << "no private session bus";
    ASSERT_TRUE(bus.startKeyring()) << "gnome-keyring never came up on the private bus";
    ASSERT_TRUE(bus.storeSecret(Keychain::kService, QStringLiteral("dashscope"), kPrivateKey)) << "the key could not be stored";
    services.oneShotTranscript = QStringLiteral("测试一二三");
    services.cleaned = QStringLiteral("测试一二三。");
    app.prepare(/*streaming=*/false);
    app.setEnvironment("DBUS_SESSION_BUS_ADDRESS", bus.address());
  }
  // Started as a user starts it: listening, without the guide, the store said unavailable.
  void launchWithoutTheStore() {
    ASSERT_TRUE(app.launch(30s)) << "the key was never listened to";
    EXPECT_FALSE(app.log().contains(QStringLiteral("首次使用"))) << "the guide was opened";
    EXPECT_TRUE(app.waitForLog(QStringLiteral("系统钥匙串不可用"), 30s));
  }
  PrivateBus bus;
  LoopbackServices services;
  TovrinRun app{services};
};

TEST_F(KeyStoreLaunch, AKeyringThatComesLaterIsUsedWithoutARestart) {
  bus.stopKeyring();
  launchWithoutTheStore();
  spin(5s);  // the keyring daemon starts a while after the app
  const auto from = app.logSize();
  ASSERT_TRUE(bus.startKeyring());
  ASSERT_TRUE(app.waitForLog(QStringLiteral("系统钥匙串已出现"), 30s, from));
  ASSERT_TRUE(app.waitForLog(QStringLiteral("系统钥匙串可用"), 30s, from));
  dictate();
  ASSERT_TRUE(app.waitForLog(QStringLiteral("注入结果："), 30s, from));
  ASSERT_EQ(services.oneShotRequests().size(), 1);
  EXPECT_EQ(services.oneShotRequests().first().header("Authorization"), QByteArray("Bearer " + kPrivateKey));
}

TEST_F(KeyStoreLaunch, ALockedCollectionStartsTheAppAndATakeIsKeptWithoutARequest) {
  ASSERT_TRUE(bus.lockLoginCollection()) << "the login collection could not be locked";
  launchWithoutTheStore();
  const auto from = app.logSize();
  dictate();
  EXPECT_TRUE(app.waitForLog(QStringLiteral("系统钥匙串不可用，已保存录音可重试"), 30s, from));
  EXPECT_TRUE(services.http.requests().isEmpty()) << "a request went out without the key";
  EXPECT_TRUE(waitUntil([&] { return !app.rescueFiles().isEmpty(); }, 5s)) << "the take was not kept";
}

}  // namespace
}  // namespace tovrin::test
