#include "desktop/ForeignWindowFixture.h"

#include "platform/X11ErrorTrap.h"

#include <thread>
#include <vector>

// X11 headers last: their macros clash with Qt's and gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tovrin::test {

namespace {
namespace x11 = tovrin::platform::x11;

// A connection whose errors (a window already gone) never end the test.
Display* openDisplay() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy) x11::adoptConnection(dpy);
  return dpy;
}
void closeDisplay(Display* dpy) {
  x11::releaseConnection(dpy);
  XCloseDisplay(dpy);
}

Window makeWindow(Display* dpy, const char* wmClass, long pid) {
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 40, 300, 120, 0, 0, 0xFFFFFF);
  XClassHint hint;
  hint.res_name = const_cast<char*>(wmClass);
  hint.res_class = const_cast<char*>(wmClass);
  XSetClassHint(dpy, w, &hint);
  XStoreName(dpy, w, wmClass);
  if (pid > 0) {
    const unsigned long value = static_cast<unsigned long>(pid);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  XSelectInput(dpy, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  return w;
}

bool exists(Display* probe, Window w) {
  XWindowAttributes a{};
  const bool ok = XGetWindowAttributes(probe, w, &a) != 0;
  XSync(probe, False);
  return ok;
}
}  // namespace

struct ForeignWindow::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  int escapes = 0;
  unsigned escapeKeycode = 0;

  ~Impl() { closeNow(); }
  void closeNow() {
    if (dpy) closeDisplay(dpy);
    dpy = nullptr;
  }
  void drain() {
    if (!dpy) return;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress && ev.xkey.keycode == escapeKeycode) ++escapes;
    }
  }
};

ForeignWindow::ForeignWindow(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

ForeignWindow::ForeignWindow(const char* wmClass, long pid) : d(std::make_unique<Impl>()) {
  d->dpy = openDisplay();
  if (!d->dpy) return;
  d->escapeKeycode = XKeysymToKeycode(d->dpy, XK_Escape);
  d->win = makeWindow(d->dpy, wmClass, pid);
}

ForeignWindow::~ForeignWindow() = default;

bool ForeignWindow::ok() const { return d->dpy && d->win; }
std::uint64_t ForeignWindow::window() const { return d->win; }

int ForeignWindow::escapes() {
  d->drain();
  return d->escapes;
}

void ForeignWindow::minimise() {
  if (!d->dpy) return;
  XIconifyWindow(d->dpy, d->win, DefaultScreen(d->dpy));
  XSync(d->dpy, False);
}

void ForeignWindow::close() { d->closeNow(); }

std::unique_ptr<ForeignWindow> ForeignWindow::closeAndReuseId(const char* wmClass, long pid) {
  // Connected before the close: a client that connects after it would take the freed slot.
  Display* probe = openDisplay();
  if (!probe) return nullptr;
  const std::uint64_t old = d->win;
  close();
  // The old client's slot is free only once the server has seen it go.
  for (int i = 0; i < 500 && exists(probe, Window(old)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool oldGone = !exists(probe, Window(old));
  // The server hands out the lowest free slot: clients that get another one are kept
  // connected meanwhile, so that the next one moves on to the next free slot.
  std::vector<Display*> held;
  std::unique_ptr<ForeignWindow> found;
  for (int attempt = 0; oldGone && !found && attempt < 64; ++attempt) {
    Display* dpy = openDisplay();
    if (!dpy) break;
    const Window w = makeWindow(dpy, wmClass, pid);
    if (w == Window(old)) {
      auto impl = std::make_unique<Impl>();
      impl->dpy = dpy;
      impl->win = w;
      impl->escapeKeycode = XKeysymToKeycode(dpy, XK_Escape);
      found.reset(new ForeignWindow(std::move(impl)));
    } else {
      XDestroyWindow(dpy, w);
      XSync(dpy, False);
      held.push_back(dpy);
    }
  }
  for (Display* dpy : held) closeDisplay(dpy);
  closeDisplay(probe);
  return found;
}

}  // namespace tovrin::test
