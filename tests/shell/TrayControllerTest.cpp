// The tray icon, and the window that stands in for it where the desktop has no tray.
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "shell/MenuContent.h"
#include "shell/TrayController.h"
#include "support/TestSupport.h"

using tovrin::app::Phase;
using tovrin::shell::MenuContent;
using tovrin::shell::TrayController;

namespace {

struct TrayRig {
  tovrin::test::AppTestRig rig;
  bool trayAvailable = false;
  std::unique_ptr<MenuContent> menu;
  std::unique_ptr<TrayController> tray;

  TrayRig() {
    rig.build();
    menu = std::make_unique<MenuContent>(*rig.app, MenuContent::Actions{}, rig.clock);
    tray = std::make_unique<TrayController>(*rig.app, *menu, [this] { return trayAvailable; });
  }
};

}  // namespace

TEST(TrayController, WithoutATrayAWindowHoldsTheMarkTheStatusAndTheMenu) {
  TrayRig t;
  t.rig.app->setPhase(Phase::idle());
  t.tray->show();
  EXPECT_FALSE(t.tray->usingTray());
  tovrin::shell::FallbackWindow* window = t.tray->fallbackWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  auto* status = window->findChild<QLabel*>("status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), "就绪 — 按住右 Alt说话");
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
  EXPECT_TRUE(t.tray->icon().toolTip().endsWith("就绪 — 按住右 Alt说话")) << t.tray->icon().toolTip().toStdString();
}
