// The provider sheet's model list and connection test through the real HTTP client,
// against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>

#include "app/AppTestRig.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/URLSessionLLMClient.h"
#include "stores/Keychain.h"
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

TEST_F(ProviderSheetLoopbackTest, ASavedServicesTestAndModelsGoWhenTheAddressNamesAnotherServer) {
  server.handle([](const test::RecordedRequest& r) {
    if (r.path().endsWith("/models")) return ScriptedReply::json(200, R"({"data":[{"id":"m-1"},{"id":"m-2"}]})");
    return ScriptedReply::json(
        200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})");
  });
  test::LoopbackHttpServer other;
  other.reply(ScriptedReply::json(200, R"({"data":[{"id":"elsewhere"}]})"));
  LLMProviderConfig entry = ProviderPresets::makeDefaultLLM("provider-LOOP0001");
  entry.displayName = "Loop";
  entry.baseURL = server.url(QStringLiteral("/v1")).toString().toStdString();
  entry.providerKind = ProviderKind::custom;
  entry.model = "m-1";
  rig.app->providerStore().addLLM(entry, false);
  rig.secrets->put(Keychain::kService, QStringLiteral("provider-LOOP0001"), "sk-saved");
  sheet.reset();
  ProviderEditSheet edit(*rig.app, entry);
  edit.show();
  ASSERT_TRUE(test::waitUntil([&] { return edit.storedKey() == ProviderEditSheet::StoredKey::Present; }));

  child<QPushButton>(&edit, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !edit.testing(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(edit.testResult());
  EXPECT_TRUE(edit.testResult()->startsWith(QStringLiteral("✅ 连接正常"))) << edit.testResult()->toStdString();
  child<QPushButton>(&edit, "fetchModelsButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !edit.fetching(); }, std::chrono::seconds(20)));
  ASSERT_EQ(edit.models().size(), 2u);
  const auto sentToFirst = server.requests().size();

  child<QLineEdit>(&edit, "baseURLField")->setText(other.url(QStringLiteral("/v1")).toString());
  EXPECT_FALSE(edit.testResult());
  EXPECT_FALSE(child<QWidget>(&edit, "resultRow")->isVisible());
  EXPECT_TRUE(edit.models().empty());
  EXPECT_FALSE(child<QComboBox>(&edit, "modelPicker")->isVisible());

  // The saved key is not for this server: the test asks for one and nothing goes out.
  child<QPushButton>(&edit, "testButton")->click();
  child<QPushButton>(&edit, "fetchModelsButton")->click();
  rig.settle();
  EXPECT_TRUE(child<QLabel>(&edit, "keyStatus")->text().contains(providerform::kRetypeKey));
  EXPECT_FALSE(edit.testResult());
  EXPECT_TRUE(edit.models().empty());
  EXPECT_TRUE(other.requests().isEmpty());
  EXPECT_EQ(server.requests().size(), sentToFirst);
}

}  // namespace
}  // namespace tovrin::windows
