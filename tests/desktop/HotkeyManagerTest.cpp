// The push-to-talk rules over a scripted keyboard: the fake source delivers each event
// on the manager's own listening thread, stamped with a time the script chooses.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "desktop/HotkeyManager.h"
#include "platform/FakeKeyEventSource.h"
#include "platform/FakeTrust.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using tovrin::desktop::HotkeyChord;
using tovrin::desktop::HotkeyEvent;
using tovrin::desktop::HotkeyManager;
using tovrin::platform::FakeKeyEventSource;
using tovrin::platform::FakeTrust;
using tovrin::platform::KeyEvent;
namespace Codes = tovrin::platform::KeyCodes;

const auto kT0 = std::chrono::steady_clock::time_point{} + 100h;

std::chrono::steady_clock::time_point at(double seconds) {
  return kT0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A keyboard that knows which modifiers are down, so each script step only names a key.
class Keyboard {
 public:
  KeyEvent modifier(double t, std::int64_t code, bool down) {
    if (down) device_ |= tovrin::platform::deviceFlagOf(code);
    else device_ &= ~tovrin::platform::deviceFlagOf(code);
    KeyEvent e;
    e.type = KeyEvent::Type::FlagsChanged;
    e.keyCode = code;
    e.down = down;
    e.flags = tovrin::platform::withIndependentFlags(device_);
    e.at = at(t);
    return e;
  }
  KeyEvent key(double t, std::int64_t code, bool down) {
    KeyEvent e;
    e.type = down ? KeyEvent::Type::KeyDown : KeyEvent::Type::KeyUp;
    e.keyCode = code;
    e.flags = tovrin::platform::withIndependentFlags(device_);
    e.at = at(t);
    return e;
  }
  static KeyEvent special(double t, KeyEvent::Type type) {
    KeyEvent e;
    e.type = type;
    e.at = at(t);
    return e;
  }

 private:
  std::uint64_t device_ = 0;
};

// Script steps: "+61" presses modifier 61, "-61" releases it, "k" taps a letter (down
// only; key-ups do nothing), "esc" presses Escape, "own-esc" an Escape that went to a
// menu or window of ours, "int" interrupts, "echo" is the self-test's event.
struct Step {
  double t;
  std::string what;
};

std::vector<KeyEvent> toEvents(const std::vector<Step>& steps) {
  Keyboard kb;
  std::vector<KeyEvent> out;
  for (const auto& s : steps) {
    if (s.what[0] == '+' || s.what[0] == '-') {
      out.push_back(kb.modifier(s.t, std::stoll(s.what.substr(1)), s.what[0] == '+'));
    } else if (s.what == "k") {
      out.push_back(kb.key(s.t, Codes::kUnknown, true));
      out.push_back(kb.key(s.t + 0.01, Codes::kUnknown, false));
    } else if (s.what == "esc" || s.what == "own-esc") {
      out.push_back(kb.key(s.t, Codes::kEscape, true));
      out.back().toOwnWindow = s.what == "own-esc";
      out.push_back(kb.key(s.t + 0.01, Codes::kEscape, false));
    } else if (s.what == "int") {
      out.push_back(Keyboard::special(s.t, KeyEvent::Type::Interrupted));
    } else if (s.what == "echo") {
      out.push_back(Keyboard::special(s.t, KeyEvent::Type::Echo));
    } else {
      ADD_FAILURE() << "bad step " << s.what;
    }
  }
  return out;
}

struct Harness {
  FakeKeyEventSource* source;
  std::shared_ptr<FakeTrust> trust = std::make_shared<FakeTrust>(true);
  std::unique_ptr<HotkeyManager> manager;

  explicit Harness(tovrin::async::Clock& clock = tovrin::async::Clock::system()) {
    auto s = std::make_unique<FakeKeyEventSource>();
    source = s.get();
    manager = std::make_unique<HotkeyManager>(std::move(s), trust, clock);
  }
  void play(const std::vector<KeyEvent>& events) {
    for (const auto& e : events) ASSERT_TRUE(source->deliver(e));
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = manager->events().tryNext()) out.push_back(e->describe().toStdString());
    return out;
  }
};

const std::string kDown = "hotkeyDown(withShift: false)";
const std::string kDownShift = "hotkeyDown(withShift: true)";
std::string up(double s) { return HotkeyEvent::hotkeyUp(s).describe().toStdString(); }
const std::string kUpgrade = "commandUpgrade";
const std::string kAborted = "aborted";
const std::string kCancel = "cancelRequested";
const std::string kInterrupted = "tapInterrupted";

struct RuleCase {
  const char* name;
  HotkeyChord chord;
  bool sessionActive;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

const HotkeyChord kRightOption{};
const HotkeyChord kRightCommand{Codes::kCommandRight, 0x10, false};

TEST(HotkeyRules, ScriptsYieldTheExpectedEvents) {
  const std::vector<RuleCase> cases = {
      {"clean hold of 2 s", kRightOption, false, {{0, "+61"}, {2.0, "-61"}}, {kDown, up(2.0)}},
      {"letter 0.1 s after the press aborts twice", kRightOption, false,
       {{0, "+61"}, {0.1, "k"}, {1.0, "-61"}}, {kDown, kAborted, kAborted}},
      {"letter at 0.5 s is ignored", kRightOption, false, {{0, "+61"}, {0.5, "k"}, {1.0, "-61"}}, {kDown, up(1.0)}},
      {"letter exactly at 0.3 s is outside the window", kRightOption, false,
       {{0, "+61"}, {0.3, "k"}, {1.0, "-61"}}, {kDown, up(1.0)}},
      {"Shift at 0.5 s upgrades once", kRightOption, false,
       {{0, "+61"}, {0.5, "+56"}, {0.6, "-56"}, {0.7, "+60"}, {0.8, "-60"}, {2.0, "-61"}},
       {kDown, kUpgrade, up(2.0)}},
      {"Shift first at 1.5 s does not upgrade", kRightOption, false,
       {{0, "+61"}, {1.5, "+56"}, {2.0, "-61"}}, {kDown, up(2.0)}},
      {"Shift exactly at 1.2 s does not upgrade", kRightOption, false,
       {{0, "+61"}, {1.2, "+56"}, {2.0, "-61"}}, {kDown, up(2.0)}},
      {"Shift held at the press: no upgrade in that hold", kRightOption, false,
       {{0, "+56"}, {0.1, "+61"}, {0.5, "-56"}, {0.7, "+56"}, {1.1, "-61"}}, {kDownShift, up(1.0)}},
      {"a dirty hold never upgrades", kRightOption, false,
       {{0, "+61"}, {0.1, "k"}, {0.5, "+56"}, {1.0, "-61"}}, {kDown, kAborted, kAborted}},
      {"Control within 0.3 s is a modifier, not a dirty press", kRightOption, false,
       {{0, "+61"}, {0.1, "+59"}, {0.2, "-59"}, {1.0, "-61"}}, {kDown, up(1.0)}},
      {"Escape during a session cancels", kRightOption, true, {{0, "esc"}}, {kCancel}},
      {"Escape without a session passes", kRightOption, false, {{0, "esc"}}, {}},
      {"Escape into a menu or window of ours during a session cancels nothing", kRightOption, true,
       {{0, "own-esc"}}, {}},
      {"Escape into our window during a hold leaves the hold alone", kRightOption, true,
       {{0, "+61"}, {0.5, "own-esc"}, {1.0, "-61"}}, {kDown, up(1.0)}},
      {"Escape inside the dirty window cancels, the release aborts", kRightOption, true,
       {{0, "+61"}, {0.1, "esc"}, {1.0, "-61"}}, {kDown, kCancel, kAborted}},
      {"left Option is not the default chord", kRightOption, false, {{0, "+58"}, {1.0, "-58"}}, {}},
      {"an interruption while idle yields nothing", kRightOption, false, {{0, "int"}}, {}},
      {"an interruption while held ends the hold", kRightOption, false,
       {{0, "+61"}, {0.5, "int"}, {1.0, "-61"}}, {kDown, kInterrupted}},
      {"right Command chord ignores right Option", kRightCommand, false,
       {{0, "+61"}, {0.5, "-61"}, {1.0, "+54"}, {1.5, "-54"}}, {kDown, up(0.5)}},
      {"a repeated press of the held chord changes nothing", kRightOption, false,
       {{0, "+61"}, {0.5, "+61"}, {1.0, "-61"}}, {kDown, up(1.0)}},
      {"the self-test event is not a dirty press", kRightOption, false,
       {{0, "+61"}, {0.1, "echo"}, {1.0, "-61"}}, {kDown, up(1.0)}},
      {"a release without a press yields nothing", kRightOption, false, {{0, "-61"}}, {}},
      {"a dirty hold leaves the next hold clean", kRightOption, false,
       {{0, "+61"}, {0.1, "k"}, {0.5, "-61"}, {1.0, "+61"}, {1.5, "+56"}, {2.0, "-61"}},
       {kDown, kAborted, kAborted, kDown, kUpgrade, up(1.0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.manager->start();
    h.manager->setChord(c.chord);
    h.manager->setSessionActive(c.sessionActive);
    h.play(toEvents(c.steps));
    EXPECT_EQ(h.drain(), c.expected);
  }
}

TEST(HotkeyRules, StreamKeepsTheNewest16) {
  Harness h;
  h.manager->start();
  std::vector<Step> steps;
  for (int i = 1; i <= 9; ++i) {  // 18 events: the first two are dropped
    steps.push_back({i * 10.0, "+61"});
    steps.push_back({i * 10.0 + i, "-61"});
  }
  h.play(toEvents(steps));
  const auto got = h.drain();
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), kDown);
  EXPECT_EQ(got[1], up(2.0));
  EXPECT_EQ(got.back(), up(9.0));
}

TEST(HotkeyStart, StartsOnceOnANamedThread) {
  Harness h;
  h.manager->start();
  h.manager->start();
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return h.source->runCount() == 1; }));
  EXPECT_EQ(h.source->openCount(), 1);
  EXPECT_EQ(h.source->runThreadName(), "tovrin-hotkey");
  EXPECT_TRUE(h.manager->isListening());
  h.manager.reset();  // stops and joins the listener without hanging
}

TEST(HotkeyStart, Failures) {
  {
    Harness h;
    h.trust->setTrusted(false);
    try {
      h.manager->start();
      FAIL() << "expected notTrusted";
    } catch (const HotkeyManager::StartError& e) {
      EXPECT_EQ(e.kind(), HotkeyManager::StartError::Kind::notTrusted);
      EXPECT_EQ(e.localizedDescription(), QStringLiteral("尚未获得辅助功能（Accessibility）授权。"));
    }
    EXPECT_EQ(h.source->openCount(), 0);
    EXPECT_FALSE(h.manager->isListening());
  }
  {
    Harness h;
    h.source->failOpen("no XInput");
    try {
      h.manager->start();
      FAIL() << "expected tapCreationFailed";
    } catch (const HotkeyManager::StartError& e) {
      EXPECT_EQ(e.kind(), HotkeyManager::StartError::Kind::tapCreationFailed);
      EXPECT_EQ(e.detail(), QStringLiteral("no XInput"));
      EXPECT_TRUE(e.localizedDescription().startsWith(QStringLiteral("创建事件监听失败。")));
    }
    EXPECT_FALSE(h.manager->isListening());
  }
}

TEST(HotkeyChordAndSession, UnsupportedKeysAreReportedAndEscapeFollowsTheSession) {
  Harness h;
  h.manager->start();
  const auto fn = h.manager->setChord({Codes::kFn, 0x800000, false});
  ASSERT_TRUE(fn.has_value());
  EXPECT_TRUE(fn->contains(QStringLiteral("Fn")));
  EXPECT_EQ(h.manager->chord().keyCode, Codes::kFn);  // the user's choice is kept
  EXPECT_FALSE(h.manager->setChord(kRightCommand).has_value());
  EXPECT_EQ(h.manager->chord(), kRightCommand);

  h.manager->setSessionActive(true);
  h.manager->setSessionActive(true);
  h.manager->setSessionActive(false);
  // start() told the source the initial state; each change once after that.
  EXPECT_EQ(h.source->escapeSwallowHistory(), (std::vector<bool>{false, true, false}));
}

TEST(HotkeyChordAndSession, ChordEqualityCoversEveryField) {
  EXPECT_EQ(HotkeyChord{}, (HotkeyChord{61, 0x40, false}));
  EXPECT_NE(HotkeyChord{}, (HotkeyChord{61, 0x40, true}));
  EXPECT_NE(HotkeyChord{}, (HotkeyChord{61, 0x20, false}));
  EXPECT_NE(HotkeyEvent::hotkeyUp(1.0), HotkeyEvent::hotkeyUp(1.5));
  EXPECT_NE(HotkeyEvent::hotkeyDown(true), HotkeyEvent::hotkeyDown(false));
  EXPECT_EQ(HotkeyEvent::aborted(), HotkeyEvent::aborted());
}

struct SelfTestCase {
  const char* name;
  bool echoReturns;
  bool expected;
  std::chrono::milliseconds finishedBy;  // on the manual clock
};

// The self-check that asked may outlive the manager: a wait that ends after the manager
// is gone ends the self-test there, touching nothing of it.
TEST(HotkeySelfTest, AWaitThatEndsAfterTheManagerIsGoneEndsTheTest) {
  tovrin::async::ManualClock clock;
  std::optional<bool> result;
  {
    Harness h(clock);
    h.source->setEchoReturns(false);
    h.manager->start();
    auto runner = [&](HotkeyManager& m) -> QCoro::Task<void> { result = co_await m.selfTest(1000ms); };
    runner(*h.manager);
    ASSERT_FALSE(result.has_value()) << "it waits for the echo";
  }
  clock.advance(20ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "no wait left behind";
}

TEST(HotkeySelfTest, EchoRoundTripOnTheManualClock) {
  const std::vector<SelfTestCase> cases = {
      {"echo arrives", true, true, 900ms},
      {"echo never arrives", false, false, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovrin::async::ManualClock clock;
    Harness h(clock);
    h.source->setEchoReturns(c.echoReturns);
    h.manager->start();
    const auto start = clock.now();
    std::optional<bool> result;
    auto runner = [&]() -> QCoro::Task<void> { result = co_await h.manager->selfTest(1000ms); };
    auto task = runner();
    while (!result && clock.now() - start < 2s) {
      tovrin::test::spin(2ms);  // lets the listening thread deliver the echo
      clock.advance(20ms);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
    EXPECT_LE(clock.now() - start, c.finishedBy);
    if (!c.expected) {
      EXPECT_GE(clock.now() - start, 1000ms);
    }
    EXPECT_EQ(h.source->echoPosts(), 1);
  }
}

}  // namespace
