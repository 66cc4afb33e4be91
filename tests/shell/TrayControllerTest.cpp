// The tray icon, and the window that stands in for it where the desktop has no tray.
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "platform/FakeTrayColors.h"
#include "platform/FakeTrayPresence.h"
#include "shell/MenuContent.h"
#include "shell/TrayController.h"
#include "support/TestSupport.h"

namespace shell = tovrin::shell;
using tovrin::app::Phase;
using Presence = tovrin::platform::TrayPresence::State;
using Kind = shell::TrayController::IconKind;

namespace {

constexpr Presence kNoTray{};
constexpr Presence kXEmbed{.xembed = true};
constexpr Presence kStatusNotifier{.statusNotifier = true};
constexpr Presence kBoth{.xembed = true, .statusNotifier = true};

// A coordinator over fakes, its menu, and a tray whose presence the test announces.
struct TrayRig {
  tovrin::test::AppTestRig rig;
  tovrin::platform::FakeTrayPresence presence;
  std::unique_ptr<shell::MenuContent> menu;
  std::unique_ptr<shell::TrayController> tray;
  QList<bool> shown;  // what each `shown` said

  explicit TrayRig(Presence initial = kNoTray) : presence(initial) {
    rig.build();
    menu = std::make_unique<shell::MenuContent>(*rig.app, shell::MenuContent::Actions{}, rig.clock);
    tray = std::make_unique<shell::TrayController>(*rig.app, *menu, presence);
    QObject::connect(tray.get(), &shell::TrayController::shown, [this](bool inTray) { shown << inTray; });
  }
  bool windowVisible() const { return tray->fallbackWindow() && tray->fallbackWindow()->isVisible(); }
  bool iconVisible() const { return tray->icon() && tray->icon()->isVisible(); }
};

}  // namespace

TEST(TrayController, WithoutATrayAWindowHoldsTheMarkTheStatusAndTheMenu) {
  TrayRig t;
  t.rig.app->setPhase(Phase::idle());
  t.tray->show();
  EXPECT_FALSE(t.tray->usingTray());
  EXPECT_EQ(t.shown, QList<bool>{false});
  EXPECT_EQ(t.tray->icon(), nullptr) << "no icon before a tray is there to choose its kind";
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

// The AltGr warning the menu and the ready toast give shows under the window's status
// line too, and goes with the keymap that caused it.
TEST(TrayController, TheWindowsStatusLineCarriesTheHotkeyWarning) {
  TrayRig t;
  t.tray->show();
  auto* warning = t.tray->fallbackWindow()->findChild<QWidget*>("warning");
  ASSERT_NE(warning, nullptr);
  auto* text = warning->findChild<QLabel*>("noticeText");
  ASSERT_NE(text, nullptr);
  t.rig.keyboardLayout->switchTo({61});  // a German keymap: right Alt is AltGr
  t.rig.app->bootstrap();
  t.rig.settle();
  ASSERT_FALSE(t.rig.app->hotkeyWarning().isEmpty());
  EXPECT_TRUE(warning->isVisible());
  EXPECT_TRUE(warning->isEnabled()) << "asks the user to act: not greyed like the hint";
  EXPECT_EQ(text->text(), t.rig.app->hotkeyWarning());
  t.rig.keyboardLayout->switchTo({});
  t.rig.settle();
  EXPECT_FALSE(warning->isVisible());
}

TEST(TrayController, TheIconIsRedrawnOnlyForANewLook) {
  TrayRig t(kXEmbed);
  t.tray->show();
  EXPECT_TRUE(t.tray->usingTray());
  EXPECT_EQ(t.shown, QList<bool>{true});
  EXPECT_EQ(t.tray->fallbackWindow(), nullptr);
  ASSERT_NE(t.tray->icon(), nullptr);
  const int drawn = t.tray->iconUpdates();
  // From the missing permission, failures all wear the same exclamation mark.
  t.rig.app->setPhase(Phase::failed("a"));
  t.rig.app->setPhase(Phase::failed("b"));
  EXPECT_EQ(t.tray->iconUpdates(), drawn);
  for (const Phase& phase : {Phase::idle(), Phase::recording(), Phase::processing(), Phase::idle()})
    t.rig.app->setPhase(phase);
  EXPECT_EQ(t.tray->iconUpdates(), drawn + 4);
  EXPECT_TRUE(t.tray->icon()->toolTip().endsWith("就绪 — 按住右 Alt 说话")) << t.tray->icon()->toolTip().toStdString();
}

// The tray as the desktop announces it, step by step: the icon lives in a tray of the
// kind Qt gave it when it was made, the window whenever there is none.
TEST(TrayController, TheMenuFollowsTheTrayAsItGoesAndComes) {
  struct Step {
    Presence presence;
    bool inTray;
  };
  struct Case {
    const char* name;
    Presence atLaunch;
    std::optional<Kind> kind;  // of the icon, once made
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a late XEmbed tray, lost and back, then a StatusNotifier-only host it cannot enter",
       kNoTray, Kind::xembed,
       {{kXEmbed, true}, {kNoTray, false}, {kXEmbed, true}, {kNoTray, false}, {kStatusNotifier, false},
        {kBoth, true}}},
      {"a StatusNotifier host at launch; an XEmbed-only tray cannot take its icon",
       kBoth, Kind::statusNotifier,
       {{kXEmbed, false}, {kNoTray, false}, {kStatusNotifier, true}, {kNoTray, false}, {kBoth, true}}},
      {"a late StatusNotifier host makes a StatusNotifier icon", kNoTray, Kind::statusNotifier,
       {{kStatusNotifier, true}, {kNoTray, false}, {kXEmbed, false}, {kStatusNotifier, true}}},
      {"an XEmbed tray at launch", kXEmbed, Kind::xembed, {{kNoTray, false}, {kXEmbed, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayRig t(c.atLaunch);
    t.tray->show();
    EXPECT_EQ(t.shown, QList<bool>{c.atLaunch.any()});
    const QSystemTrayIcon* first = nullptr;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      t.presence.set(c.steps[i].presence);
      EXPECT_EQ(t.tray->usingTray(), c.steps[i].inTray);
      EXPECT_EQ(t.windowVisible(), !c.steps[i].inTray) << "the window shows exactly while no tray holds the icon";
      if (c.steps[i].inTray) {
        EXPECT_TRUE(t.iconVisible());
      }
      if (!first) first = t.tray->icon();
      if (first) {
        EXPECT_EQ(t.tray->icon(), first) << "one icon for the app's life: Qt keeps the kind it chose";
      }
    }
    EXPECT_EQ(t.tray->iconKind(), c.kind);
    EXPECT_EQ(t.shown.size(), 1) << "shown tells how the launch went, once";
  }
}

TEST(TrayController, NothingFollowsTheTrayBeforeItIsShown) {
  TrayRig t;
  t.presence.set(kXEmbed);
  t.presence.set(kNoTray);
  EXPECT_EQ(t.tray->icon(), nullptr);
  EXPECT_EQ(t.tray->fallbackWindow(), nullptr);
  t.tray->show();
  EXPECT_TRUE(t.windowVisible());
  t.tray.reset();
  EXPECT_FALSE(t.presence.hasHandler()) << "a gone controller hears nothing more";
}

TEST(TrayController, AReopenBringsBackTheWindowOnlyWhileThereIsNoTray) {
  TrayRig t(kXEmbed);
  t.tray->show();
  t.tray->reopen();
  EXPECT_TRUE(t.tray->usingTray());
  EXPECT_EQ(t.tray->fallbackWindow(), nullptr) << "a tray that is there keeps the menu";
  t.presence.set(kNoTray);
  ASSERT_TRUE(t.windowVisible());
  t.tray->fallbackWindow()->close();
  t.tray->reopen();
  EXPECT_TRUE(t.windowVisible());
}

TEST(TrayController, TheMarkFollowsTheColoursATrayTells) {
  TrayRig t(kXEmbed);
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
