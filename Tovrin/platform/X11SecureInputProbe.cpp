/*
 * Detects another client's active keyboard grab by trying a grab of its own on a private
 * connection, opened on the first call and released at once if the grab succeeds.
 */
#include "platform/X11SecureInputProbe.h"

#include "platform/X11ErrorTrap.h"

#include <X11/Xlib.h>

namespace tovrin::platform {

X11SecureInputProbe::~X11SecureInputProbe() {
  if (display_) {
    x11::releaseConnection(static_cast<Display*>(display_));
    XCloseDisplay(static_cast<Display*>(display_));
  }
}

bool X11SecureInputProbe::isSecureInputActive() {
  if (!display_) {
    // If the open fails, display_ stays null, so the next call tries to open it again.
    display_ = XOpenDisplay(nullptr);
    x11::adoptConnection(static_cast<Display*>(display_));
  }
  auto* dpy = static_cast<Display*>(display_);
  if (!dpy) return false;
  // Trying to grab the keyboard ourselves is the only way to see another client's grab.
  const int rc = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (rc == GrabSuccess) {
    XUngrabKeyboard(dpy, CurrentTime);
    // XSync makes the ungrab reach the server before the call returns, so the short grab lasts no
    // longer than the call.
    XSync(dpy, False);
    return false;
  }
  XSync(dpy, False);
  // Only AlreadyGrabbed and GrabFrozen point to another client's grab; other failures, such as an
  // unviewable root or an invalid time, count as not secure.
  return rc == AlreadyGrabbed || rc == GrabFrozen;
}

}  // namespace tovrin::platform
