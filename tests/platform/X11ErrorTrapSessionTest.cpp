// Every part of the program that uses Xlib shares one error handler: a refused request
// on one connection must reach the code that checks it, whichever part installed its
// handler last, and errors of connections that are not ours go on to the handler that
// was there before.
#include <gtest/gtest.h>

#include "platform/X11ErrorTrap.h"
#include "platform/X11Selections.h"

// X11 last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using tovrin::platform::x11::ErrorTrap;
namespace x11 = tovrin::platform::x11;

namespace {

int gForeignErrors = 0;
int countForeign(Display*, XErrorEvent*) {
  ++gForeignErrors;
  return 0;
}
int swallowEverything(Display*, XErrorEvent*) { return 0; }

// A passive grab of F12 on the root window; a second client's identical grab is BadAccess.
void grabF12(Display* dpy) {
  XGrabKey(dpy, XKeysymToKeycode(dpy, XK_F12), AnyModifier, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
}

}  // namespace

TEST(X11ErrorTrap, ARefusedGrabIsSeenWhateverHandlerWasInstalledSince) {
  Display* holder = XOpenDisplay(nullptr);
  Display* ours = XOpenDisplay(nullptr);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(ours, nullptr);
  {
    ErrorTrap trap(holder);
    grabF12(holder);
    ASSERT_EQ(trap.check(), 0);
  }
  // The selection engine opens (and adopts) its connection; another part of the
  // program (or a toolkit) then puts in a handler that passes nothing on.
  ASSERT_NE(x11::SelectionEngine::instance(), nullptr);
  XSetErrorHandler(swallowEverything);
  {
    ErrorTrap trap(ours);
    grabF12(ours);
    EXPECT_EQ(trap.check(), BadAccess);
  }
  // The trap ended: a later clean request on the same connection reads as clean.
  {
    ErrorTrap trap(ours);
    XUngrabKey(ours, XKeysymToKeycode(ours, XK_F12), AnyModifier, DefaultRootWindow(ours));
    EXPECT_EQ(trap.check(), 0);
  }
  XUngrabKey(holder, XKeysymToKeycode(holder, XK_F12), AnyModifier, DefaultRootWindow(holder));
  XSync(holder, False);
  XCloseDisplay(ours);
  XCloseDisplay(holder);
}

TEST(X11ErrorTrap, ErrorsOfOtherConnectionsGoToTheHandlerBeforeOurs) {
  Display* holder = XOpenDisplay(nullptr);
  Display* foreign = XOpenDisplay(nullptr);
  Display* ours = XOpenDisplay(nullptr);
  ASSERT_TRUE(holder && foreign && ours);
  XSetErrorHandler(countForeign);
  x11::adoptConnection(ours);  // puts our handler in front, after countForeign
  grabF12(holder);
  XSync(holder, False);

  gForeignErrors = 0;
  grabF12(foreign);
  XSync(foreign, False);
  EXPECT_EQ(gForeignErrors, 1);

  // Ours: recorded for a trap, never passed on, never fatal.
  grabF12(ours);
  XSync(ours, False);
  EXPECT_EQ(gForeignErrors, 1);

  x11::releaseConnection(ours);
  XUngrabKey(holder, XKeysymToKeycode(holder, XK_F12), AnyModifier, DefaultRootWindow(holder));
  XSync(holder, False);
  XCloseDisplay(ours);
  XCloseDisplay(foreign);
  XCloseDisplay(holder);
}
