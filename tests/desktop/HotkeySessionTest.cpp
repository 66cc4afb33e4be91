// The push-to-talk key on the real X display: XInput raw events, the Escape grab, the
// self-test echo and our own synthetic chords, driven by XTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>

#include <algorithm>
#include <cstdio>

#include "ForeignWindowFixture.h"
#include "WindowFocusFixture.h"
#include "XTestKeysFixture.h"
#include "desktop/HotkeyManager.h"
#include "platform/SyntheticKeyGate.h"
#include "platform/Trust.h"
#include "platform/X11KeyEventSource.h"
#include "platform/X11KeySynthesizer.h"
#include "platform/X11WindowSystem.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using tovrin::desktop::HotkeyEvent;
using tovrin::desktop::HotkeyManager;
using tovrin::platform::X11KeyEventSource;
using tovrin::test::waitUntil;
using Kind = HotkeyEvent::Kind;

struct Session {
  X11KeyEventSource* source = nullptr;
  std::unique_ptr<HotkeyManager> manager;
  tovrin::test::XTestKeys keys;

  Session() {
    auto s = std::make_unique<X11KeyEventSource>();
    source = s.get();
    manager = std::make_unique<HotkeyManager>(std::move(s), std::make_shared<tovrin::platform::X11Trust>());
    manager->start();
  }
  // Generous: a loaded machine can deliver a key event seconds late.
  std::optional<HotkeyEvent> next(std::chrono::milliseconds limit = 10s) {
    std::optional<HotkeyEvent> e;
    waitUntil([&] { return (e = manager->events().tryNext()).has_value(); }, limit);
    return e;
  }
  bool quiet(std::chrono::milliseconds for_ = 300ms) {
    tovrin::test::spin(for_);
    return !manager->events().tryNext().has_value();
  }
};

class EscapeCatcher : public QLineEdit {
 public:
  int escapes = 0;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) ++escapes;
    QLineEdit::keyPressEvent(e);
  }
};

TEST(HotkeySession, KeysAreFoundByTheirPosition) {
  Session s;
  ASSERT_TRUE(s.keys.ok());
  const unsigned ralt = s.keys.keycodeAt("RALT");
  ASSERT_NE(ralt, 0u);
  EXPECT_EQ(s.source->nativeKeycodeOf(61), ralt);
  EXPECT_EQ(s.source->nativeKeycodeOf(54), s.keys.keycodeAt("RWIN"));
  EXPECT_EQ(s.source->nativeKeycodeOf(58), s.keys.keycodeAt("LALT"));
  EXPECT_NE(s.source->echoKeycode(), 0u);
  std::string why;
  EXPECT_FALSE(s.source->supportsKey(63, 0x800000, &why));  // Fn
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(s.source->supportsKey(54, 0x10, &why));
  EXPECT_TRUE(s.manager->isListening());
}

TEST(HotkeySession, RightAltHeldAloneGivesDownAndUpWithTheHeldTime) {
  Session s;
  const unsigned ralt = s.keys.keycodeAt("RALT");
  const unsigned lalt = s.keys.keycodeAt("LALT");
  ASSERT_NE(ralt, 0u);

  s.keys.press(lalt);  // left Alt is not the chord
  s.keys.release(lalt);
  EXPECT_TRUE(s.quiet());

  using Clock = std::chrono::steady_clock;
  const auto pressed = Clock::now();
  s.keys.press(ralt);
  auto down = s.next();
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, HotkeyEvent::hotkeyDown(false));
  tovrin::test::spin(500ms);
  s.keys.release(ralt);
  auto up = s.next();
  const auto upSeen = Clock::now();
  ASSERT_TRUE(up);
  ASSERT_EQ(up->kind(), Kind::hotkeyUp);
  // Between the half second the key was held for sure and all the time since the press:
  // a loaded machine delivers the key events late, but never early.
  EXPECT_GE(up->heldFor(), 0.5 - 0.001);
  EXPECT_LE(up->heldFor(), std::chrono::duration<double>(upSeen - pressed).count());
}

TEST(HotkeySession, ShiftUpgradesAndALetterAborts) {
  Session s;
  const unsigned ralt = s.keys.keycodeAt("RALT");
  const unsigned shift = s.keys.keycodeAt("LFSH");
  const unsigned v = s.keys.keycodeFor("v");
  ASSERT_TRUE(ralt && shift && v);

  s.keys.press(ralt);
  tovrin::test::spin(400ms);
  s.keys.press(shift);
  s.keys.release(shift);
  tovrin::test::spin(100ms);
  s.keys.release(ralt);
  std::vector<Kind> kinds;
  for (int i = 0; i < 3; ++i)
    if (auto e = s.next()) kinds.push_back(e->kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::hotkeyDown, Kind::commandUpgrade, Kind::hotkeyUp}));

  s.keys.press(ralt);
  s.keys.tap(v);
  s.keys.release(ralt);
  kinds.clear();
  for (int i = 0; i < 3; ++i)
    if (auto e = s.next()) kinds.push_back(e->kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::hotkeyDown, Kind::aborted, Kind::aborted}));
}

TEST(HotkeySession, OurOwnSyntheticChordDoesNotDirtyAHold) {
  Session s;
  const unsigned ralt = s.keys.keycodeAt("RALT");
  const unsigned ctrl = s.keys.keycodeAt("LCTL");
  const unsigned v = s.keys.keycodeFor("v");
  s.keys.press(ralt);
  ASSERT_EQ(s.next(), HotkeyEvent::hotkeyDown(false));
  {
    tovrin::platform::SyntheticKeyGate::Scope chord;
    s.keys.press(ctrl);
    s.keys.tap(v);
    s.keys.release(ctrl);
  }
  tovrin::test::spin(400ms);  // past the gate's grace period
  s.keys.release(ralt);
  auto up = s.next();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->kind(), Kind::hotkeyUp);
}

// Other programs type through XTest too (remote desktops, on-screen keyboards, xdotool):
// while our chord's keys are still on their way, only those keys may be hidden.
TEST(HotkeySession, KeysOfAnotherXTestClientCountRightAfterOurChord) {
  Session s;
  tovrin::platform::X11KeySynthesizer synth;
  ASSERT_TRUE(synth.canSynthesize());
  const unsigned ralt = s.keys.keycodeAt("RALT");
  const unsigned b = s.keys.keycodeFor("b");
  ASSERT_TRUE(ralt && b);

  // A press just after our paste chord: the next dictation starts.
  ASSERT_TRUE(tovrin::test::runTask(synth.post(tovrin::platform::KeyChord::ShiftInsert)));
  s.keys.press(ralt);
  EXPECT_TRUE(tovrin::platform::SyntheticKeyGate::inFlight()) << "the press fell inside the chord's window";
  EXPECT_EQ(s.next(), HotkeyEvent::hotkeyDown(false));
  // A letter typed right after our chord still makes the young hold dirty.
  ASSERT_TRUE(tovrin::test::runTask(synth.post(tovrin::platform::KeyChord::CtrlC)));
  s.keys.tap(b);
  EXPECT_EQ(s.next(), HotkeyEvent::aborted());
  tovrin::test::spin(400ms);
  // A release just after our chord ends the hold.
  ASSERT_TRUE(tovrin::test::runTask(synth.post(tovrin::platform::KeyChord::CtrlC)));
  s.keys.release(ralt);
  EXPECT_EQ(s.next(), HotkeyEvent::aborted());
  EXPECT_TRUE(s.quiet());
}

// Our chord lifts the modifiers held through XTest and presses them again: the hold
// goes on, untouched, with or without Shift (command mode) held along.
TEST(HotkeySession, OurChordLiftingTheHeldKeysDoesNotEndTheHold) {
  Session s;
  tovrin::platform::X11KeySynthesizer synth;
  const unsigned ralt = s.keys.keycodeAt("RALT");
  const unsigned shift = s.keys.keycodeAt("LFSH");
  for (const bool withShift : {false, true}) {
    SCOPED_TRACE(withShift ? "Shift held too" : "right Alt alone");
    if (withShift) s.keys.press(shift);
    s.keys.press(ralt);
    ASSERT_EQ(s.next(), HotkeyEvent::hotkeyDown(withShift));
    tovrin::test::spin(400ms);  // past the dirty window: a leak would show as an early hotkeyUp
    ASSERT_TRUE(tovrin::test::runTask(synth.post(tovrin::platform::KeyChord::CtrlShiftC)));
    EXPECT_TRUE(s.quiet(500ms)) << "our chord reached the hotkey";
    s.keys.release(ralt);
    if (withShift) s.keys.release(shift);
    auto up = s.next();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->kind(), Kind::hotkeyUp);
    EXPECT_GT(up->heldFor(), 0.8);
    EXPECT_TRUE(s.quiet());
  }
}

// A dictation running while another program's window has the focus.
struct SessionOverAnotherApp : Session {
  unsigned esc = keys.keycodeFor("Escape");
  tovrin::test::ForeignWindow app;
  tovrin::platform::X11WindowSystem windows;
  // True once the app is in front and the listener holds Escape for the session.
  bool start() {
    if (esc == 0 || !app.ok() || !tovrin::test::focusWindow(windows, app.window())) return false;
    manager->setSessionActive(true);
    return waitUntil([&] { return source->escapeGrabbed(); });
  }
};

TEST(HotkeySession, EscapeIsSwallowedOnlyWhileASessionIsActive) {
  SessionOverAnotherApp s;
  ASSERT_TRUE(s.start());
  const unsigned esc = s.esc;
  auto& app = s.app;
  s.keys.tap(esc);
  EXPECT_EQ(s.next(), HotkeyEvent::cancelRequested());
  tovrin::test::spin(300ms);
  EXPECT_EQ(app.escapes(), 0) << "Escape reached the focused app during a session";

  EXPECT_TRUE(s.quiet()) << "one Escape, one cancel";

  s.manager->setSessionActive(false);
  ASSERT_TRUE(waitUntil([&] { return !s.source->escapeGrabbed(); }));
  s.keys.tap(esc);
  EXPECT_TRUE(waitUntil([&] { return app.escapes() == 1; }));
  EXPECT_TRUE(s.quiet());
}

// Escape meant for a menu or window of ours (the tray menu, the menu's window, a question)
// during a dictation: it reaches that menu or window and cancels nothing; the next Escape
// in another program's window still cancels.
TEST(HotkeySession, AnEscapeForOurOwnMenuOrWindowReachesItAndCancelsNothing) {
  SessionOverAnotherApp s;
  ASSERT_TRUE(s.start());
  const unsigned esc = s.esc;
  auto& app = s.app;
  auto& windows = s.windows;

  // A popup menu of ours, opened over the other program's window: it holds the keyboard.
  QMenu menu;
  menu.addAction(QStringLiteral("重试上一条听写"));
  menu.addAction(QStringLiteral("退出"));
  menu.popup(QPoint(100, 100));
  // Qt takes the keyboard grab (and waits for the server's answer) as the popup shows.
  ASSERT_TRUE(waitUntil([&] { return menu.isVisible() && QApplication::activePopupWidget() == &menu; }));
  s.keys.tap(esc);
  EXPECT_TRUE(waitUntil([&] { return !menu.isVisible(); })) << "Escape closed the menu";
  EXPECT_TRUE(s.quiet()) << "the menu's Escape cancelled the dictation";

  // A window of ours with the focus.
  EscapeCatcher edit;
  edit.show();
  ASSERT_TRUE(tovrin::test::focusWindow(windows, edit.winId()));
  ASSERT_TRUE(waitUntil([&] { return edit.isActiveWindow(); }));
  s.keys.tap(esc);
  EXPECT_TRUE(waitUntil([&] { return edit.escapes == 1; })) << "Escape reached our window";
  EXPECT_TRUE(s.quiet()) << "our window's Escape cancelled the dictation";
  edit.hide();

  // The other program in front again: Escape is kept from it and cancels.
  ASSERT_TRUE(tovrin::test::focusWindow(windows, app.window()));
  s.keys.tap(esc);
  EXPECT_EQ(s.next(), HotkeyEvent::cancelRequested());
  tovrin::test::spin(300ms);
  EXPECT_EQ(app.escapes(), 0);
  EXPECT_TRUE(s.quiet());
}

TEST(HotkeySession, SelfTestEchoComesBackAndReachesNoApp) {
  Session s;
  EscapeCatcher edit;
  int keys = 0;
  QObject::connect(&edit, &QLineEdit::textChanged, [&] { ++keys; });
  edit.show();
  edit.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return edit.isActiveWindow(); }));
  EXPECT_TRUE(tovrin::test::runTask(s.manager->selfTest(1000ms)));
  EXPECT_TRUE(tovrin::test::runTask(s.manager->selfTest(1000ms)));
  EXPECT_EQ(keys, 0);
  EXPECT_TRUE(s.quiet());
}

// Puts the test display's keymap back however a test leaves it.
struct KeymapGuard {
  ~KeymapGuard() { setxkbmap({QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-option"), QString()}); }
  static void setxkbmap(const QStringList& args) { ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), args), 0); }
};

TEST(HotkeySession, RightAltIsTheChordOnAnAltGrLayout) {
  KeymapGuard restore;
  Session s;
  KeymapGuard::setxkbmap({QStringLiteral("-layout"), QStringLiteral("de")});
  tovrin::test::spin(300ms);  // the listener re-reads the keymap
  (void)s.manager->events().tryNext();
  const unsigned ralt = s.keys.keycodeAt("RALT");
  s.keys.press(ralt);
  EXPECT_EQ(s.next(), HotkeyEvent::hotkeyDown(false));
  tovrin::test::spin(200ms);
  s.keys.release(ralt);
  auto up = s.next();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->kind(), Kind::hotkeyUp);
}

TEST(HotkeySession, AKeymapChangeThatMovesEscapeEndsAHold) {
  KeymapGuard restore;
  Session s;
  const unsigned ralt = s.keys.keycodeAt("RALT");
  s.keys.press(ralt);
  ASSERT_EQ(s.next(), HotkeyEvent::hotkeyDown(false));
  KeymapGuard::setxkbmap({QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-option"),
                          QStringLiteral("caps:escape")});
  EXPECT_EQ(s.next(), HotkeyEvent::tapInterrupted());
  s.keys.release(ralt);
  EXPECT_TRUE(s.quiet()) << "the release after an interruption yields nothing";

  // Caps Lock is Escape now: it cancels a session.
  s.manager->setSessionActive(true);
  ASSERT_TRUE(waitUntil([&] { return s.source->escapeGrabbed(); }));
  s.keys.tap(s.keys.keycodeAt("CAPS"));
  EXPECT_EQ(s.next(), HotkeyEvent::cancelRequested());
  s.manager->setSessionActive(false);
}

TEST(HotkeySession, AKeyboardGoingAwayEndsAHold) {
  Session s;
  const unsigned ralt = s.keys.keycodeAt("RALT");
  s.keys.press(ralt);
  ASSERT_EQ(s.next(), HotkeyEvent::hotkeyDown(false));
  ASSERT_TRUE(s.keys.addAndRemoveMasterKeyboard());
  EXPECT_EQ(s.next(), HotkeyEvent::tapInterrupted());
  s.keys.release(ralt);
  EXPECT_TRUE(s.quiet());
}

TEST(HotkeySession, KeyToEventLatency) {
  Session s;
  const unsigned ralt = s.keys.keycodeAt("RALT");
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    const auto sent = s.keys.pressAndStamp(ralt);
    std::optional<HotkeyEvent> e;
    const auto limit = sent + 1s;
    while (!(e = s.manager->events().tryNext()) && std::chrono::steady_clock::now() < limit) {
    }
    const auto got = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.has_value());
    ms.push_back(std::chrono::duration<double, std::milli>(got - sent).count());
    s.keys.release(ralt);
    ASSERT_TRUE(s.next());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("hotkey key-to-event latency under Xvfb over %zu presses: median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
}

}  // namespace
