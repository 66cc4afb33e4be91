// Synthetic chords reach the focused window exactly: no modifier the user still holds
// leaks into them, and the held modifiers are down again afterwards.
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "XTestKeysFixture.h"
#include "platform/SyntheticKeyGate.h"
#include "platform/X11KeySynthesizer.h"
#include "platform/X11Selections.h"
#include "support/TestSupport.h"

#include <atomic>
#include <cstring>
#include <thread>

// X11 last: its macros clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using tovrin::platform::KeyChord;
using tovrin::test::waitUntil;

namespace {
class KeyCatcher : public QWidget {
 public:
  struct Press {
    int key;
    Qt::KeyboardModifiers mods;
  };
  std::vector<Press> presses;
  Qt::KeyboardModifiers lastReleaseMods;

  // Shown and given the keyboard focus: the chords are typed into it.
  bool showActive(const char* title) {
    setWindowTitle(title);
    resize(200, 100);
    show();
    activateWindow();
    return waitUntil([&] { return isActiveWindow(); });
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() != Qt::Key_Shift && e->key() != Qt::Key_Control && e->key() != Qt::Key_Alt)
      presses.push_back({e->key(), e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)});
  }
};
}  // namespace

TEST(KeyChords, ArriveCleanWhileTheUserHoldsAModifier) {
  KeyCatcher w;
  ASSERT_TRUE(w.showActive("tovrin-chords"));
  tovrin::test::XTestKeys user;
  ASSERT_TRUE(user.ok());
  const unsigned altL = user.keycodeAt("LALT");
  ASSERT_NE(altL, 0u);

  tovrin::platform::X11KeySynthesizer keys;
  ASSERT_TRUE(keys.canSynthesize());
  struct Case {
    KeyChord chord;
    int key;
    Qt::KeyboardModifiers mods;
  };
  const Case cases[] = {
      {KeyChord::CtrlV, Qt::Key_V, Qt::ControlModifier},
      {KeyChord::CtrlC, Qt::Key_C, Qt::ControlModifier},
      {KeyChord::CtrlShiftV, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier},
      {KeyChord::CtrlShiftC, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier},
      {KeyChord::ShiftInsert, Qt::Key_Insert, Qt::ShiftModifier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tovrin::platform::chordName(c.chord).toStdString());
    w.presses.clear();
    user.press(altL);  // the user is still holding left Alt
    ASSERT_TRUE(tovrin::test::runTask(keys.post(c.chord)));
    EXPECT_TRUE(tovrin::platform::SyntheticKeyGate::inFlight()) << "our own keys are marked while they travel";
    ASSERT_TRUE(waitUntil([&] { return !w.presses.empty(); }));
    EXPECT_EQ(w.presses.front().key, c.key);
    EXPECT_EQ(w.presses.front().mods, c.mods) << "held Alt leaked into the chord";
    // Alt is down again: the next key the user types still carries it.
    user.tap(user.keycodeFor("x"));
    ASSERT_TRUE(waitUntil([&] { return w.presses.size() >= 2; }));
    EXPECT_EQ(w.presses.back().mods, Qt::AltModifier);
    user.release(altL);
  }
  EXPECT_TRUE(waitUntil([] { return !tovrin::platform::SyntheticKeyGate::inFlight(); }, 10s));  // generous: a loaded machine
}

namespace {
// The server's own keyboard device (a keyboard a person types on, not XTest's): keys
// are pressed "physically" on it through XTest's device requests.
XDevice* openRealKeyboard(Display* dpy) {
  int n = 0;
  XDeviceInfo* devices = XListInputDevices(dpy, &n);
  XDevice* dev = nullptr;
  for (int i = 0; i < n && !dev; ++i)
    if (devices[i].use == IsXExtensionKeyboard && devices[i].name && !std::strstr(devices[i].name, "XTEST"))
      dev = XOpenDevice(dpy, devices[i].id);
  if (devices) XFreeDeviceList(devices);
  return dev;
}

bool keyDown(Display* dpy, KeyCode kc) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  return keys[kc / 8] & (1 << (kc % 8));
}
}  // namespace

TEST(KeyChords, AModifierLetGoDuringTheChordIsNotPressedAgain) {
  Display* user = XOpenDisplay(nullptr);
  ASSERT_NE(user, nullptr);
  XDevice* keyboard = openRealKeyboard(user);
  if (!keyboard) {
    XCloseDisplay(user);
    GTEST_SKIP() << "the X server has no keyboard device besides XTest's";
  }
  const KeyCode shift = XKeysymToKeycode(user, XK_Shift_L);
  const KeyCode control = XKeysymToKeycode(user, XK_Control_L);
  XTestFakeDeviceKeyEvent(user, keyboard, shift, True, nullptr, 0, 0);
  XSync(user, False);
  ASSERT_TRUE(keyDown(user, shift));

  // The user lets go of Shift while our chord is down (Control is its first key).
  std::atomic<bool> letGo{false};
  std::thread hand([&] {
    Display* watch = XOpenDisplay(nullptr);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && !keyDown(watch, control)) {
    }
    XTestFakeDeviceKeyEvent(user, keyboard, shift, False, nullptr, 0, 0);
    XSync(user, False);
    letGo = true;
    XCloseDisplay(watch);
  });
  tovrin::platform::X11KeySynthesizer keys;
  const bool posted = tovrin::test::runTask(keys.post(KeyChord::CtrlV));
  hand.join();
  ASSERT_TRUE(posted);
  ASSERT_TRUE(letGo);

  XkbStateRec state{};
  XkbGetState(user, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.mods & ShiftMask, 0) << "Shift is stuck down after the chord";
  EXPECT_FALSE(keyDown(user, shift));

  XTestFakeKeyEvent(user, shift, False, CurrentTime);  // leave nothing pressed
  XCloseDevice(user, keyboard);
  XSync(user, False);
  XCloseDisplay(user);
}

// The pause between a chord's press and its release is spent in the event loop (the
// target's clipboard request and our HUD are served meanwhile), and a chord asked for
// during another's pause goes out after it, both arriving whole.
TEST(KeyChords, ThePauseLeavesTheThreadFreeAndChordsNeverOverlap) {
  KeyCatcher w;
  ASSERT_TRUE(w.showActive("tovrin-chords-async"));

  tovrin::platform::X11KeySynthesizer keys;
  ASSERT_TRUE(keys.canSynthesize());
  QCoro::Task<bool> first = keys.post(KeyChord::CtrlV);
  QCoro::Task<bool> second = keys.post(KeyChord::CtrlShiftC);
  EXPECT_FALSE(first.isReady()) << "the release waits for the pause";
  bool turnedDuringThePause = false;
  QTimer::singleShot(0, [&] { turnedDuringThePause = !first.isReady(); });
  ASSERT_TRUE(waitUntil([&] { return first.isReady() && second.isReady(); }));
  EXPECT_TRUE(turnedDuringThePause) << "the thread was held for the pause";
  EXPECT_TRUE(tovrin::test::runTask(std::move(first)));
  EXPECT_TRUE(tovrin::test::runTask(std::move(second)));
  ASSERT_TRUE(waitUntil([&] { return w.presses.size() >= 2; }));
  ASSERT_EQ(w.presses.size(), 2u);
  EXPECT_EQ(w.presses[0].key, Qt::Key_V);
  EXPECT_EQ(w.presses[0].mods, Qt::ControlModifier);
  EXPECT_EQ(w.presses[1].key, Qt::Key_C);
  EXPECT_EQ(w.presses[1].mods, Qt::ControlModifier | Qt::ShiftModifier) << "the second chord overlapped the first";
  EXPECT_TRUE(waitUntil([] { return !tovrin::platform::SyntheticKeyGate::inFlight(); }, 10s));
}

// Quitting during a chord's pause must not leave its keys down: an XTest press lasts
// until XTest releases it.
TEST(KeyChords, ASynthesizerGoneDuringThePauseLeavesNoKeyDown) {
  Display* user = XOpenDisplay(nullptr);
  ASSERT_NE(user, nullptr);
  const KeyCode control = XKeysymToKeycode(user, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(user, XK_v);
  // Everything our connection sent has reached the server.
  auto synced = [] {
    auto* engine = tovrin::platform::x11::SelectionEngine::instance();
    XSync(static_cast<Display*>(engine->display()), False);
    engine->kick();
  };
  {
    tovrin::platform::X11KeySynthesizer keys;
    ASSERT_TRUE(keys.canSynthesize());
    QCoro::Task<bool> posting = keys.post(KeyChord::CtrlV);
    ASSERT_FALSE(posting.isReady());
    synced();
    EXPECT_TRUE(keyDown(user, control) && keyDown(user, v)) << "the press is out before post() returns";
  }
  synced();
  EXPECT_FALSE(keyDown(user, control));
  EXPECT_FALSE(keyDown(user, v));
  tovrin::test::spin(50ms);  // the dropped chord's timer fires and sends nothing more
  EXPECT_FALSE(keyDown(user, control));
  XCloseDisplay(user);
}
