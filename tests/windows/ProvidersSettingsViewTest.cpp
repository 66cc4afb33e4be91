// The providers screen over a coordinator whose stores live in a temporary folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <iterator>

#include "app/AppTestRig.h"
#include "core/Uuid.h"
#include "support/TestSupport.h"
#include "windows/ProvidersSettingsView.h"
#include "windows/SharedViews.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::child;

// The rows of the language-model list as they stand (replaced rows wait hidden for deletion).
QList<QWidget*> llmRows(const QWidget* screen) {
  QList<QWidget*> rows;
  for (int i = 0;; ++i) {
    QWidget* found = nullptr;
    for (QWidget* w : screen->findChildren<QWidget*>(QStringLiteral("llmRow%1").arg(i)))
      if (w->isVisibleTo(screen)) found = w;
    if (!found) return rows;
    rows << found;
  }
}

QStringList actionNames(QWidget* row) {
  QStringList names;
  for (QAction* a : child<QMenu>(child<QToolButton>(row, "rowMenuButton"), "rowMenu")->actions())
    if (!a->isSeparator()) names << a->text();
  return names;
}

QString captionOf(const QWidget* row) { return child<ElidedLabel>(row, "rowCaption")->fullText(); }

QWidget* live(const QWidget* screen, const char* name) {
  for (QWidget* w : screen->findChildren<QWidget*>(QString::fromLatin1(name)))
    if (w->isVisibleTo(screen)) return w;
  return nullptr;
}

LLMProviderConfig entry(const char* name, const char* account) {
  LLMProviderConfig c = ProviderPresets::makeDefaultLLM(account);
  c.displayName = name;
  return c;
}

class ProvidersSettingsViewTest : public ::testing::Test {
 protected:
  // Writes "providers.json" before the coordinator starts.
  void seed(const ProviderPayload& payload) {
    QFile f(rig.root() + QStringLiteral("/providers.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(payload.toJson().dump()));
  }
  test::AppTestRig rig;
};

TEST_F(ProvidersSettingsViewTest, WithoutServicesTheListShowsTheEmptyLineAndTheAddButton) {
  ProviderPayload p = ProviderStore::seed();
  p.llm.clear();
  p.defaultLLMID.reset();
  seed(p);
  ProvidersSettingsView screen(rig.build());
  EXPECT_TRUE(llmRows(&screen).isEmpty());
  auto* section = child<FormSection>(&screen, "llmSection");
  ASSERT_EQ(section->rowCount(), 2);
  EXPECT_EQ(qobject_cast<QLabel*>(section->row(0))->text(), QStringLiteral("还没有配置模型服务，点下方添加。"));
  EXPECT_EQ(section->row(1)->objectName(), QStringLiteral("addProviderButton"));
  // Recognition is shown as before.
  EXPECT_EQ(child<FormSection>(&screen, "asrSection")->rowCount(), 2);
  EXPECT_EQ(captionOf(child<QWidget>(&screen, "oneShotRow")),
            QStringLiteral("%1 · %2")
                .arg(QString::fromStdString(p.asr.front().model), QUrl(QString::fromStdString(p.asr.front().baseURL)).host()));
}

TEST_F(ProvidersSettingsViewTest, WithoutAStoredDefaultTheFirstEntryIsTheDefault) {
  ProviderPayload p = ProviderStore::seed();
  p.llm = {entry("A", "a"), entry("B", "b")};
  p.defaultLLMID.reset();
  seed(p);
  ProvidersSettingsView screen(rig.build());
  const auto rows = llmRows(&screen);
  ASSERT_EQ(rows.size(), 2);
  EXPECT_NE(rows[0]->findChild<TagLabel*>(QStringLiteral("defaultTag")), nullptr);
  EXPECT_EQ(rows[1]->findChild<TagLabel*>(QStringLiteral("defaultTag")), nullptr);
  EXPECT_EQ(actionNames(rows[0]), (QStringList{QStringLiteral("编辑…"), QStringLiteral("删除")}));
  EXPECT_EQ(actionNames(rows[1]),
            (QStringList{QStringLiteral("设为默认"), QStringLiteral("编辑…"), QStringLiteral("删除")}));
  EXPECT_EQ(child<ElidedLabel>(rows[0], "rowTitle")->fullText(), QStringLiteral("A"));
  EXPECT_EQ(captionOf(rows[0]), QStringLiteral("%1 · dashscope.aliyuncs.com").arg(QString::fromLatin1(ProviderPresets::kDefaultModel)));
}

TEST_F(ProvidersSettingsViewTest, ALongNameIsCutAndTheRowsMenuStaysInView) {
  ProviderPayload p = ProviderStore::seed();
  const std::string longName(40, 'N');
  p.llm = {entry((longName + "很长的服务名称很长的服务名称很长的服务名称很长的服务名称" + longName).c_str(), "a")};
  seed(p);
  QWidget window;
  window.resize(740, 580);
  auto* layout = new QVBoxLayout(&window);
  auto* screen = new ProvidersSettingsView(rig.build(), &window);
  layout->addWidget(screen);
  window.show();
  rig.settle();
  QWidget* row = llmRows(screen)[0];
  auto* button = child<QToolButton>(row, "rowMenuButton");
  const QRect inWindow(button->mapTo(&window, QPoint(0, 0)), button->size());
  EXPECT_TRUE(window.rect().contains(inWindow)) << inWindow.x() << "+" << inWindow.width();
  auto* title = child<ElidedLabel>(row, "rowTitle");
  EXPECT_TRUE(title->isElided());
  EXPECT_EQ(title->fullText().toStdString(), p.llm[0].displayName);
}

TEST_F(ProvidersSettingsViewTest, TheRowButtonPopsItsMenuUpWithoutWaitingForIt) {
  QWidget window;
  auto* screen = new ProvidersSettingsView(rig.build(), &window);
  window.show();
  QWidget* row = llmRows(screen)[0];
  child<QToolButton>(row, "rowMenuButton")->click();  // returns at once: no nested loop
  auto* menu = child<QMenu>(row, "rowMenu");
  ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
  menu->close();
}

TEST_F(ProvidersSettingsViewTest, DeleteIsDrawnInRedAndTheOtherItemsAreNot) {
  QWidget window;
  auto* screen = new ProvidersSettingsView(rig.build(), &window);
  window.show();
  QWidget* row = llmRows(screen)[0];
  child<QToolButton>(row, "rowMenuButton")->click();
  auto* menu = child<QMenu>(row, "rowMenu");
  ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
  const QImage img = menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QColor red = failureRed();
  // Pixels of the item's text close to the destructive red.
  const auto redInk = [&](const char* action) {
    const QRect r = menu->actionGeometry(child<QAction>(row, action)).intersected(img.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (std::abs(c.red() - red.red()) + std::abs(c.green() - red.green()) + std::abs(c.blue() - red.blue()) < 90) ++n;
      }
    return n;
  };
  EXPECT_GT(redInk("deleteAction"), 10);
  EXPECT_EQ(redInk("editAction"), 0);
  menu->close();
}

TEST_F(ProvidersSettingsViewTest, SetDefaultAndDeleteChangeTheStoreAndTheRowsFollow) {
  ProviderPayload p = ProviderStore::seed();
  p.llm = {entry("A", "a"), entry("B", "b")};
  p.defaultLLMID = p.llm[0].id;
  seed(p);
  rig.secrets->put(Keychain::kService, QStringLiteral("a"), "sk-a");
  app::AppState& state = rig.build();
  ProvidersSettingsView screen(state);

  child<QAction>(llmRows(&screen)[1], "setDefaultAction")->trigger();
  EXPECT_EQ(state.providerStore().payload().defaultLLMID, p.llm[1].id);
  EXPECT_NE(llmRows(&screen)[1]->findChild<TagLabel*>(QStringLiteral("defaultTag")), nullptr);

  // Deleting the default moves "默认" to the entry that is left; its key stays stored.
  child<QAction>(llmRows(&screen)[1], "deleteAction")->trigger();
  ASSERT_TRUE(test::waitUntil([&] { return state.providerStore().payload().llm.size() == 1; }));
  rig.settle();
  const auto rows = llmRows(&screen);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(child<ElidedLabel>(rows[0], "rowTitle")->fullText(), QStringLiteral("A"));
  EXPECT_NE(rows[0]->findChild<TagLabel*>(QStringLiteral("defaultTag")), nullptr);
  child<QAction>(rows[0], "deleteAction")->trigger();
  ASSERT_TRUE(test::waitUntil([&] { return state.providerStore().payload().llm.empty(); }));
  EXPECT_TRUE(rig.secrets->items().count({Keychain::kService, QStringLiteral("a")}));
}

TEST_F(ProvidersSettingsViewTest, TheRealtimeRowFollowsTheStreamingSetting) {
  app::AppState& state = rig.build();
  ProvidersSettingsView screen(state);
  auto tagText = [&] { return static_cast<TagLabel*>(live(&screen, "realtimeTag"))->text(); };
  EXPECT_TRUE(state.settingsStore().settings().streamingEnabled);
  EXPECT_EQ(tagText(), QStringLiteral("使用中"));
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  EXPECT_EQ(tagText(), QStringLiteral("未启用"));
  EXPECT_EQ(captionOf(live(&screen, "realtimeRow")),
            QStringLiteral("qwen3-asr-flash-realtime · ") + clients::realtime::productionEndpoint().host());
  EXPECT_FALSE(clients::realtime::productionEndpoint().host().isEmpty());
}

TEST_F(ProvidersSettingsViewTest, AnASRBaseURLWithoutAHostLeavesTheCaptionAfterTheDot) {
  ProviderPayload p = ProviderStore::seed();
  p.asr.front().baseURL = "file:/nowhere";
  p.asr.front().model = "asr-m";
  seed(p);
  ProvidersSettingsView screen(rig.build());
  EXPECT_EQ(captionOf(child<QWidget>(&screen, "oneShotRow")), QStringLiteral("asr-m · "));
}

TEST_F(ProvidersSettingsViewTest, ARowShowsItsHostWithAPortThatIsNotTheSchemesOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:11434/v1", "127.0.0.1:11434"},
      {"http://127.0.0.1:18471/v1", "127.0.0.1:18471"},  // a second local service reads apart
      {"http://localhost:80/v1", "localhost"},
      {"https://api.example.com:443/v1", "api.example.com"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"http://api.example.com:443/v1", "api.example.com:443"},
      {"http://[::1]:8080/v1", "[::1]:8080"},
      {"https://api.example.com/v1", "api.example.com"},
      {"HTTPS://api.example.com:443/v1", "api.example.com"},
      {"http://me:hunter2@api.example.com:8080/v1", "api.example.com:8080"},  // never a stored password
      {"https://me@[2001:db8::1]/v1", "[2001:db8::1]"},
  };
  ProviderPayload p = ProviderStore::seed();
  p.llm.clear();
  for (const auto& [url, host] : cases) {
    LLMProviderConfig c = entry(url, "acct");
    c.id = Uuid::random();
    c.baseURL = url;
    c.model = "m";
    p.llm.push_back(c);
  }
  seed(p);
  ProvidersSettingsView screen(rig.build());
  const QList<QWidget*> rows = llmRows(&screen);
  ASSERT_EQ(rows.size(), int(std::size(cases)));
  for (int i = 0; i < rows.size(); ++i)
    EXPECT_EQ(captionOf(rows[i]), QStringLiteral("m · ") + QString::fromUtf8(cases[i].second)) << cases[i].first;
  // These services are named by their addresses: the title leaves the password out too.
  for (const ElidedLabel* label : screen.findChildren<ElidedLabel*>())
    EXPECT_FALSE(label->fullText().contains(QStringLiteral("hunter2"))) << label->fullText().toStdString();
}

TEST_F(ProvidersSettingsViewTest, AProvidersFileSetAsideIsNamedInAWarning) {
  QFile f(rig.root() + QStringLiteral("/providers.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{ not json");
  f.close();
  app::AppState& state = rig.build();
  ProvidersSettingsView screen(state);
  const QString kept = state.providerStore().unreadableFileKeptAside();
  ASSERT_FALSE(kept.isEmpty());
  EXPECT_TRUE(child<QLabel>(&screen, "noticeText")->text().contains(kept));

  test::AppTestRig clean;
  ProvidersSettingsView fine(clean.build());
  EXPECT_EQ(fine.findChild<QWidget*>(QStringLiteral("notice")), nullptr);
}

TEST_F(ProvidersSettingsViewTest, AddAndEditOpenOneSheetWhichSurvivesRedraws) {
  app::AppState& state = rig.build();
  QWidget window;
  auto* screen = new ProvidersSettingsView(state, &window);
  window.show();
  child<QAction>(llmRows(screen)[0], "editAction")->trigger();
  ProviderEditSheet* sheet = screen->openSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(sheet->existing());
  EXPECT_EQ(sheet->existing()->id, state.providerStore().payload().llm[0].id);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  // A redraw of the list leaves the open sheet alone.
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  EXPECT_EQ(screen->openSheet(), sheet);
  // A second request brings the same sheet forward.
  child<QPushButton>(screen, "addProviderButton")->click();
  EXPECT_EQ(screen->openSheet(), sheet);
  sheet->reject();
  ASSERT_TRUE(test::waitUntil([&] { return screen->openSheet() == nullptr; }));
  child<QPushButton>(screen, "addProviderButton")->click();
  ASSERT_NE(screen->openSheet(), nullptr);
  EXPECT_FALSE(screen->openSheet()->existing());
  screen->openSheet()->reject();
}

}  // namespace
}  // namespace tovrin::windows
