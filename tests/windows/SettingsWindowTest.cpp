// The settings window's lifetime and its tabs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <functional>

#include "app/AppTestRig.h"
#include "core/DictionaryRecords.h"
#include "stores/DictionaryStore.h"
#include "desktop/BrandPalette.h"
#include "support/TestSupport.h"
#include "windows/AppRulesSettingsView.h"
#include "windows/DictionaryScreen.h"
#include "windows/EditorPieces.h"
#include "windows/GeneralSettingsView.h"
#include "windows/ProvidersSettingsView.h"
#include "windows/SettingsWindow.h"
#include "windows/SnippetsScreen.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

class SettingsWindowTest : public ::testing::Test {
 protected:
  ~SettingsWindowTest() override { SettingsWindowController::shared().reset(); }
  test::AppTestRig rig;
};

int topLevelsNamed(const char* name) {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String(name)) ++n;
  return n;
}

TEST_F(SettingsWindowTest, ShowingTwiceMakesOneWindowOfTheRightSizeOnTheProvidersTab) {
  auto& controller = SettingsWindowController::shared();
  EXPECT_EQ(controller.window(), nullptr);
  app::AppState& state = rig.build();
  controller.show(state);
  QWidget* first = controller.window();
  ASSERT_NE(first, nullptr);
  controller.show(state);
  EXPECT_EQ(controller.window(), first);
  EXPECT_EQ(topLevelsNamed("settingsWindow"), 1);
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Tovrin 设置"));
  EXPECT_EQ(first->size(), QSize(740, 580));
  EXPECT_EQ(controller.view()->minimumSize(), QSize(720, 560));
  EXPECT_EQ(controller.view()->tab(), SettingsTab::providers);
  EXPECT_NE(qobject_cast<ProvidersSettingsView*>(controller.view()->screen()), nullptr);
  EXPECT_TRUE(first->isVisible());
}

TEST_F(SettingsWindowTest, TheTabSurvivesClosingAndReopening) {
  auto& controller = SettingsWindowController::shared();
  app::AppState& state = rig.build();
  controller.show(state);
  controller.view()->tabButton(SettingsTab::general)->click();
  EXPECT_NE(qobject_cast<GeneralSettingsView*>(controller.view()->screen()), nullptr);
  QWidget* window = controller.window();
  window->close();
  rig.settle();
  EXPECT_FALSE(window->isVisible());
  controller.show(state);
  EXPECT_EQ(controller.window(), window);
  EXPECT_EQ(controller.view()->tab(), SettingsTab::general);
  EXPECT_TRUE(controller.view()->tabButton(SettingsTab::general)->isChecked());
}

TEST_F(SettingsWindowTest, EachTabBuildsItsScreenAndSwitchingAwayDropsHalfTypedInput) {
  SettingsView view(rig.build());
  struct Case {
    SettingsTab tab;
    const char* title;
    const char* screen;
  };
  const Case cases[] = {{SettingsTab::providers, "模型", "providersScreen"},
                        {SettingsTab::dictionary, "热词", nullptr},
                        {SettingsTab::snippets, "映射", nullptr},
                        {SettingsTab::appRules, "场景", "appRulesScreen"},
                        {SettingsTab::general, "通用", "generalScreen"}};
  for (const Case& c : cases) {
    view.tabButton(c.tab)->click();
    EXPECT_EQ(view.tab(), c.tab);
    EXPECT_EQ(view.tabButton(c.tab)->text(), QString::fromUtf8(c.title));
    if (c.screen) {
      EXPECT_EQ(view.screen()->objectName(), QLatin1String(c.screen));
    }
  }
  view.setTab(SettingsTab::snippets);
  EXPECT_NE(qobject_cast<SnippetsScreen*>(view.screen()), nullptr);

  view.setTab(SettingsTab::dictionary);
  ASSERT_NE(qobject_cast<DictionaryScreen*>(view.screen()), nullptr);
  QWidget* screen = view.screen();
  auto* field = view.screen()->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  field->setText(QStringLiteral("半截"));
  // Pressing the tab shown changes nothing.
  view.tabButton(SettingsTab::dictionary)->click();
  EXPECT_EQ(view.screen(), screen);
  EXPECT_EQ(field->text(), QStringLiteral("半截"));
  // Away and back: the hot words wait as they were left, other tabs come fresh.
  view.tabButton(SettingsTab::general)->click();
  QWidget* general = view.screen();
  view.tabButton(SettingsTab::dictionary)->click();
  EXPECT_EQ(view.screen(), screen);
  EXPECT_EQ(field->text(), QStringLiteral("半截"));
  view.tabButton(SettingsTab::general)->click();
  EXPECT_NE(view.screen(), general);
}

// What the user sees of a screen's forms: every field's text, every switch, and the
// editing banner.
QStringList formState(const QWidget* screen) {
  QStringList out;
  for (const QLineEdit* f : screen->findChildren<QLineEdit*>())
    if (!f->objectName().isEmpty()) out << f->objectName() + QLatin1Char('=') + f->text();
  for (const QPlainTextEdit* f : screen->findChildren<QPlainTextEdit*>())
    out << f->objectName() + QLatin1Char('=') + f->toPlainText();
  for (const QCheckBox* b : screen->findChildren<QCheckBox*>())
    out << b->objectName() + (b->isChecked() ? QStringLiteral("=on") : QStringLiteral("=off"));
  for (const EditingBanner* b : screen->findChildren<EditingBanner*>())
    out << QStringLiteral("banner=") + (b->isVisibleTo(screen) ? b->text() : QStringLiteral("hidden"));
  return out;
}

TEST_F(SettingsWindowTest, ClosingAndReopeningKeepsHalfTypedFieldsAndAnOpenEdit) {
  struct Case {
    const char* name;
    SettingsTab tab;
    std::function<void(QWidget* screen)> fill;
  };
  app::AppState& state = rig.build();
  DictionaryEntry word;
  word.id = Uuid::random();
  word.canonical = "Tovrin";
  word.aliases = {"托文"};
  state.dictionaryStore().addEntry(word);
  state.dictionaryStore().upsertSnippet(Snippet{"snip_AAAAAAAA", "我的地址", "北京市海淀区", true, true});
  const Case cases[] = {
      {"half-typed word", SettingsTab::dictionary,
       [](QWidget* screen) {
         test::child<QLineEdit>(screen, "canonicalField")->setText(QStringLiteral("通义千问"));
         test::child<QLineEdit>(screen, "aliasesField")->setText(QStringLiteral("通义, 千问"));
       }},
      {"open word edit", SettingsTab::dictionary,
       [&](QWidget* screen) {
         qobject_cast<DictionaryScreen*>(screen)->beginEdit(word.id);
         test::child<QLineEdit>(screen, "canonicalField")->setText(QStringLiteral("Tovrin 2"));
       }},
      {"half-typed snippet", SettingsTab::snippets,
       [](QWidget* screen) {
         test::child<QLineEdit>(screen, "triggerField")->setText(QStringLiteral("签名"));
         test::child<QPlainTextEdit>(screen, "bodyField")->setPlainText(QStringLiteral("此致\n敬礼"));
         test::child<QCheckBox>(screen, "requireConfirmSwitch")->setChecked(true);
       }},
      {"open snippet edit", SettingsTab::snippets,
       [](QWidget* screen) {
         qobject_cast<SnippetsScreen*>(screen)->beginEdit("snip_AAAAAAAA");
         test::child<QPlainTextEdit>(screen, "bodyField")->setPlainText(QStringLiteral("上海市"));
       }},
  };
  auto& controller = SettingsWindowController::shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.show(state);
    controller.view()->setTab(c.tab);
    QWidget* screen = controller.view()->screen();
    c.fill(screen);
    const QStringList before = formState(screen);
    controller.window()->close();
    rig.settle();
    ASSERT_FALSE(controller.window()->isVisible());
    controller.show(state);
    rig.settle();
    EXPECT_EQ(controller.view()->screen(), screen);
    EXPECT_EQ(formState(controller.view()->screen()), before);
    controller.view()->setTab(SettingsTab::general);  // each case fills every field it compares
  }
}

TEST_F(SettingsWindowTest, TabbingThroughTheWindowNeverFocusesATabButton) {
  auto& controller = SettingsWindowController::shared();
  app::AppState& state = rig.build();
  controller.show(state);
  controller.window()->close();
  controller.show(state);  // a reopen
  QWidget* window = controller.window();
  QList<QAbstractButton*> tabs;
  for (SettingsTab t : SettingsTabs::allCases) tabs << controller.view()->tabButton(t);
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(tabs.contains(qobject_cast<QAbstractButton*>(window->focusWidget())));
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(window->focusWidget() ? window->focusWidget() : window, &tab);
  }
}

TEST_F(SettingsWindowTest, TheSelectedTabIsWhiteOnTheAccent) {
  SettingsView view(rig.build(), SettingsTab::appRules);
  view.resize(740, 580);
  view.show();
  const QImage img = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const auto at = [&](SettingsTab tab, QPoint p) { return img.pixelColor(view.tabButton(tab)->mapTo(&view, p)); };
  auto close = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= 12;
  };
  QAbstractButton* selected = view.tabButton(SettingsTab::appRules);
  EXPECT_TRUE(close(at(SettingsTab::appRules, QPoint(4, selected->height() / 2)), desktop::brand::accent()));
  EXPECT_FALSE(close(at(SettingsTab::general, QPoint(4, selected->height() / 2)), desktop::brand::accent()));
  // White text pixels inside the selected tile's title line.
  bool white = false;
  for (int y = selected->height() / 2; y < selected->height() - 4; ++y)
    for (int x = 8; x < selected->width() - 8; ++x)
      if (close(at(SettingsTab::appRules, QPoint(x, y)), Qt::white)) white = true;
  EXPECT_TRUE(white);
  EXPECT_EQ(selected->width(), 64);
}

}  // namespace
}  // namespace tovrin::windows
