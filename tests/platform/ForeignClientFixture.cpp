#include "ForeignClientFixture.h"

#include <X11/Xlib.h>

namespace tovrin::test {

struct ForeignClient::Impl {
  Display* dpy = nullptr;
};

ForeignClient::ForeignClient() : d(std::make_unique<Impl>()) { d->dpy = XOpenDisplay(nullptr); }
ForeignClient::~ForeignClient() {
  if (d->dpy) XCloseDisplay(d->dpy);
}
bool ForeignClient::ok() const { return d->dpy != nullptr; }

bool ForeignClient::grabKeyboard() {
  const int rc = XGrabKeyboard(d->dpy, DefaultRootWindow(d->dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XSync(d->dpy, False);
  return rc == GrabSuccess;
}

void ForeignClient::ungrabKeyboard() {
  XUngrabKeyboard(d->dpy, CurrentTime);
  XSync(d->dpy, False);
}

}  // namespace tovrin::test
