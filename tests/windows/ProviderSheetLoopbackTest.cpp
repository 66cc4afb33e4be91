// The provider sheet's model list and connection test through the real HTTP client,
// against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>

#include "app/AppTestRig.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/URLSessionLLMClient.h"
#include "support/TestSupport.h"
#include "windows/ProviderEditSheet.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::child;
using test::ScriptedReply;

class ProviderSheetLoopbackTest : public ::testing::Test {
 protected:
  ProviderSheetLoopbackTest() {
    auto s = rig.services();
    s.llm = std::make_shared<clients::URLSessionLLMClient>(&network);
    s.network = &network;
    rig.app = std::make_unique<app::AppState>(std::move(s));
    sheet = std::make_unique<ProviderEditSheet>(*rig.app, std::nullopt);
    sheet->show();
    auto* picker = child<QComboBox>(sheet.get(), "templatePicker");
    picker->setCurrentIndex(picker->findData(int(ProviderKind::custom)));
    child<QLineEdit>(sheet.get(), "baseURLField")->setText(server.url(QStringLiteral("/v1")).toString());
    child<QLineEdit>(sheet.get(), "modelField")->setText(QStringLiteral("m-1"));
    child<QLineEdit>(sheet.get(), "apiKeyField")->setText(QStringLiteral("sk-loop\n"));
  }

  QNetworkAccessManager network;
  test::LoopbackHttpServer server;
  test::AppTestRig rig;
  std::unique_ptr<ProviderEditSheet> sheet;
};

TEST_F(ProviderSheetLoopbackTest, TheModelListComesFromTheServiceWithTheTrimmedKey) {
  server.reply(ScriptedReply::json(200, R"({"data":[{"id":"m-2"},{"id":"m-1"}]})"));
  child<QPushButton>(sheet.get(), "fetchModelsButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet->fetching() && !server.requests().isEmpty(); }));
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].path(), QByteArray("/v1/models"));
  EXPECT_EQ(server.requests()[0].header("Authorization"), QByteArray("Bearer sk-loop"));
  EXPECT_EQ(sheet->models(), (std::vector<std::string>{"m-1", "m-2"}));
  EXPECT_TRUE(child<QComboBox>(sheet.get(), "modelPicker")->isVisible());
}

TEST_F(ProviderSheetLoopbackTest, ConnectionTestLines) {
  struct Case {
    const char* label;
    ScriptedReply reply;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"success",
       ScriptedReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})"),
       "✅ 连接正常，模型可调用（"},
      {"wrong key", ScriptedReply::json(401, R"({"error":{"code":"invalid_api_key","message":"bad"}})"),
       "❌ Key 或端点无效：invalid_api_key"},
      {"no such model", ScriptedReply::json(404, R"({"error":{"code":"model_not_found","message":"no"}})"),
       "❌ 模型不可调用：model_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.reply(c.reply);
    child<QPushButton>(sheet.get(), "testButton")->click();
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->testing(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(sheet->testResult());
    EXPECT_TRUE(sheet->testResult()->startsWith(QString::fromUtf8(c.prefix))) << sheet->testResult()->toStdString();
  }
  EXPECT_EQ(server.requests().last().path(), QByteArray("/v1/chat/completions"));
}

}  // namespace
}  // namespace tovrin::windows
