#include "XTestKeysFixture.h"

#include <cstring>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tovrin::test {

struct XTestKeys::Impl {
  Display* dpy = nullptr;
};

XTestKeys::XTestKeys() : d(std::make_unique<Impl>()) {
  if (std::getenv("DISPLAY")) d->dpy = XOpenDisplay(nullptr);
}

XTestKeys::~XTestKeys() {
  if (d->dpy) XCloseDisplay(d->dpy);
}

bool XTestKeys::ok() const { return d->dpy != nullptr; }

unsigned XTestKeys::keycodeAt(const char* xkbName) const {
  if (!d->dpy) return 0;
  unsigned found = 0;
  if (XkbDescPtr xkb = XkbGetMap(d->dpy, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(d->dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc) {
        char name[XkbKeyNameLength + 1] = {};
        std::memcpy(name, xkb->names->keys[kc].name, XkbKeyNameLength);
        if (std::strcmp(name, xkbName) == 0) found = static_cast<unsigned>(kc);
      }
      XkbFreeNames(xkb, XkbKeyNamesMask, True);
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  return found;
}

unsigned XTestKeys::keycodeFor(const char* keysymName) const {
  if (!d->dpy) return 0;
  const KeySym sym = XStringToKeysym(keysymName);
  int minKc = 8, maxKc = 255;
  XDisplayKeycodes(d->dpy, &minKc, &maxKc);
  for (int kc = minKc; kc <= maxKc; ++kc)
    if (XkbKeycodeToKeysym(d->dpy, static_cast<KeyCode>(kc), 0, 0) == sym) return static_cast<unsigned>(kc);
  return 0;
}

void XTestKeys::press(unsigned keycode) {
  XTestFakeKeyEvent(d->dpy, keycode, True, CurrentTime);
  XSync(d->dpy, False);
}

void XTestKeys::release(unsigned keycode) {
  XTestFakeKeyEvent(d->dpy, keycode, False, CurrentTime);
  XSync(d->dpy, False);
}

void XTestKeys::tap(unsigned keycode) {
  press(keycode);
  release(keycode);
}

std::chrono::steady_clock::time_point XTestKeys::pressAndStamp(unsigned keycode) {
  const auto before = std::chrono::steady_clock::now();
  XTestFakeKeyEvent(d->dpy, keycode, True, CurrentTime);
  XFlush(d->dpy);
  return before;
}

}  // namespace tovrin::test
