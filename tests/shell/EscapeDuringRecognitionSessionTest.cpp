// End to end with the real `tovrin` binary: while a take dictated into mousepad waits for
// its one-shot recognition ("处理中…"), Escape pressed to close the app's own tray menu
// (in trayer, or in the window standing in for a tray) or in its settings window leaves
// the take alone, and the text reaches the editor once the service answers. Escape
// pressed in the editor still cancels the take.
#include <gtest/gtest.h>
#include <QProcess>

#include <memory>

#include "desktop/WindowFocusFixture.h"
#include "desktop/XTestKeysFixture.h"
#include "platform/ToolRunnerFixture.h"
#include "platform/X11WindowSystem.h"
#include "shell/TovrinRunFixture.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::test::carriesAudio;
using tovrin::test::chatAnswer;
using tovrin::test::LoopbackServices;
using tovrin::test::RecordedRequest;
using tovrin::test::ScriptedReply;
using tovrin::test::TovrinRun;
using tovrin::test::TrayHost;
using tovrin::test::waitUntil;

namespace {

// A raw transcript the clean-enough check refuses (the filler), so the model is asked.
const QString kRaw = QString::fromUtf8("嗯，今天我们来测试一下语音听写的效果");
const QString kCleaned = QString::fromUtf8("今天我们来测试一下语音听写的效果。");
const QString kCancelled = QString::fromUtf8("听写已取消");
const QString kLeftToUs = QString::fromUtf8("Esc 发往 Tovrin 自己的菜单或窗口，不取消听写");

// The app with streaming off, its one-shot recognition held until the test lets it go,
// and a take dictated into mousepad that waits for it, already on disk.
struct HeldTake {
  std::unique_ptr<TrayHost> tray;
  LoopbackServices services;
  TovrinRun app{services};
  tovrin::platform::X11WindowSystem windows;
  tovrin::test::XTestKeys keys;
  std::unique_ptr<QProcess, void (*)(QProcess*)> mousepad{new QProcess, [](QProcess* p) {
                                                            p->kill();
                                                            p->waitForFinished(3000);
                                                            delete p;
                                                          }};
  std::uint64_t editor = 0;
  qsizetype from = 0;  // the log from the take's key press on

  explicit HeldTake(bool withTray) {
    if (withTray) tray = std::make_unique<TrayHost>();
    services.http.handle([](const RecordedRequest& r) {
      return carriesAudio(r) ? ScriptedReply::hang() : chatAnswer(kCleaned);
    });
    app.prepare(/*streaming=*/false);
  }

  // Launches the app and mousepad, dictates into mousepad, and returns once the take's
  // request is held by the service and its copy is on disk.
  void dictate() {
    ASSERT_TRUE(app.launch());
    mousepad->start("mousepad", {"--disable-server"});
    const auto window = tovrin::test::waitForApp(windows, "Mousepad");
    ASSERT_TRUE(window) << "mousepad never mapped a window";
    editor = window->window;
    ASSERT_TRUE(focus(editor));
    from = app.logSize();
    ASSERT_TRUE(tovrin::test::holdKeyAndSpeak(keys)) << "no recording, or the speech did not play";
    ASSERT_TRUE(waitUntil([&] { return services.oneShotRequests().size() == 1; }, 30s))
        << "the take was sent";
    ASSERT_TRUE(waitUntil([&] { return app.rescueFiles().size() == 1; }, 30s))
        << "the take is on disk meanwhile";
  }

  bool focus(std::uint64_t window) { return tovrin::test::focusWindow(windows, window); }
  void escape() { keys.tap(keys.keycodeAt("ESC")); }

  // What mousepad holds (select all, then read the primary selection).
  QString editorText() {
    const unsigned ctrl = keys.keycodeAt("LCTL");
    keys.press(ctrl);
    keys.tap(keys.keycodeAt("AC01"));
    keys.release(ctrl);
    return QString::fromUtf8(tovrin::test::xclipRead("UTF8_STRING", "primary"));
  }
};

struct MenuCase {
  const char* name;
  bool withTray;  // the menu in trayer, else in the window standing in for a tray
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class EscapeForOurWindows : public testing::TestWithParam<MenuCase> {};

// Opens the app's menu as a user does (a click on the tray icon, or on the "菜单" button
// of the window standing in for the tray) and waits until it takes the keys.
bool openMenu(TovrinRun& app, bool withTray) {
  QPoint at;
  if (withTray) {
    std::optional<QRect> icon;
    if (!waitUntil([&] { return (icon = tovrin::test::trayIconOf(app.pid())).has_value(); }, 10s))
      return false;
    at = icon->center();
  } else {
    const auto window = tovrin::test::visibleWindowNamed("Tovrin");
    if (!window) return false;
    const QRect r = tovrin::test::geometryOf(QString::number(*window));
    at = QPoint(r.right() - 30, r.center().y());
  }
  return tovrin::test::clickOpensMenu(app.pid(), at);
}

}  // namespace

TEST_P(EscapeForOurWindows, MenuAndSettingsClosedWithEscapeKeepTheTakeBeingRecognized) {
  const MenuCase c = GetParam();
  if (!c.withTray) {
    ASSERT_FALSE(tovrin::test::trayPresent());
  }
  HeldTake t(c.withTray);
  ASSERT_NO_FATAL_FAILURE(t.dictate());
  TovrinRun& app = t.app;
  EXPECT_EQ(app.log().contains(QString::fromUtf8("桌面没有系统托盘")), !c.withTray);

  // The menu, opened and closed with Escape. It holds the keyboard: the key is its own.
  ASSERT_TRUE(openMenu(app, c.withTray)) << "the menu never took the keys";
  t.escape();
  ASSERT_TRUE(waitUntil([&] { return !tovrin::test::menuReady(app.pid()); }, 30s))
      << "Escape closed the menu";

  // The menu again, "设置…" (from the bottom: quit, settings), and Escape in the settings
  // window while it has the focus.
  ASSERT_TRUE(openMenu(app, c.withTray));
  EXPECT_FALSE(app.log().mid(t.from).contains(kCancelled)) << "the menu's Escape cancelled the take";
  ASSERT_TRUE(tovrin::test::pickFromMenu(app.pid(), 1));
  const QString settingsTitle = QString::fromUtf8("Tovrin 设置");
  ASSERT_TRUE(tovrin::test::windowNamed(settingsTitle));
  const auto settings = tovrin::test::visibleWindowNamed(settingsTitle);
  ASSERT_TRUE(settings);
  ASSERT_TRUE(t.focus(*settings)) << "the settings window never got the focus";
  const qsizetype beforeEscape = app.logSize();
  t.escape();
  EXPECT_TRUE(app.waitForLog(kLeftToUs, 30s, beforeEscape)) << app.log().mid(beforeEscape).toStdString();
  EXPECT_TRUE(tovrin::test::visibleWindowNamed(settingsTitle)) << "the window got the key and stays";

  // Nothing of it touched the take: the request still runs, the copy is still there.
  EXPECT_EQ(t.services.http.clientDropsWhileHeld(), 0) << "the recognition request was dropped";
  EXPECT_EQ(app.rescueFiles().size(), 1);

  // Back in the editor, the service answers: the text goes in, and the copy goes.
  ASSERT_TRUE(t.focus(t.editor));
  ASSERT_EQ(t.services.http.answerHeld(chatAnswer(kRaw)), 1);
  ASSERT_TRUE(app.waitForLog(QString::fromUtf8("注入结果：pasted"), 30s, t.from))
      << app.log().mid(t.from).toStdString();
  EXPECT_TRUE(waitUntil([&] { return t.editorText() == kCleaned; }, 10s)) << t.editorText().toStdString();
  EXPECT_TRUE(waitUntil([&] { return app.rescueFiles().isEmpty(); }, 10s))
      << "the delivered take's copy stays";
  EXPECT_FALSE(app.log().mid(t.from).contains(kCancelled)) << app.log().mid(t.from).toStdString();
  EXPECT_EQ(t.services.oneShotRequests().size(), 1);
  EXPECT_EQ(t.services.cleanupRequests().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(EscapeDuringRecognitionSession, EscapeForOurWindows,
                         testing::Values(MenuCase{"TrayMenuInTrayer", true},
                                         MenuCase{"NoTrayMenuWindow", false}),
                         [](const testing::TestParamInfo<MenuCase>& info) {
                           return std::string(info.param.name);
                         });

// Escape in another program (the editor the take is for) cancels: the request is
// dropped, the copy goes, nothing is pasted, and the log says so.
TEST(EscapeDuringRecognitionSession, EscapeInTheEditorCancelsTheTake) {
  HeldTake t(/*withTray=*/true);
  ASSERT_NO_FATAL_FAILURE(t.dictate());
  TovrinRun& app = t.app;
  t.escape();
  EXPECT_TRUE(app.waitForLog(kCancelled, 30s, t.from)) << app.log().mid(t.from).toStdString();
  EXPECT_TRUE(waitUntil([&] { return t.services.http.clientDropsWhileHeld() == 1; }, 30s))
      << "the recognition request was left running";
  EXPECT_TRUE(waitUntil([&] { return app.rescueFiles().isEmpty(); }, 10s)) << "a cancelled take is given up";
  EXPECT_FALSE(app.log().mid(t.from).contains(kLeftToUs));
  EXPECT_FALSE(app.log().mid(t.from).contains(QString::fromUtf8("注入结果")));
  EXPECT_TRUE(t.editorText().isEmpty()) << t.editorText().toStdString();
}
