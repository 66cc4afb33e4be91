// API keys through the wrapper over the real Secret Service of the headless session.
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include "platform/KeychainSecretStore.h"
#include "stores/Keychain.h"
#include "support/TestSupport.h"

namespace tovrin {
namespace {

using test::runTask;


int itemCount(const QString& account) {
  QProcess p;
  p.start(QStringLiteral("secret-tool"),
          {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"), account,
           QStringLiteral("server"), Keychain::kService});
  if (!p.waitForFinished(10000)) return -1;
  const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
  return int(out.count(QStringLiteral("attribute.user = ") + account));
}

class KeychainSession : public ::testing::Test {
 protected:
  KeychainSecretStore store{std::chrono::seconds(15)};
  QString acc = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
  void TearDown() override { runTask(store.remove(Keychain::kService, acc)); }
};

TEST_F(KeychainSession, TheKeyWrapperRoundTripsOverTheRealService) {
  Keychain keychain(store);
  auto e = test::thrownBy<KeychainError>(keychain.load(acc));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), QStringLiteral("Keychain 里没有找到 API key。请在设置里填入。"));

  runTask(keychain.save(QStringLiteral("sk-钥匙-1"), acc));
  EXPECT_EQ(runTask(keychain.load(acc)), QStringLiteral("sk-钥匙-1"));
  runTask(keychain.save(QString(), acc));
  EXPECT_EQ(runTask(keychain.load(acc)), QString());
  EXPECT_EQ(itemCount(acc), 1);

  Keychain another(store);
  runTask(another.save(QStringLiteral("sk-shared"), acc));
  EXPECT_EQ(runTask(keychain.load(acc)), QStringLiteral("sk-shared"));
}

}  // namespace
}  // namespace tovrin
