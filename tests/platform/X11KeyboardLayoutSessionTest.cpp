// The keymap read from the session's X server while `setxkbmap` changes it, as a user
// switching keyboard layouts would.
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

#include "platform/KeyEventSource.h"
#include "platform/X11KeyboardLayout.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::platform::X11KeyboardLayout;
namespace KeyCodes = tovrin::platform::KeyCodes;

namespace {

bool setxkbmap(const QStringList& args) { return QProcess::execute(QStringLiteral("setxkbmap"), args) == 0; }

// The session's US keymap, without options, whatever the test left.
struct UsKeymapAfterwards {
  ~UsKeymapAfterwards() { setxkbmap({"-layout", "us", "-option", ""}); }
};

}  // namespace

TEST(X11KeyboardLayoutSession, RightAltIsAltGrOnlyWhereTheKeymapMakesItSoAndEveryChangeIsReported) {
  UsKeymapAfterwards restore;
  ASSERT_TRUE(setxkbmap({"-layout", "us", "-option", ""}));
  X11KeyboardLayout keyboard;
  int changes = 0;
  keyboard.watch([&] { ++changes; });
  EXPECT_EQ(keyboard.isAltGr(KeyCodes::kOptionRight), std::optional<bool>(false));
  EXPECT_EQ(keyboard.isAltGr(KeyCodes::kCommandRight), std::optional<bool>(false));

  struct Case {
    QStringList args;
    bool rightAlt, rightSuper;
  };
  const Case cases[] = {
      {{"-layout", "de"}, true, false},
      {{"-layout", "fr"}, true, false},
      {{"-layout", "cn"}, false, false},
      {{"-layout", "us"}, false, false},
      // Two groups: AltGr in the second is AltGr all the same.
      {{"-layout", "us,de"}, true, false},
      // The third level moved to right Super.
      {{"-layout", "us", "-option", "lv3:rwin_switch"}, false, true},
      {{"-layout", "us", "-option", ""}, false, false},
  };
  for (const Case& c : cases) {
    const std::string name = c.args.join(' ').toStdString();
    const int before = changes;
    ASSERT_TRUE(setxkbmap(c.args)) << name;
    EXPECT_TRUE(tovrin::test::waitUntil([&] { return changes > before; }, 10s)) << "no change reported: " << name;
    EXPECT_EQ(keyboard.isAltGr(KeyCodes::kOptionRight), std::optional<bool>(c.rightAlt)) << name;
    EXPECT_EQ(keyboard.isAltGr(KeyCodes::kCommandRight), std::optional<bool>(c.rightSuper)) << name;
    EXPECT_EQ(keyboard.isAltGr(KeyCodes::kOptionLeft), std::optional<bool>(false)) << name;
  }
}

TEST(X11KeyboardLayoutSession, WithoutADisplayNothingIsKnown) {
  X11KeyboardLayout keyboard(QStringLiteral(":4242"));
  EXPECT_EQ(keyboard.isAltGr(KeyCodes::kOptionRight), std::nullopt);
  keyboard.watch([] {});  // harmless
}
