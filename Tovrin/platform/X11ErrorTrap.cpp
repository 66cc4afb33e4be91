#include "platform/X11ErrorTrap.h"

#include <map>
#include <mutex>

// X11 last: its macros clash with Qt's names.
#include <X11/Xlib.h>

namespace tovrin::platform::x11 {

namespace {

struct Adopted {
  int refs = 0;
  int traps = 0;       // ErrorTraps currently set on the connection
  int firstError = 0;  // since the oldest trap was set
};

std::mutex gMutex;
std::map<Display*, Adopted>& adopted() {
  static auto* m = new std::map<Display*, Adopted>();  // outlives every static destructor
  return *m;
}
XErrorHandler gPrevious = nullptr;  // under gMutex
thread_local bool tInHandler = false;

int handleXError(Display* dpy, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lk(gMutex);
    auto it = adopted().find(dpy);
    if (it != adopted().end()) {
      if (it->second.traps > 0 && it->second.firstError == 0) it->second.firstError = e->error_code;
      return 0;
    }
    previous = gPrevious;
  }
  // A handler installed after ours may pass errors back to us: never go round twice.
  if (!previous || tInHandler) return 0;
  tInHandler = true;
  const int r = previous(dpy, e);
  tInHandler = false;
  return r;
}

// Puts our handler in front (again, when other code installed its own since; that one
// then receives the errors of connections that are not ours). Under gMutex.
void installLocked() {
  const XErrorHandler current = XSetErrorHandler(handleXError);
  if (current != handleXError) gPrevious = current;
}

}  // namespace

void adoptConnection(Display* dpy) {
  if (!dpy) return;
  std::lock_guard lk(gMutex);
  installLocked();
  ++adopted()[dpy].refs;
}

void releaseConnection(Display* dpy) {
  if (!dpy) return;
  std::lock_guard lk(gMutex);
  auto it = adopted().find(dpy);
  if (it != adopted().end() && --it->second.refs <= 0) adopted().erase(it);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy) {
  adoptConnection(dpy_);
  if (!dpy_) return;
  XSync(dpy_, False);
  std::lock_guard lk(gMutex);
  Adopted& a = adopted()[dpy_];
  if (a.traps++ == 0) a.firstError = 0;
}

ErrorTrap::~ErrorTrap() {
  if (!dpy_) return;
  {
    std::lock_guard lk(gMutex);
    auto it = adopted().find(dpy_);
    if (it != adopted().end()) --it->second.traps;
  }
  releaseConnection(dpy_);
}

int ErrorTrap::check() {
  if (!dpy_) return 0;
  XSync(dpy_, False);
  std::lock_guard lk(gMutex);
  auto it = adopted().find(dpy_);
  return it == adopted().end() ? 0 : it->second.firstError;
}

}  // namespace tovrin::platform::x11
