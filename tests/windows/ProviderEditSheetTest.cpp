// The provider sheet: the form's rules as pure functions, then the sheet over a
// coordinator built from fakes (the key store, a language model whose answers the test
// hands out when it chooses).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QWheelEvent>

#include <functional>
#include <iterator>
#include <tuple>

#include "app/AppTestRig.h"
#include "support/Deferred.h"
#include "support/TestSupport.h"
#include "windows/Autostart.h"
#include "windows/GeneralSettingsView.h"
#include "windows/ProviderEditSheet.h"
#include "windows/SharedViews.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using providerform::Form;
using test::child;

// ---- The form's rules

TEST(ProviderFormTest, BuildConfigTrimsTheURLButNamesAfterTheUntrimmedText) {
  LLMProviderConfig existing = ProviderPresets::makeDefaultLLM("acct");
  existing.modelListPath.reset();
  existing.extraHeaders = {{"X-Kept", "1"}};
  struct Case {
    const char* label;
    Form form;
    bool withExisting;
    std::optional<std::string> url, name;  // url nullopt: no configuration
  };
  const std::vector<Case> cases = {
      {"spaces around, no name", {"", " https://h/v1 \t", "m", ProviderKind::custom, "a"}, false, "https://h/v1",
       " https://h/v1 \t"},
      {"named", {"Mine", "https://h/v1", "m", ProviderKind::custom, "a"}, false, "https://h/v1", "Mine"},
      {"not a URL", {"", "not a url", "m", ProviderKind::custom, "a"}, false, std::nullopt, std::nullopt},
      {"no scheme", {"", "api.example.com/v1", "m", ProviderKind::custom, "a"}, false, std::nullopt, std::nullopt},
      {"other scheme", {"", "ftp://h/v1", "m", ProviderKind::custom, "a"}, false, std::nullopt, std::nullopt},
      {"inner space", {"", "https://h/v 1", "m", ProviderKind::custom, "a"}, false, std::nullopt, std::nullopt},
      {"line break", {"", "https://h/v1\n", "m", ProviderKind::custom, "a"}, false, std::nullopt, std::nullopt},
      {"empty", {"", "", "m", ProviderKind::custom, "a"}, false, std::nullopt, std::nullopt},
      {"edit", {"New name", "http://localhost:11434/v1", " m ", ProviderKind::ollama, "acct"}, true,
       "http://localhost:11434/v1", "New name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto config = providerform::buildConfig(c.form, c.withExisting ? std::optional(existing) : std::nullopt);
    ASSERT_EQ(config.has_value(), c.url.has_value());
    if (!config) continue;
    EXPECT_EQ(config->baseURL, *c.url);
    EXPECT_EQ(config->displayName, *c.name);
    EXPECT_EQ(config->modelListPath, std::optional<std::string>("/models"));
    EXPECT_EQ(config->model, c.form.model.toStdString());  // as typed
    EXPECT_EQ(config->providerKind, c.form.kind);
    // What the sheet stores, the providers file can read back.
    EXPECT_TRUE(isReadableURL(config->baseURL));
    if (c.withExisting) {
      EXPECT_EQ(config->id, existing.id);
      EXPECT_EQ(config->extraHeaders, existing.extraHeaders);
    }
  }
}

TEST(ProviderFormTest, AnEmptyAccountGetsAFreshProviderAccountAndANewEntryTheTemplatesHeaders) {
  const auto config = providerform::buildConfig({"", "https://openrouter.ai/api/v1", "m", ProviderKind::openRouter, ""},
                                                std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^provider-[0-9A-F]{8}$"))
                  .match(QString::fromStdString(config->keychainAccount))
                  .hasMatch());
  EXPECT_EQ(config->extraHeaders, ProviderPresets::templateFor(ProviderKind::openRouter).extraHeaders);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^provider-[0-9A-F]{8}$")).match(providerform::newAccount()).hasMatch());
}

TEST(ProviderFormTest, ReportLines) {
  struct Case {
    ConnectivityReport report;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{true, true, std::nullopt, std::nullopt, std::nullopt}, "✅ 连接正常，模型可调用（0ms）"},
      {{true, true, 231, std::nullopt, std::nullopt}, "✅ 连接正常，模型可调用（231ms）"},
      {{true, false, std::nullopt, "timeout", std::nullopt}, "❌ 连接超时：网络或端点不可达，请检查 Base URL 与网络"},
      {{false, false, std::nullopt, "timeout", std::nullopt}, "❌ 连接超时：网络或端点不可达，请检查 Base URL 与网络"},
      {{false, false, std::nullopt, "invalid_api_key", std::nullopt}, "❌ Key 或端点无效：invalid_api_key"},
      {{false, false, std::nullopt, std::nullopt, std::nullopt}, "❌ Key 或端点无效：unknown"},
      {{true, false, std::nullopt, std::nullopt, "req-1"}, "❌ 模型不可调用：unknown（req-1）"},
      {{true, false, std::nullopt, "model_not_found", std::nullopt}, "❌ 模型不可调用：model_not_found"},
  };
  for (const Case& c : cases) EXPECT_EQ(providerform::reportLine(c.report), QString::fromUtf8(c.line));
}

TEST(ProviderFormTest, KeysLoseSurroundingWhiteSpaceAndLineBreaks) {
  EXPECT_EQ(providerform::cleanKey(QStringLiteral("  sk-abc\r\n")), QStringLiteral("sk-abc"));
  EXPECT_EQ(providerform::cleanKey(QStringLiteral("\tsk-abc ")), QStringLiteral("sk-abc"));
  EXPECT_EQ(providerform::cleanKey(QStringLiteral(" \n")), QString());
}

TEST(ProviderFormTest, FailureCodesNameTheCause) {
  EXPECT_EQ(providerform::failureCode(LLMError::unauthorized()), QStringLiteral("invalid_api_key"));
  EXPECT_EQ(providerform::failureCode(LLMError::http(404)), QStringLiteral("HTTP 404"));
  EXPECT_EQ(providerform::failureCode(LLMError::http(400, "InvalidParameter")), QStringLiteral("InvalidParameter"));
  EXPECT_EQ(providerform::failureCode(LLMError::timeout()), QStringLiteral("timeout"));
  EXPECT_EQ(providerform::failureCode(OtherLLMError{"connection refused"}), QStringLiteral("connection refused"));
}

// ---- The sheet

// A language model whose model lists and tests wait until the test answers them.
class HeldLLM final : public clients::LLMProviding {
 public:
  std::vector<test::Deferred<std::vector<std::string>>> lists;
  std::vector<test::Deferred<ConnectivityReport>> tests;
  std::vector<std::string> keys;  // the key of every call

  QCoro::Task<LLMReply> complete(std::vector<ChatMessage>, LLMProviderConfig, std::string, double, int,
                                 std::chrono::milliseconds) override {
    co_return LLMReply{};
  }
  QCoro::Task<std::vector<std::string>> listModels(LLMProviderConfig, std::string apiKey) override {
    keys.push_back(apiKey);
    test::Deferred<std::vector<std::string>> d;
    lists.push_back(d);
    co_return co_await d.wait();
  }
  QCoro::Task<ConnectivityReport> testConnectivity(LLMProviderConfig, std::string apiKey) override {
    keys.push_back(apiKey);
    test::Deferred<ConnectivityReport> d;
    tests.push_back(d);
    co_return co_await d.wait();
  }
};

class ProviderEditSheetTest : public ::testing::Test {
 protected:
  app::AppState& build() {
    auto s = rig.services();
    s.llm = llm;
    rig.app = std::make_unique<app::AppState>(std::move(s));
    return *rig.app;
  }
  ProviderStore& store() { return rig.app->providerStore(); }
  // Builds the coordinator and returns its first service, `key` stored under its account.
  LLMProviderConfig entryWithKey(const char* key) {
    build();
    LLMProviderConfig entry = store().payload().llm.front();
    rig.secrets->put(Keychain::kService, QString::fromStdString(entry.keychainAccount), key);
    return entry;
  }
  std::optional<QByteArray> storedKey(const std::string& account) {
    auto it = rig.secrets->items().find({Keychain::kService, QString::fromStdString(account)});
    if (it == rig.secrets->items().end()) return std::nullopt;
    return it->second;
  }

  test::AppTestRig rig;
  std::shared_ptr<HeldLLM> llm = std::make_shared<HeldLLM>();
};

TEST_F(ProviderEditSheetTest, ANewProviderStartsFromTheDashScopeTemplateWithThePickerOnIt) {
  build();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  const auto& dash = ProviderPresets::templateFor(ProviderKind::dashscopeCN);
  auto* picker = child<QComboBox>(&sheet, "templatePicker");
  EXPECT_EQ(picker->count(), 9);
  EXPECT_EQ(picker->currentText(), providerform::templateName(ProviderKind::dashscopeCN));
  EXPECT_EQ(sheet.form().kind, ProviderKind::dashscopeCN);
  EXPECT_EQ(child<QLineEdit>(&sheet, "nameField")->text().toStdString(), dash.displayName);
  EXPECT_EQ(child<QLineEdit>(&sheet, "baseURLField")->text().toStdString(), dash.baseURL);
  EXPECT_EQ(child<QLineEdit>(&sheet, "modelField")->text().toStdString(), *dash.defaultModel);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^provider-[0-9A-F]{8}$")).match(sheet.form().account).hasMatch());
  EXPECT_EQ(child<QLineEdit>(&sheet, "apiKeyField")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(child<QLabel>(&sheet, "sheetTitle")->text(), QStringLiteral("添加 Provider"));
  EXPECT_EQ(sheet.width(), 500);
  // Every button refuses to be the dialog's default: Return in a field triggers nothing.
  for (QPushButton* b : sheet.findChildren<QPushButton*>()) EXPECT_FALSE(b->autoDefault()) << b->objectName().toStdString();
}

TEST_F(ProviderEditSheetTest, TemplatesReplaceTheFieldsAndKeepTheKey) {
  build();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  auto* picker = child<QComboBox>(&sheet, "templatePicker");
  auto* key = child<QLineEdit>(&sheet, "apiKeyField");
  auto* model = child<QLineEdit>(&sheet, "modelField");
  auto* save = child<QPushButton>(&sheet, "saveButton");
  key->setText(QStringLiteral("sk-typed"));
  const QString account = sheet.form().account;

  picker->setCurrentIndex(picker->findData(int(ProviderKind::openAI)));
  const auto& openAI = ProviderPresets::templateFor(ProviderKind::openAI);
  EXPECT_EQ(child<QLineEdit>(&sheet, "baseURLField")->text().toStdString(), openAI.baseURL);
  EXPECT_EQ(sheet.form().kind, ProviderKind::openAI);
  EXPECT_EQ(key->text(), QStringLiteral("sk-typed"));
  EXPECT_EQ(sheet.form().account, account);

  // Back to the first: its values again.
  picker->setCurrentIndex(picker->findData(int(ProviderKind::dashscopeCN)));
  EXPECT_EQ(model->text().toStdString(), *ProviderPresets::templateFor(ProviderKind::dashscopeCN).defaultModel);

  // A template without a model clears the field, and "保存" waits for one.
  for (ProviderKind kind : ProviderKinds::allCases()) {
    if (ProviderPresets::templateFor(kind).defaultModel) continue;
    picker->setCurrentIndex(picker->findData(int(kind)));
    EXPECT_TRUE(model->text().isEmpty());
    EXPECT_FALSE(save->isEnabled());
    model->setText(QStringLiteral(" "));  // raw text: a space counts
    EXPECT_TRUE(save->isEnabled());
    break;
  }
}

TEST_F(ProviderEditSheetTest, SavingANewProviderStoresTheTrimmedKeyUnderItsAccountAndTheEntry) {
  build();
  const auto before = store().payload().llm.size();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  child<QLineEdit>(&sheet, "apiKeyField")->setText(QStringLiteral(" sk-new\n"));
  child<QPushButton>(&sheet, "saveButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  ASSERT_EQ(store().payload().llm.size(), before + 1);
  const LLMProviderConfig& added = store().payload().llm.back();
  EXPECT_EQ(added.providerKind, ProviderKind::dashscopeCN);
  EXPECT_EQ(QString::fromStdString(added.keychainAccount), sheet.form().account);
  EXPECT_EQ(storedKey(added.keychainAccount), QByteArray("sk-new"));
}

TEST_F(ProviderEditSheetTest, AKeyTheKeyStoreRefusesIsReportedAndNothingIsStored) {
  build();
  const auto before = store().payload();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  rig.secrets->setFailure(7, QStringLiteral("locked"));
  child<QLineEdit>(&sheet, "apiKeyField")->setText(QStringLiteral("sk-new"));
  child<QPushButton>(&sheet, "saveButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.saving(); }));
  EXPECT_TRUE(sheet.isVisible());
  ASSERT_TRUE(sheet.testResult());
  EXPECT_TRUE(sheet.testResult()->startsWith(QStringLiteral("⚠️ API Key 未能保存到系统密钥环，设置也未保存。")))
      << sheet.testResult()->toStdString();
  EXPECT_FALSE(sheet.testResult()->contains(QLatin1Char('7')));  // the status goes to the log only
  EXPECT_TRUE(child<QLabel>(&sheet, "resultText")->isVisible());
  EXPECT_EQ(store().payload(), before);

  // Once the key store works again, the same save goes through.
  rig.secrets->setFailure(std::nullopt);
  child<QPushButton>(&sheet, "saveButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(store().payload().llm.size(), before.llm.size() + 1);
}

TEST_F(ProviderEditSheetTest, WhileTheKeyStoreIsSavingTheSheetCannotBeCancelled) {
  const LLMProviderConfig entry = entryWithKey("sk-old");
  ProviderEditSheet sheet(*rig.app, entry);
  sheet.show();
  rig.settle();
  child<QLineEdit>(&sheet, "nameField")->setText(QStringLiteral("Renamed"));
  child<QLineEdit>(&sheet, "apiKeyField")->setText(QStringLiteral("sk-new"));
  rig.secrets->setHold(true);
  child<QPushButton>(&sheet, "saveButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return sheet.saving(); }));
  auto* cancel = child<QPushButton>(&sheet, "cancelButton");
  EXPECT_FALSE(cancel->isEnabled());
  EXPECT_FALSE(child<QPushButton>(&sheet, "saveButton")->isEnabled());
  // Neither Escape nor the window's close button drops a save that may already have
  // written the key.
  test::keyClick(child<QLineEdit>(&sheet, "nameField"), Qt::Key_Escape);
  sheet.close();
  rig.settle();
  EXPECT_TRUE(sheet.isVisible());
  rig.secrets->releaseHeld();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_EQ(store().payload().llm.front().displayName, "Renamed");
  EXPECT_EQ(storedKey(entry.keychainAccount), QByteArray("sk-new"));
}

TEST_F(ProviderEditSheetTest, EditingWithAnEmptyKeyFieldKeepsTheStoredKeyWhichIsNeverShown) {
  const LLMProviderConfig entry = entryWithKey("sk-old");
  ProviderEditSheet sheet(*rig.app, entry);
  sheet.show();
  ASSERT_TRUE(test::waitUntil([&] { return sheet.storedKey() == ProviderEditSheet::StoredKey::Present; }));
  auto* key = child<QLineEdit>(&sheet, "apiKeyField");
  EXPECT_TRUE(key->text().isEmpty());
  EXPECT_TRUE(key->placeholderText().contains(QStringLiteral("已保存")));
  EXPECT_EQ(child<QLabel>(&sheet, "sheetTitle")->text(), QStringLiteral("编辑 Provider"));
  EXPECT_EQ(sheet.findChild<QComboBox*>(QStringLiteral("templatePicker")), nullptr);

  child<QLineEdit>(&sheet, "nameField")->setText(QStringLiteral("Renamed"));
  child<QPushButton>(&sheet, "saveButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(store().payload().llm.front().displayName, "Renamed");
  EXPECT_EQ(store().payload().llm.front().id, entry.id);
  EXPECT_EQ(storedKey(entry.keychainAccount), QByteArray("sk-old"));
}

TEST(ProviderFormTest, AStoredKeyFollowsOnlyTheSameSchemeHostAndPort) {
  const QString saved = QStringLiteral("https://dashscope.aliyuncs.com/compatible-mode/v1");
  const std::pair<const char*, bool> cases[] = {
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", true},
      {" https://DashScope.aliyuncs.com/other/path ", true},  // another path, case and spaces
      {"https://dashscope.aliyuncs.com:443/v1", true},        // the scheme's own port
      {"http://dashscope.aliyuncs.com/compatible-mode/v1", false},
      {"https://dashscope.aliyuncs.com:8443/v1", false},
      {"https://api.example.com/compatible-mode/v1", false},
      {"https://dashscope.aliyuncs.com.evil.example/v1", false},
      {"not a url", false},
  };
  for (const auto& [typed, same] : cases)
    EXPECT_EQ(providerform::sameService(saved, QString::fromUtf8(typed)), same) << typed;
}

TEST_F(ProviderEditSheetTest, TheStoredKeyIsNeverSentToAnotherHostNorKeptForIt) {
  const LLMProviderConfig entry = entryWithKey("sk-old");
  ProviderEditSheet sheet(*rig.app, entry);
  sheet.show();
  ASSERT_TRUE(test::waitUntil([&] { return sheet.storedKey() == ProviderEditSheet::StoredKey::Present; }));
  auto* url = child<QLineEdit>(&sheet, "baseURLField");
  auto* key = child<QLineEdit>(&sheet, "apiKeyField");
  auto* status = child<QLabel>(&sheet, "keyStatus");
  const auto before = store().payload();

  // An address that cannot be used says so itself; the key question waits for a usable one.
  url->setText(QStringLiteral("javascript:alert(1)"));
  EXPECT_TRUE(status->isHidden());
  EXPECT_TRUE(child<QLabel>(&sheet, "baseURLProblem")->isVisible());
  url->setText(QStringLiteral("https://llm.example.com/v1"));
  EXPECT_FALSE(status->isHidden());
  EXPECT_TRUE(status->text().contains(providerform::kRetypeKey)) << status->text().toStdString();
  EXPECT_FALSE(key->placeholderText().contains(QStringLiteral("已保存")));
  const std::pair<const char*, std::function<void()>> actions[] = {
      {"test", [&] { child<QPushButton>(&sheet, "testButton")->click(); }},
      {"fetch", [&] { child<QPushButton>(&sheet, "fetchModelsButton")->click(); }},
      {"save", [&] { child<QPushButton>(&sheet, "saveButton")->click(); }},
  };
  for (const auto& [what, press] : actions) {
    SCOPED_TRACE(what);
    press();
    rig.settle();
    EXPECT_TRUE(llm->keys.empty());  // nothing went out
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(store().payload(), before);
    EXPECT_FALSE(status->isHidden());
    EXPECT_EQ(sheet.focusWidget(), key);
  }

  // Back on the saved host (another path), the stored key goes with the test.
  url->setText(QStringLiteral("https://DASHSCOPE.aliyuncs.com/compatible-mode/v1/"));
  EXPECT_TRUE(status->isHidden());
  child<QPushButton>(&sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->keys.size() == 1; }));
  EXPECT_EQ(llm->keys[0], "sk-old");
  llm->tests[0].resolve({true, true, 5, std::nullopt, std::nullopt});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.testing(); }));

  // On the new host with a key typed, that key is sent and saved for it.
  url->setText(QStringLiteral("https://llm.example.com/v1"));
  key->setText(QStringLiteral("sk-new"));
  EXPECT_TRUE(status->isHidden());
  child<QPushButton>(&sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->keys.size() == 2; }));
  EXPECT_EQ(llm->keys[1], "sk-new");
  llm->tests[1].resolve({true, true, 5, std::nullopt, std::nullopt});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.testing(); }));
  child<QPushButton>(&sheet, "saveButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(store().payload().llm.front().baseURL, "https://llm.example.com/v1");
  EXPECT_EQ(storedKey(entry.keychainAccount), QByteArray("sk-new"));
}

TEST_F(ProviderEditSheetTest, AnUnavailableKeyStoreIsSaidWhenTheSheetOpens) {
  build();
  rig.secrets->setFailure(3, QStringLiteral("no service"));
  ProviderEditSheet sheet(*rig.app, store().payload().llm.front());
  sheet.show();
  ASSERT_TRUE(test::waitUntil([&] { return sheet.storedKey() == ProviderEditSheet::StoredKey::StoreUnavailable; }));
  EXPECT_TRUE(child<QLabel>(&sheet, "keyStatus")->isVisible());
}

TEST_F(ProviderEditSheetTest, FetchingDisablesOnlyItsButtonAndShowsThePickerOnSuccess) {
  build();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  auto* fetch = child<QPushButton>(&sheet, "fetchModelsButton");
  auto* save = child<QPushButton>(&sheet, "saveButton");
  auto* picker = child<QComboBox>(&sheet, "modelPicker");
  auto* model = child<QLineEdit>(&sheet, "modelField");

  // An earlier test line stays when the list arrives.
  child<QPushButton>(&sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->tests.size() == 1; }));
  llm->tests[0].resolve({true, true, 12, std::nullopt, std::nullopt});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.testing(); }));

  fetch->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->lists.size() == 1; }));
  EXPECT_FALSE(fetch->isEnabled());
  EXPECT_NE(fetch->text(), QStringLiteral("拉取模型"));
  EXPECT_TRUE(save->isEnabled());
  EXPECT_FALSE(picker->isVisible());
  llm->lists[0].resolve({"qwen-max", "qwen3.5-flash"});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.fetching(); }));
  EXPECT_TRUE(fetch->isEnabled());
  EXPECT_EQ(fetch->text(), QStringLiteral("拉取模型"));
  EXPECT_TRUE(picker->isVisible());
  EXPECT_EQ(picker->count(), 2);
  EXPECT_EQ(sheet.testResult(), QStringLiteral("✅ 连接正常，模型可调用（12ms）"));
  EXPECT_EQ(model->text(), QStringLiteral("qwen3.5-flash"));  // unchanged by the fetch
  EXPECT_EQ(picker->currentText(), QStringLiteral("qwen3.5-flash"));
  emit picker->textActivated(QStringLiteral("qwen-max"));
  EXPECT_EQ(model->text(), QStringLiteral("qwen-max"));
  model->setText(QStringLiteral("qwen3.5-flash"));
  EXPECT_EQ(picker->currentText(), QStringLiteral("qwen3.5-flash"));
  model->setText(QStringLiteral("typed-by-hand"));
  EXPECT_EQ(picker->currentIndex(), -1);
}

TEST_F(ProviderEditSheetTest, AnEmptyListAndAFailedFetchAreToldApart) {
  build();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  auto* fetch = child<QPushButton>(&sheet, "fetchModelsButton");
  fetch->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->lists.size() == 1; }));
  llm->lists[0].resolve({});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.fetching(); }));
  EXPECT_EQ(sheet.testResult(), providerform::kNoModelList);
  EXPECT_FALSE(child<QComboBox>(&sheet, "modelPicker")->isVisible());

  fetch->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->lists.size() == 2; }));
  llm->lists[1].reject(LLMException(LLMError::unauthorized()));
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.fetching(); }));
  EXPECT_EQ(sheet.testResult(), providerform::kFetchFailedPrefix + QStringLiteral("invalid_api_key"));
}

TEST_F(ProviderEditSheetTest, RequestsUseTheTypedKeyElseTheStoredOne) {
  const LLMProviderConfig entry = entryWithKey("sk-stored");
  ProviderEditSheet sheet(*rig.app, entry);
  sheet.show();
  ASSERT_TRUE(test::waitUntil([&] { return sheet.storedKey() == ProviderEditSheet::StoredKey::Present; }));
  child<QPushButton>(&sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->tests.size() == 1; }));
  llm->tests[0].resolve({});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.testing(); }));
  child<QLineEdit>(&sheet, "apiKeyField")->setText(QStringLiteral("sk-typed \n"));
  child<QPushButton>(&sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->tests.size() == 2; }));
  EXPECT_EQ(llm->keys, (std::vector<std::string>{"sk-stored", "sk-typed"}));
  llm->tests[1].resolve({});
}

TEST_F(ProviderEditSheetTest, RepliesAfterTheSheetClosedAreDroppedSafely) {
  build();
  auto* sheet = new ProviderEditSheet(*rig.app, std::nullopt);
  sheet->show();
  child<QPushButton>(sheet, "fetchModelsButton")->click();
  child<QPushButton>(sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->lists.size() == 1 && llm->tests.size() == 1; }));
  delete sheet;
  llm->lists[0].resolve({"m"});
  llm->tests[0].resolve({true, true, 5, std::nullopt, std::nullopt});
  rig.settle();
  // The coordinator's test ran to its end: its continuation was not torn down with the sheet.
  EXPECT_TRUE(llm->tests[0].settled());
}

TEST_F(ProviderEditSheetTest, APassingTestOfTheDefaultClearsTheHealthWarningEvenAfterTheSheetClosed) {
  build();
  rig.app->setProviderHealth(ProviderHealth::accountIssue("Arrearage"));
  auto* sheet = new ProviderEditSheet(*rig.app, *store().defaultLLM());
  sheet->show();
  child<QPushButton>(sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->tests.size() == 1; }));
  delete sheet;
  llm->tests[0].resolve({true, true, 40, std::nullopt, std::nullopt});
  rig.settle();
  EXPECT_TRUE(rig.app->providerHealth().isOk());
}

TEST_F(ProviderEditSheetTest, ReturnInAFieldDoesNothingAndCtrlReturnSaves) {
  build();
  const auto before = store().payload().llm.size();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  auto* url = child<QLineEdit>(&sheet, "baseURLField");
  test::keyClick(url, Qt::Key_Return);
  test::keyClick(url, Qt::Key_Enter);
  rig.settle();
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_TRUE(llm->lists.empty());
  EXPECT_EQ(store().payload().llm.size(), before);
  test::keyClick(url, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(store().payload().llm.size(), before + 1);
}

TEST_F(ProviderEditSheetTest, CancelWritesNothing) {
  build();
  const auto before = store().payload();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  child<QLineEdit>(&sheet, "apiKeyField")->setText(QStringLiteral("sk-typed"));
  child<QPushButton>(&sheet, "cancelButton")->click();
  rig.settle();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(sheet.result(), QDialog::Rejected);
  EXPECT_EQ(store().payload(), before);
  EXPECT_FALSE(storedKey(sheet.form().account.toStdString()));
}

TEST_F(ProviderEditSheetTest, AnUnacceptableBaseURLMakesTheButtonsDoNothing) {
  build();
  const auto before = store().payload();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  child<QLineEdit>(&sheet, "baseURLField")->setText(QStringLiteral("dashscope.aliyuncs.com"));
  child<QPushButton>(&sheet, "saveButton")->click();
  child<QPushButton>(&sheet, "fetchModelsButton")->click();
  child<QPushButton>(&sheet, "testButton")->click();
  rig.settle();
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(store().payload(), before);
  EXPECT_TRUE(llm->lists.empty());
  EXPECT_TRUE(llm->tests.empty());
}


// ---- An address that cannot be stored

TEST(ProviderFormTest, AnUnacceptableBaseURLIsNamedWithWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", ""},
      {"http://127.0.0.1:18471/v1", ""},
      {"", "请填写 Base URL"},
      {"javascript:alert(1)", "地址无效：只支持 http:// 或 https:// 开头的地址"},
      {"file:///etc/passwd", "地址无效：只支持 http:// 或 https:// 开头的地址"},
      {"ftp://h/v1", "地址无效：只支持 http:// 或 https:// 开头的地址"},
      {"api.example.com/v1", "地址无效：只支持 http:// 或 https:// 开头的地址"},
      {"http://127.0.0.1:18471/v 1 with spaces", "地址无效：不能包含空格或换行"},
      {"http://exa mple.com/v1", "地址无效：不能包含空格或换行"},
      {"https://h/v1\n", "地址无效：不能包含空格或换行"},
      {"http://", "地址无效：缺少主机名"},
      {"http://[::1/v1", "地址无效：格式不正确"},
      {"HTTPS://api.example.com/v1", ""},
      // A password would be stored in clear: the key has its own field.
      {"http://user:pw@example.com/v1", "地址无效：不能包含用户名或密码；API Key 请填在下方"},
      {"https://user@example.com/v1", "地址无效：不能包含用户名或密码；API Key 请填在下方"},
      {"http://@example.com/v1", "地址无效：不能包含用户名或密码；API Key 请填在下方"},
      {"http://example.com/v1/@models", ""},
      // Without a scheme, whatever the text before the first colon: one message.
      {"127.0.0.1:8080/v1", "地址无效：只支持 http:// 或 https:// 开头的地址"},
      {"localhost:8080/v1", "地址无效：只支持 http:// 或 https:// 开头的地址"},
      // A Chinese input method's full-width characters are named.
      {"http：//127.0.0.1:8080/v1", "地址无效：冒号要用英文半角“:”"},
      {"http://localhost：8080/v1", "地址无效：冒号要用英文半角“:”"},
      {"https:／／api.example.com/v1", "地址无效：斜杠要用英文半角“/”"},
      {"https://api。example。com/v1", "地址无效：句点要用英文半角“.”"},
      {"https://ａpi.example.com/v1", "地址无效：“ａ”要用英文半角“a”"},
      {"http://127.0.0.1:0/v1", "地址无效：端口不能是 0"},
      {"http://127.0.0.1:65536/v1", "地址无效：格式不正确"},
  };
  for (const auto& [url, problem] : cases) {
    EXPECT_EQ(providerform::baseURLProblem(QString::fromUtf8(url)), QString::fromUtf8(problem)) << url;
    EXPECT_EQ(providerform::isAcceptableBaseURL(QString::fromUtf8(url)), !*problem) << url;
  }
}

TEST_F(ProviderEditSheetTest, AnInvalidBaseURLIsNamedAtTheFieldAndTheButtonsThatNeedOneSayWhyTheyAreOff) {
  build();
  const auto before = store().payload();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  auto* url = child<QLineEdit>(&sheet, "baseURLField");
  auto* problem = child<QLabel>(&sheet, "baseURLProblem");
  auto* save = child<QPushButton>(&sheet, "saveButton");
  auto* testButton = child<QPushButton>(&sheet, "testButton");
  auto* fetch = child<QPushButton>(&sheet, "fetchModelsButton");
  child<QLineEdit>(&sheet, "apiKeyField")->setText(QStringLiteral("sk-typed"));
  EXPECT_TRUE(problem->isHidden());

  for (const char* typed : {"javascript:alert(1)", "file:///home/me/.ssh/id_rsa", "http://127.0.0.1:18471/v 1 with spaces",
                            " http://exa mple.com/v1", "http://me:hunter2@127.0.0.1:18471/v1",
                            "http：//127.0.0.1:18471/v1", "http://127.0.0.1:0/v1"}) {
    SCOPED_TRACE(typed);
    url->setText(QString::fromUtf8(typed));
    EXPECT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().startsWith(providerform::kInvalidURLPrefix)) << problem->text().toStdString();
    for (QPushButton* b : {save, testButton, fetch}) {
      EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
      EXPECT_EQ(b->toolTip(), problem->text()) << b->objectName().toStdString();
    }
    // Neither the keyboard nor a direct call gets past it.
    test::keyClick(url, Qt::Key_Return, Qt::ControlModifier);
    sheet.save();
    sheet.runTest();
    sheet.fetchModels();
    rig.settle();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(store().payload(), before);
    EXPECT_FALSE(storedKey(sheet.form().account.toStdString()));
    EXPECT_TRUE(llm->keys.empty());
  }

  // An empty field is not "invalid", but still nothing to save or test.
  url->clear();
  EXPECT_TRUE(problem->isHidden());
  EXPECT_FALSE(save->isEnabled());
  EXPECT_EQ(testButton->toolTip(), QStringLiteral("请填写 Base URL"));

  url->setText(QStringLiteral("http://127.0.0.1:18471/v1"));
  EXPECT_TRUE(problem->isHidden());
  for (QPushButton* b : {save, testButton, fetch}) EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_EQ(save->toolTip(), QStringLiteral("保存（Ctrl+Return）"));
  EXPECT_TRUE(testButton->toolTip().isEmpty());
  child<QLineEdit>(&sheet, "modelField")->clear();
  EXPECT_FALSE(save->isEnabled());
  EXPECT_EQ(save->toolTip(), QStringLiteral("请填写模型 ID"));
}

TEST_F(ProviderEditSheetTest, AStoredAddressWithAPasswordIsShownAndSavedWithoutIt) {
  ProviderPayload p = ProviderStore::seed();
  p.llm[0].baseURL = "http://me:hunter2@127.0.0.1:18471/v1";
  p.llm[0].displayName = p.llm[0].baseURL;  // saved without a name
  rig.writeProviders(p);
  build();
  const LLMProviderConfig entry = store().payload().llm.front();
  ASSERT_EQ(entry.baseURL, "http://me:hunter2@127.0.0.1:18471/v1");  // loads as stored
  auto fileBytes = [&] {
    QFile f(rig.root() + QStringLiteral("/providers.json"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray before = fileBytes();

  auto open = [&](ProviderEditSheet& sheet) {
    sheet.show();
    for (const QLineEdit* field : sheet.findChildren<QLineEdit*>())
      EXPECT_FALSE(field->text().contains(QStringLiteral("hunter2"))) << field->objectName().toStdString();
    EXPECT_EQ(child<QLineEdit>(&sheet, "baseURLField")->text(), QStringLiteral("http://127.0.0.1:18471/v1"));
    EXPECT_EQ(child<QLineEdit>(&sheet, "nameField")->text(), QStringLiteral("http://127.0.0.1:18471/v1"));
    EXPECT_TRUE(child<QLabel>(&sheet, "baseURLNote")->isVisible());
    EXPECT_TRUE(child<QLabel>(&sheet, "baseURLProblem")->isHidden());
  };
  {
    ProviderEditSheet sheet(*rig.app, entry);
    open(sheet);
    child<QPushButton>(&sheet, "cancelButton")->click();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(fileBytes(), before);
  }
  ProviderEditSheet sheet(*rig.app, entry);
  open(sheet);
  child<QPushButton>(&sheet, "saveButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(store().payload().llm.front().baseURL, "http://127.0.0.1:18471/v1");
  EXPECT_EQ(store().payload().llm.front().displayName, "http://127.0.0.1:18471/v1");
  EXPECT_FALSE(fileBytes().contains("hunter2"));
}

// ---- Results belong to what they were made with

TEST(ProviderFormTest, AResultLinesSymbolIsSplitFromItsText) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"✅ 连接正常，模型可调用（6ms）", "✅", "连接正常，模型可调用（6ms）"},
      {"❌ Key 或端点无效：invalid_api_key", "❌", "Key 或端点无效：invalid_api_key"},
      {"⚠️ 拉取模型失败：HTTP 404", "⚠", "拉取模型失败：HTTP 404"},
      {"⚠ 更换了服务地址", "⚠", "更换了服务地址"},
      {"没有符号", "", "没有符号"},
  };
  for (const auto& [line, symbol, text] : cases) {
    const auto [s, t] = providerform::splitStatusSymbol(QString::fromUtf8(line));
    EXPECT_EQ(s, QString::fromUtf8(symbol)) << line;
    EXPECT_EQ(t, QString::fromUtf8(text)) << line;
  }
}

TEST_F(ProviderEditSheetTest, TheResultLineShowsOneStatusSymbol) {
  build();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  auto* text = child<QLabel>(&sheet, "resultText");
  const std::pair<ConnectivityReport, const char*> cases[] = {
      {{true, true, 6, std::nullopt, std::nullopt}, "连接正常，模型可调用（6ms）"},
      {{false, false, std::nullopt, "invalid_api_key", std::nullopt}, "Key 或端点无效：invalid_api_key"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    child<QPushButton>(&sheet, "testButton")->click();
    ASSERT_TRUE(test::waitUntil([&] { return llm->tests.size() == i + 1; }));
    llm->tests[i].resolve(cases[i].first);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.testing(); }));
    // The icon beside it is the symbol; the text carries none of its own.
    EXPECT_EQ(text->text(), QString::fromUtf8(cases[i].second));
    EXPECT_TRUE(text->isVisible());
  }
}

TEST_F(ProviderEditSheetTest, AResultAndAModelListGoWhenTheAddressKindOrKeyTheyWereMadeWithChanges) {
  build();
  struct Case {
    const char* change;
    std::function<void(ProviderEditSheet&)> apply;
    bool resultStays, listStays;
  };
  const auto field = [](ProviderEditSheet& s, const char* name) { return child<QLineEdit>(&s, name); };
  const Case cases[] = {
      {"address", [&](ProviderEditSheet& s) { field(s, "baseURLField")->setText(QStringLiteral("https://b.example.com/v1")); },
       false, false},
      {"port", [&](ProviderEditSheet& s) { field(s, "baseURLField")->setText(QStringLiteral("https://a.example.com:8443/v1")); },
       false, false},
      {"key", [&](ProviderEditSheet& s) { field(s, "apiKeyField")->setText(QStringLiteral("sk-other")); }, false, false},
      {"kind, address typed back",
       [&](ProviderEditSheet& s) {
         auto* picker = child<QComboBox>(&s, "templatePicker");
         picker->setCurrentIndex(picker->findData(int(ProviderKind::openAI)));
         field(s, "baseURLField")->setText(QStringLiteral("https://a.example.com/v1"));
         field(s, "modelField")->setText(QStringLiteral("m-1"));
       },
       false, false},
      {"model", [&](ProviderEditSheet& s) { field(s, "modelField")->setText(QStringLiteral("m-2")); }, false, true},
      {"name", [&](ProviderEditSheet& s) { field(s, "nameField")->setText(QStringLiteral("Renamed")); }, true, true},
      {"spaces around the address",
       [&](ProviderEditSheet& s) { field(s, "baseURLField")->setText(QStringLiteral(" https://a.example.com/v1 ")); },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    llm->lists.clear();
    llm->tests.clear();
    ProviderEditSheet sheet(*rig.app, std::nullopt);
    sheet.show();
    field(sheet, "baseURLField")->setText(QStringLiteral("https://a.example.com/v1"));
    field(sheet, "modelField")->setText(QStringLiteral("m-1"));
    field(sheet, "apiKeyField")->setText(QStringLiteral("sk-a"));
    child<QPushButton>(&sheet, "fetchModelsButton")->click();
    ASSERT_TRUE(test::waitUntil([&] { return llm->lists.size() == 1; }));
    llm->lists[0].resolve({"m-1", "m-2"});
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.fetching(); }));
    child<QPushButton>(&sheet, "testButton")->click();
    ASSERT_TRUE(test::waitUntil([&] { return llm->tests.size() == 1; }));
    llm->tests[0].resolve({true, true, 6, std::nullopt, std::nullopt});
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.testing(); }));
    ASSERT_TRUE(sheet.testResult());
    ASSERT_EQ(sheet.models().size(), 2u);

    c.apply(sheet);
    EXPECT_EQ(sheet.testResult().has_value(), c.resultStays);
    EXPECT_EQ(child<QWidget>(&sheet, "resultRow")->isVisible(), c.resultStays);
    EXPECT_EQ(!sheet.models().empty(), c.listStays);
    EXPECT_EQ(child<QComboBox>(&sheet, "modelPicker")->isVisible(), c.listStays);
  }
}

TEST_F(ProviderEditSheetTest, AReplyForAnAddressNoLongerTypedIsNotShown) {
  build();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  auto* url = child<QLineEdit>(&sheet, "baseURLField");
  url->setText(QStringLiteral("https://a.example.com/v1"));
  child<QPushButton>(&sheet, "fetchModelsButton")->click();
  child<QPushButton>(&sheet, "testButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->lists.size() == 1 && llm->tests.size() == 1; }));
  url->setText(QStringLiteral("https://b.example.com/v1"));
  llm->lists[0].resolve({"a-model"});
  llm->tests[0].resolve({true, true, 6, std::nullopt, std::nullopt});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.testing() && !sheet.fetching(); }));
  EXPECT_FALSE(sheet.testResult());
  EXPECT_TRUE(sheet.models().empty());
  EXPECT_FALSE(child<QComboBox>(&sheet, "modelPicker")->isVisible());
  // The buttons are back for the new address.
  EXPECT_TRUE(child<QPushButton>(&sheet, "testButton")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(&sheet, "fetchModelsButton")->isEnabled());
}


// ---- Pickers change only by a deliberate act

void turnWheelOver(QWidget* w, int notches) {
  const QPointF at(w->rect().center());
  for (int i = 0; i < notches; ++i) {
    QWheelEvent wheel(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &wheel);
  }
}

TEST_F(ProviderEditSheetTest, AWheelOverAnUnfocusedPickerChangesNothing) {
  build();
  GeneralSettingsView general(*rig.app, Autostart(rig.root() + QStringLiteral("/autostart")));
  general.resize(640, 300);  // the page is taller than this, as in the window
  general.show();
  ProviderEditSheet sheet(*rig.app, std::nullopt);
  sheet.show();
  // The address first: a model list holds only for the address it came from.
  child<QLineEdit>(&sheet, "nameField")->setText(QStringLiteral("我的服务"));
  child<QLineEdit>(&sheet, "baseURLField")->setText(QStringLiteral("https://llm.example.com/v1"));
  child<QPushButton>(&sheet, "fetchModelsButton")->click();
  ASSERT_TRUE(test::waitUntil([&] { return llm->lists.size() == 1; }));
  llm->lists[0].resolve({"qwen-max", "qwen-plus", "qwen3.5-flash"});
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.fetching(); }));
  child<QLineEdit>(&sheet, "modelField")->setText(QStringLiteral("qwen-max"));
  QCoreApplication::processEvents();

  const auto sheetFields = [&] {
    QStringList out;
    for (const char* name : {"nameField", "baseURLField", "modelField"}) out << child<QLineEdit>(&sheet, name)->text();
    return out;
  };
  const auto settingsFile = [&] {
    QFile f(rig.root() + QStringLiteral("/settings.json"));
    return QStringList{f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString()};
  };
  struct Case {
    const char* screen;
    const char* picker;
    QWidget* holder;
    std::function<QStringList()> mustStay;
  };
  const Case cases[] = {
      {"general", "retentionPicker", &general, settingsFile},
      {"new provider", "templatePicker", &sheet, sheetFields},
      {"new provider", "modelPicker", &sheet, sheetFields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + " " + c.picker);
    auto* picker = child<QComboBox>(c.holder, c.picker);
    ASSERT_TRUE(picker->isVisible());
    ASSERT_FALSE(picker->hasFocus());
    const int row = picker->currentIndex();
    const QStringList before = c.mustStay();
    int activated = 0;
    const auto counter = QObject::connect(picker, &QComboBox::activated, [&] { ++activated; });
    turnWheelOver(picker, 3);
    QCoreApplication::processEvents();
    QObject::disconnect(counter);
    EXPECT_EQ(picker->currentIndex(), row);
    EXPECT_EQ(activated, 0);
    EXPECT_FALSE(picker->hasFocus());
    EXPECT_EQ(c.mustStay(), before);
  }
  // That the page scrolls instead takes a real wheel: PickerWheelSessionTest.
}

}  // namespace
}  // namespace tovrin::windows
