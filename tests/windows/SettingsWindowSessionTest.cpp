// The settings window on a real X server: every tab and the provider sheet render
// with their Chinese text. Set TOVRIN_SCREENSHOT_DIR to keep the pictures.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QWindow>

#include "app/AppTestRig.h"
#include "desktop/BrandPalette.h"
#include "support/TestSupport.h"
#include "windows/ProvidersSettingsView.h"
#include "windows/SettingsWindow.h"
#include "windows/SharedViews.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

void keep(const QImage& img, const QString& name) {
  const QString dir = qEnvironmentVariable("TOVRIN_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  img.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Distinct colours in a region: a blank or single-colour picture has very few.
int colourCount(const QImage& img, const QRect& r) {
  QSet<QRgb> seen;
  for (int y = r.top(); y <= r.bottom(); y += 2)
    for (int x = r.left(); x <= r.right(); x += 2) seen.insert(img.pixel(x, y));
  return seen.size();
}

// Whether `label`'s text is drawn: its area holds pixels well away from the background.
bool inked(const QImage& img, const QWidget* label, const QWidget* window) {
  const QRect r(label->mapTo(window, QPoint(0, 0)), label->size());
  const QColor bg = img.pixelColor(r.topLeft());
  int ink = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.lightness() - bg.lightness()) > 60) ++ink;
    }
  return ink > 20;
}

TEST(SettingsWindowSessionTest, EveryTabAndTheProviderSheetRenderTheirChineseText) {
  // The desktop's font draws the Chinese texts (no empty boxes).
  const QRawFont raw = QRawFont::fromFont(textFont(TextStyle::Body), QFontDatabase::SimplifiedChinese);
  for (QChar c : QStringLiteral("设置模型热词映射场景通用")) EXPECT_TRUE(raw.supportsCharacter(c)) << int(c.unicode());

  test::AppTestRig rig;
  app::AppState& state = rig.build();
  auto& controller = SettingsWindowController::shared();
  controller.show(state);
  QWidget* window = controller.window();
  ASSERT_TRUE(test::waitUntil([&] { return window->isVisible() && window->windowHandle()->isExposed(); }));
  SettingsView* view = controller.view();

  for (SettingsTab tab : SettingsTabs::allCases) {
    view->setTab(tab);
    test::spin(std::chrono::milliseconds(150));
    const QImage img = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    keep(img, QStringLiteral("settings-") + SettingsTabs::objectName(tab));
    SCOPED_TRACE(SettingsTabs::objectName(tab).toStdString());
    EXPECT_GT(colourCount(img, img.rect()), 40);
    // The selected tab is white on the accent.
    QAbstractButton* button = view->tabButton(tab);
    const QPoint corner = button->mapTo(window, QPoint(4, button->height() / 2));
    const QColor fill = img.pixelColor(corner);
    const QColor accent = desktop::brand::accent();
    EXPECT_LE(std::abs(fill.red() - accent.red()) + std::abs(fill.green() - accent.green()) +
                  std::abs(fill.blue() - accent.blue()),
              12);
    // Every visible label with text has ink where its text is.
    int checked = 0;
    for (QLabel* label : view->screen()->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().isEmpty() || label->width() < 20 || label->height() < 8) continue;
      const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
      if (!img.rect().contains(inWindow)) continue;  // scrolled out of view
      EXPECT_TRUE(inked(img, label, window)) << label->text().toStdString();
      ++checked;
    }
    EXPECT_GT(checked, 0);
    if (tab == SettingsTab::appRules || tab == SettingsTab::general) {  // further down the page
      auto* scroll = view->screen()->findChild<QScrollArea*>();
      ASSERT_NE(scroll, nullptr);
      QScrollBar* bar = scroll->verticalScrollBar();
      bar->setValue(tab == SettingsTab::appRules ? bar->maximum() / 2 : bar->maximum());
      test::spin(std::chrono::milliseconds(100));
      keep(window->grab().toImage(), QStringLiteral("settings-") + SettingsTabs::objectName(tab) + QStringLiteral("-lower"));
    }
  }

  // The sheet for a new provider.
  view->setTab(SettingsTab::providers);
  auto* providers = qobject_cast<ProvidersSettingsView*>(view->screen());
  ASSERT_NE(providers, nullptr);
  providers->openEditor(-1);
  QWidget* sheet = providers->openSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
  test::spin(std::chrono::milliseconds(200));
  const QImage sheetImg = sheet->grab().toImage().convertToFormat(QImage::Format_RGB32);
  keep(sheetImg, QStringLiteral("provider-sheet"));
  EXPECT_EQ(sheet->width(), 500);
  EXPECT_GT(colourCount(sheetImg, sheetImg.rect()), 40);
  EXPECT_TRUE(inked(sheetImg, test::child<QLabel>(sheet, "sheetTitle"), sheet));
  sheet->close();
  controller.reset();
}

}  // namespace
}  // namespace tovrin::windows
