// The settings window's lifetime and its tabs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>

#include "app/AppTestRig.h"
#include "desktop/BrandPalette.h"
#include "support/TestSupport.h"
#include "windows/AppRulesSettingsView.h"
#include "windows/DictionaryScreen.h"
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
  // Away and back: a fresh screen with empty fields.
  view.tabButton(SettingsTab::general)->click();
  view.tabButton(SettingsTab::dictionary)->click();
  EXPECT_NE(view.screen(), screen);
  for (QLineEdit* f : view.screen()->findChildren<QLineEdit*>()) EXPECT_TRUE(f->text().isEmpty());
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
