// Synthetic chords reach the focused window exactly: no modifier the user still holds
// leaks into them, and the held modifiers are down again afterwards.
#include <QKeyEvent>
#include <QWidget>
#include <gtest/gtest.h>

#include "XTestKeysFixture.h"
#include "platform/SyntheticKeyGate.h"
#include "platform/X11KeySynthesizer.h"
#include "support/TestSupport.h"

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

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() != Qt::Key_Shift && e->key() != Qt::Key_Control && e->key() != Qt::Key_Alt)
      presses.push_back({e->key(), e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)});
  }
};
}  // namespace

TEST(KeyChords, ArriveCleanWhileTheUserHoldsAModifier) {
  KeyCatcher w;
  w.setWindowTitle("tovrin-chords");
  w.resize(200, 100);
  w.show();
  w.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return w.isActiveWindow(); }));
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
    ASSERT_TRUE(keys.post(c.chord));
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
  EXPECT_TRUE(waitUntil([] { return !tovrin::platform::SyntheticKeyGate::inFlight(); }, 2s));
}
