
#include <gtest/gtest.h>

#include "async/Async.h"
#include "platform/FakeSecretStore.h"
#include "stores/Keychain.h"
#include "stores/StoreTestFixture.h"
#include "support/TestSupport.h"

namespace tovrin {
namespace {

using test::runTask;


template <typename T>
std::optional<KeychainError> errorOf(QCoro::Task<T>&& task) {
  return test::thrownBy<KeychainError>(std::move(task));
}

TEST(KeychainTest, UnsavedAccountIsNotFoundWithItsText) {
  FakeSecretStore secrets;
  Keychain keychain(secrets);
  auto e = errorOf(keychain.load(QStringLiteral("dashscope")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), KeychainError::Kind::NotFound);
  EXPECT_EQ(e->description(), QStringLiteral("Keychain 里没有找到 API key。请在设置里填入。"));
  ASSERT_EQ(secrets.calls().size(), 1u);
  EXPECT_EQ(secrets.calls()[0].service, QStringLiteral("com.tovrin.app.apikey"));
  EXPECT_EQ(secrets.calls()[0].account, QStringLiteral("dashscope"));
}

TEST(KeychainTest, SavingTwiceKeepsOneItemWithTheSecondKeyAndNeverDeletes) {
  FakeSecretStore secrets;
  Keychain keychain(secrets);
  test::SignalRecorder changed(&keychain, &Keychain::keyChanged);
  runTask(keychain.save(QStringLiteral("sk-first"), QStringLiteral("provider-ab12cd34")));
  runTask(keychain.save(QStringLiteral("sk-second"), QStringLiteral("provider-ab12cd34")));
  EXPECT_EQ(secrets.items().size(), 1u);
  EXPECT_EQ(runTask(keychain.load(QStringLiteral("provider-ab12cd34"))), QStringLiteral("sk-second"));
  for (const auto& c : secrets.calls()) EXPECT_NE(c.op, FakeSecretStore::Call::Op::Remove);
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(std::get<0>(changed.calls[1]), QStringLiteral("provider-ab12cd34"));
}

TEST(KeychainTest, EmptyAndUnicodeKeysRoundTripAsUtf8) {
  FakeSecretStore secrets;
  Keychain keychain(secrets);
  runTask(keychain.save(QString(), QStringLiteral("a")));
  EXPECT_EQ(runTask(keychain.load(QStringLiteral("a"))), QString());
  runTask(keychain.save(QStringLiteral("钥匙-ключ"), QStringLiteral("b")));
  EXPECT_EQ(secrets.items().at({Keychain::kService, QStringLiteral("b")}),
            QStringLiteral("钥匙-ключ").toUtf8());
  EXPECT_EQ(runTask(keychain.load(QStringLiteral("b"))), QStringLiteral("钥匙-ключ"));
}

TEST(KeychainTest, SharedAccountSeesTheSameKey) {
  FakeSecretStore secrets;
  Keychain first(secrets);
  Keychain second(secrets);
  runTask(first.save(QStringLiteral("sk-shared"), QStringLiteral("dashscope")));
  EXPECT_EQ(runTask(second.load(QStringLiteral("dashscope"))), QStringLiteral("sk-shared"));
}

TEST(KeychainTest, DataThatIsNotUtf8IsNotFound) {
  FakeSecretStore secrets;
  secrets.put(Keychain::kService, QStringLiteral("x"), QByteArray("\xff\xfe\x80", 3));
  Keychain keychain(secrets);
  auto e = errorOf(keychain.load(QStringLiteral("x")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), KeychainError::Kind::NotFound);
}

TEST(KeychainTest, BackendFailuresBecomeUnexpectedStatusWithTheCode) {
  FakeSecretStore secrets;
  Keychain keychain(secrets);
  runTask(keychain.save(QStringLiteral("sk-old"), QStringLiteral("dashscope")));
  test::SignalRecorder changed(&keychain, &Keychain::keyChanged);
  secrets.setFailure(5);  // qtkeychain's NoBackendAvailable

  auto saveError = errorOf(keychain.save(QStringLiteral("sk-new"), QStringLiteral("dashscope")));
  ASSERT_TRUE(saveError);
  EXPECT_EQ(saveError->kind(), KeychainError::Kind::UnexpectedStatus);
  EXPECT_EQ(saveError->description(), QStringLiteral("Keychain 访问失败（5）。"));
  EXPECT_EQ(changed.count(), 0);
  auto loadError = errorOf(keychain.load(QStringLiteral("dashscope")));
  ASSERT_TRUE(loadError);
  EXPECT_EQ(*loadError, KeychainError::unexpectedStatus(5));

  // The failed save left the old key in place.
  secrets.setFailure(std::nullopt);
  EXPECT_EQ(runTask(keychain.load(QStringLiteral("dashscope"))), QStringLiteral("sk-old"));
}

TEST(KeychainTest, AnUnansweredStoreTimesOut) {
  FakeSecretStore secrets;
  async::ManualClock clock;
  Keychain keychain(secrets, std::chrono::seconds(20), clock);
  secrets.setHold(true);

  std::optional<KeychainError> error;
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await keychain.load(QStringLiteral("dashscope"));
    } catch (const KeychainError& e) {
      error = e;
    }
    done = true;
  };
  auto task = run();
  clock.advance(std::chrono::seconds(19));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(), QStringLiteral("Keychain 访问失败（-1）。"));
  secrets.releaseHeld();  // the late answer is dropped
}

}  // namespace
}  // namespace tovrin
