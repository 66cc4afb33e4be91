// The XEmbed tray's colours read as a tray publishes them: a tray made here (another X
// connection owning _NET_SYSTEM_TRAY_S0, announcing itself with MANAGER, setting and
// changing _NET_SYSTEM_TRAY_COLORS, then going away), followed with no polling.
#include <QGuiApplication>
#include <gtest/gtest.h>

#include "platform/X11TrayColors.h"
#include "support/TestSupport.h"

// X11 last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using tovrin::platform::TrayPalette;
using tovrin::platform::X11TrayColors;
using tovrin::test::waitUntil;

namespace {

// A bare tray manager: owns the selection of screen 0 and publishes colours.
class HandMadeTray {
 public:
  HandMadeTray() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
  }
  ~HandMadeTray() {
    if (!dpy_) return;
    if (window_) XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ && window_; }

  void setColours(const std::vector<unsigned long>& values) {
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
    XFlush(dpy_);
  }
  // Takes the selection and tells the clients, as the XEmbed tray protocol asks.
  void announce() {
    XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = DefaultRootWindow(dpy_);
    e.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = long(selection_);
    e.xclient.data.l[2] = long(window_);
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, StructureNotifyMask, &e);
    XFlush(dpy_);
  }
  void leave() {
    XDestroyWindow(dpy_, window_);
    window_ = 0;
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
  Window window_ = 0;
  Atom selection_ = 0;
};

// Twelve channels of 16 bits: foreground, error, warning, success.
const std::vector<unsigned long> kDarkPanel{0xEEEE, 0xEEEE, 0xEEEE, 0xFFFF, 0, 0, 0xFFFF, 0xAAAA, 0, 0, 0xFFFF, 0};
const std::vector<unsigned long> kLightPanel{0x2222, 0x2222, 0x2222, 0xCCCC, 0, 0, 0xCCCC, 0x8888, 0, 0, 0x8888, 0};

}  // namespace

TEST(X11TrayColors, DecodesTheTwelveChannels) {
  const auto palette = X11TrayColors::decode(kDarkPanel.data(), kDarkPanel.size());
  ASSERT_TRUE(palette);
  EXPECT_EQ(palette->foreground, QColor(0xEE, 0xEE, 0xEE));
  EXPECT_EQ(palette->error, QColor(0xFF, 0, 0));
  EXPECT_EQ(palette->warning, QColor(0xFF, 0xAA, 0));
  EXPECT_EQ(palette->success, QColor(0, 0xFF, 0));
  EXPECT_FALSE(X11TrayColors::decode(kDarkPanel.data(), 11)) << "a short property tells nothing";
}

TEST(X11TrayColors, FollowsATrayThatComesChangesItsColoursAndGoes) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  X11TrayColors colours;
  int reports = 0;
  colours.setHandler([&] { ++reports; });
  EXPECT_FALSE(colours.current()) << "no tray runs in the bare session";

  HandMadeTray tray;
  ASSERT_TRUE(tray.ok());
  tray.setColours(kDarkPanel);
  tray.announce();
  ASSERT_TRUE(waitUntil([&] { return colours.current().has_value(); }));
  EXPECT_EQ(colours.current()->foreground, QColor(0xEE, 0xEE, 0xEE));
  EXPECT_EQ(reports, 1);

  tray.setColours(kLightPanel);
  ASSERT_TRUE(waitUntil([&] { return colours.current() && colours.current()->foreground == QColor(0x22, 0x22, 0x22); }));
  EXPECT_EQ(reports, 2);

  tray.leave();
  ASSERT_TRUE(waitUntil([&] { return !colours.current().has_value(); }));
  EXPECT_EQ(reports, 3);
}
