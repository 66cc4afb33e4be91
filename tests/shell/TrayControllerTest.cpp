// The tray icon, and the window that stands in for it where the desktop has no tray.
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "platform/FakeTrayColors.h"
#include "shell/MenuContent.h"
#include "shell/TrayController.h"
#include "support/TestSupport.h"

namespace shell = tovrin::shell;
using tovrin::app::Phase;

namespace {

// A coordinator over fakes, its menu, and a tray whose presence the test decides.
struct TrayRig {
  tovrin::test::AppTestRig rig;
  std::unique_ptr<shell::MenuContent> menu;
  std::unique_ptr<shell::TrayController> tray;
  bool trayAvailable = false;

  TrayRig() {
    rig.build();
    menu = std::make_unique<shell::MenuContent>(*rig.app, shell::MenuContent::Actions{}, rig.clock);
    tray = std::make_unique<shell::TrayController>(*rig.app, *menu, [this] { return trayAvailable; });
  }
};

}  // namespace

TEST(TrayController, WithoutATrayAWindowHoldsTheMarkTheStatusAndTheMenu) {
  TrayRig t;
  t.rig.app->setPhase(Phase::idle());
  t.tray->show();
  EXPECT_FALSE(t.tray->usingTray());
  shell::FallbackWindow* window = t.tray->fallbackWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  auto* status = window->findChild<QLabel*>("status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), "就绪 — 按住右 Alt 说话");
  auto* mark = window->findChild<QLabel*>("mark");
  ASSERT_NE(mark, nullptr);
  EXPECT_FALSE(mark->pixmap().isNull());

  // The click returns with the menu open: nothing runs it in a loop of its own (a
  // regression would sit in that loop until the guard closes the menu).
  QMenu* menu = t.menu->menu();
  QTimer::singleShot(3000, menu, &QMenu::close);
  auto* button = window->findChild<QPushButton*>("menuButton");
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_TRUE(menu->isVisible());
  menu->close();

  t.rig.app->setPhase(Phase::failed("需要麦克风权限"));
  t.rig.settle();
  EXPECT_EQ(status->text(), "出错了");

  // Closed by the user, it comes back when the program is opened again.
  window->close();
  EXPECT_FALSE(window->isVisible());
  t.tray->reopen();
  EXPECT_TRUE(window->isVisible());
}

TEST(TrayController, TheIconIsRedrawnOnlyForANewLook) {
  TrayRig t;
  t.trayAvailable = true;
  t.tray->show();
  EXPECT_TRUE(t.tray->usingTray());
  EXPECT_EQ(t.tray->fallbackWindow(), nullptr);
  const int drawn = t.tray->iconUpdates();
  // From the missing permission, failures all wear the same exclamation mark.
  t.rig.app->setPhase(Phase::failed("a"));
  t.rig.app->setPhase(Phase::failed("b"));
  EXPECT_EQ(t.tray->iconUpdates(), drawn);
  for (const Phase& phase : {Phase::idle(), Phase::recording(), Phase::processing(), Phase::idle()})
    t.rig.app->setPhase(phase);
  EXPECT_EQ(t.tray->iconUpdates(), drawn + 4);
  EXPECT_TRUE(t.tray->icon().toolTip().endsWith("就绪 — 按住右 Alt 说话")) << t.tray->icon().toolTip().toStdString();
}

TEST(TrayController, ATrayThatWentAwayGivesWayToTheWindowAtTheNextReopen) {
  TrayRig t;
  t.trayAvailable = true;
  t.tray->show();
  t.tray->reopen();
  EXPECT_TRUE(t.tray->usingTray());
  EXPECT_EQ(t.tray->fallbackWindow(), nullptr) << "a tray that is there keeps the menu";
  t.trayAvailable = false;
  t.tray->reopen();
  EXPECT_FALSE(t.tray->usingTray());
  ASSERT_NE(t.tray->fallbackWindow(), nullptr);
  EXPECT_TRUE(t.tray->fallbackWindow()->isVisible());
}

TEST(TrayController, TheMarkFollowsTheColoursATrayTells) {
  TrayRig t;
  t.trayAvailable = true;
  t.tray->show();
  const QColor fromPalette = t.tray->monochrome();
  tovrin::platform::FakeTrayColors colours;
  t.tray->followTrayColours(colours);
  EXPECT_EQ(t.tray->monochrome(), fromPalette) << "a tray that tells nothing leaves the palette's choice";
  const int drawn = t.tray->iconUpdates();
  colours.set(tovrin::platform::TrayPalette{QColor(0xEE, 0xEE, 0xEC), Qt::red, Qt::yellow, Qt::green});
  EXPECT_EQ(t.tray->monochrome(), QColor(0xEE, 0xEE, 0xEC));
  EXPECT_EQ(t.tray->iconUpdates(), drawn + 1);
  colours.set(std::nullopt);  // the tray went
  EXPECT_EQ(t.tray->monochrome(), fromPalette);
  EXPECT_EQ(t.tray->iconUpdates(), drawn + 2);
}
