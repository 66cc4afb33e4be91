// Every window opens inside its screen's available area, title bar included, and never
// needs more room than that area, on the session's real window manager. The suite runs
// once as the session is and once more at QT_SCALE_FACTOR=2, where the 1280 x 800 screen
// is 640 x 400 logical pixels: smaller than every window, which must then scroll. Set
// TOVRIN_SCREENSHOT_DIR to keep a picture of the screen with each window.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QWindow>

#include <cstdio>
#include <functional>

#include "app/AppTestRig.h"
#include "platform/FakeAudioInput.h"
#include "support/TestSupport.h"
#include "windows/HistoryWindow.h"
#include "windows/OnboardingWindow.h"
#include "windows/SettingsWindow.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using namespace std::chrono_literals;

QString rect(const QRect& r) {
  return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

void keepScreen(const QString& name) {
  const QString dir = qEnvironmentVariable("TOVRIN_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  // Only for the pictures: give the window time to paint itself after being framed.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(800));
  QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

TEST(WindowPlacementSession, EveryWindowOpensWhollyInsideTheAvailableAreaAndFitsIt) {
  test::AppTestRig rig;
  app::AppState& app = rig.build();
  OnboardingEnvironment env;
  env.trust = rig.trust;
  env.microphone = std::make_shared<platform::FakeAudioInput>();
  env.openUrl = [](const QUrl&) {};
  env.clock = &rig.clock;
  OnboardingWindowController guide(env);

  struct Case {
    const char* name;
    std::function<QWidget*()> open;
    const char* keptInView = nullptr;  // a control that stays in view, outside the scrolled content
  };
  const Case cases[] = {
      {"settings",
       [&] {
         SettingsWindowController::shared().show(app);
         return SettingsWindowController::shared().window();
       }},
      {"history",
       [&] {
         HistoryWindowController::shared().show(app);
         return HistoryWindowController::shared().window();
       }},
      {"guide",
       [&] {
         guide.show(app, [] {});
         return guide.window();
       },
       "forwardButton"},
  };
  for (const Case& c : cases) {
    QWidget* window = c.open();
    ASSERT_NE(window, nullptr) << c.name;
    // The window manager frames the window after it is mapped.
    ASSERT_TRUE(test::waitUntil([&] { return window->frameGeometry() != window->geometry(); }, 10s))
        << c.name << " was never framed";
    const QRect area = window->screen()->availableGeometry();
    // The frame's final place arrives with the window manager's configure notices.
    test::waitUntil([&] { return area.contains(window->frameGeometry()); }, 5s);
    std::printf("%-8s ratio %.1f: area %s, frame %s, minimum %dx%d\n", c.name, window->devicePixelRatioF(),
                qPrintable(rect(area)), qPrintable(rect(window->frameGeometry())), window->minimumWidth(),
                window->minimumHeight());
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << c.name << ": frame " << rect(window->frameGeometry()).toStdString() << " outside "
        << rect(area).toStdString();
    EXPECT_LE(window->minimumWidth(), area.width()) << c.name;
    EXPECT_LE(window->minimumHeight(), area.height()) << c.name;
    if (c.keptInView) {
      const auto* control = window->findChild<QWidget*>(QString::fromLatin1(c.keptInView));
      ASSERT_NE(control, nullptr) << c.keptInView;
      const QRect inWindow(control->mapTo(window, QPoint(0, 0)), control->size());
      std::printf("%-8s %s at %s in %dx%d\n", c.name, c.keptInView, qPrintable(rect(inWindow)), window->width(),
                  window->height());
      EXPECT_TRUE(control->isVisible()) << c.name;
      EXPECT_TRUE(window->rect().contains(inWindow)) << c.name << ": " << c.keptInView << " at "
                                                     << rect(inWindow).toStdString();
      for (const QScrollArea* scroll : window->findChildren<QScrollArea*>())
        EXPECT_FALSE(scroll->isAncestorOf(control)) << c.name << ": " << c.keptInView << " scrolls";
    }
    keepScreen(QStringLiteral("placement-%1-x%2").arg(QLatin1String(c.name)).arg(window->devicePixelRatioF()));
    window->close();
  }
  SettingsWindowController::shared().reset();
}

}  // namespace
}  // namespace tovrin::windows
