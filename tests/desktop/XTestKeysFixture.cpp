#include "XTestKeysFixture.h"

#include <cstring>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace tovrin::test {

struct XTestKeys::Impl {
  Display* dpy = nullptr;
};

XTestKeys::XTestKeys() : d(std::make_unique<Impl>()) {
  if (std::getenv("DISPLAY")) d->dpy = XOpenDisplay(nullptr);
  if (d->dpy) {
    int major = 2, minor = 2;
    XIQueryVersion(d->dpy, &major, &minor);
  }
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

bool XTestKeys::addAndRemoveMasterKeyboard() {
  char name[] = "tovrin-test";
  XIAddMasterInfo add{};
  add.type = XIAddMaster;
  add.name = name;
  add.send_core = True;
  add.enable = True;
  if (XIChangeHierarchy(d->dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1) != Success) return false;
  XSync(d->dpy, False);
  int id = 0, n = 0;
  if (XIDeviceInfo* info = XIQueryDevice(d->dpy, XIAllMasterDevices, &n)) {
    for (int i = 0; i < n; ++i)
      if (info[i].use == XIMasterKeyboard && std::strcmp(info[i].name, "tovrin-test keyboard") == 0) id = info[i].deviceid;
    XIFreeDeviceInfo(info);
  }
  if (id == 0) return false;
  XIRemoveMasterInfo remove{};
  remove.type = XIRemoveMaster;
  remove.deviceid = id;
  remove.return_mode = XIFloating;
  if (XIChangeHierarchy(d->dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1) != Success) return false;
  XSync(d->dpy, False);
  return true;
}

std::chrono::steady_clock::time_point XTestKeys::pressAndStamp(unsigned keycode) {
  const auto before = std::chrono::steady_clock::now();
  XTestFakeKeyEvent(d->dpy, keycode, True, CurrentTime);
  XFlush(d->dpy);
  return before;
}

}  // namespace tovrin::test
