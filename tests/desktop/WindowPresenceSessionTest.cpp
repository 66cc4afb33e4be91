// Where a window seen at a key press stands later, on the real display: still shown, put
// aside (minimised, on another desktop), or gone (closed, or its id handed to a new
// client's window).
#include <gtest/gtest.h>

#include "ForeignWindowFixture.h"
#include "WindowFocusFixture.h"
#include "platform/ToolRunnerFixture.h"
#include "platform/X11WindowSystem.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using tovrin::platform::WindowInfo;
using tovrin::platform::WindowPresence;
using tovrin::test::ForeignWindow;
using tovrin::test::runTool;
using tovrin::test::waitUntil;

struct Seen {
  tovrin::platform::X11WindowSystem windows;
  std::optional<WindowInfo> info;
  // The window as the coordinator sees it at a key press: in front.
  bool take(ForeignWindow& w) {
    if (!tovrin::test::focusWindow(windows, w.window())) return false;
    info = windows.frontmost();
    return info && info->window == w.window();
  }
  bool becomes(WindowPresence p) {
    return waitUntil([&] { return windows.presence(*info) == p; }, 10s);
  }
};

TEST(WindowPresenceSession, ShownMinimisedOnAnotherDesktopClosedAndReplaced) {
  Seen s;
  {
    ForeignWindow w("TovrinPresence", 4100001);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(s.take(w));
    EXPECT_EQ(s.windows.presence(*s.info), WindowPresence::shown);
    w.minimise();
    EXPECT_TRUE(s.becomes(WindowPresence::hidden)) << "a minimised window still exists";
  }
  EXPECT_TRUE(s.becomes(WindowPresence::gone)) << "a closed window is gone";

  {
    ForeignWindow w("TovrinPresence", 4100002);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(s.take(w));
    // Another desktop: the window manager keeps it, just not on the one in view.
    if (runTool("xdotool", {"get_num_desktops"}).out.trimmed().toInt() < 2)
      ASSERT_EQ(runTool("xdotool", {"set_num_desktops", "2"}).exitCode, 0);
    ASSERT_EQ(runTool("xdotool", {"set_desktop_for_window", QString::number(w.window()), "1"}).exitCode, 0);
    EXPECT_TRUE(s.becomes(WindowPresence::hidden)) << "a window on another desktop still exists";
    ASSERT_EQ(runTool("xdotool", {"set_desktop_for_window", QString::number(w.window()), "0"}).exitCode, 0);
    EXPECT_TRUE(s.becomes(WindowPresence::shown));

    // Closed, and a new client's window under the same id: another window.
    std::unique_ptr<ForeignWindow> newcomer = w.closeAndReuseId("TovrinPresence", 4100003);
    ASSERT_TRUE(newcomer) << "no new client got the closed window's id";
    ASSERT_EQ(newcomer->window(), s.info->window);
    EXPECT_TRUE(tovrin::test::focusWindow(s.windows, newcomer->window()));
    EXPECT_EQ(s.windows.presence(*s.info), WindowPresence::gone) << "the new window under the old id is another";
  }
}

}  // namespace
