#include "platform/X11WindowSystem.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include "async/Async.h"
#include "platform/X11ErrorTrap.h"
#include "platform/X11Selections.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovrin::platform {

namespace {
using x11::SelectionEngine;

Display* displayOf(SelectionEngine* e) { return static_cast<Display*>(e->display()); }

std::vector<Window> windowListProperty(SelectionEngine* e, Window w, const char* name) {
  Display* dpy = displayOf(e);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(dpy, w, Atom(e->atom(name)), 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                         &raw) == Success &&
      raw && format == 32) {
    const long* ids = reinterpret_cast<long*>(raw);
    for (unsigned long i = 0; i < count; ++i) out.push_back(Window(ids[i]));
  }
  if (raw) XFree(raw);
  return out;
}

// A property that holds exactly one window (e.g. _NET_ACTIVE_WINDOW).
std::optional<Window> windowProperty(SelectionEngine* e, Window w, const char* name) {
  const std::vector<Window> ids = windowListProperty(e, w, name);
  if (ids.size() != 1) return std::nullopt;
  return ids.front();
}

std::optional<QString> wmClass(Display* dpy, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, w, &hint)) return std::nullopt;
  const QString cls = hint.res_class ? QString::fromUtf8(hint.res_class) : QString();
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return cls;
}

// The process that says it made `w` (_NET_WM_PID), or 0.
std::int64_t windowPid(SelectionEngine* e, Window w) {
  Display* dpy = displayOf(e);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  std::int64_t pid = 0;
  if (XGetWindowProperty(dpy, w, Atom(e->atom("_NET_WM_PID")), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &raw) == Success &&
      raw && format == 32 && count == 1)
    pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(raw));
  if (raw) XFree(raw);
  return pid;
}

// The window itself or its nearest ancestor that carries WM_CLASS: the app's top level.
std::optional<WindowInfo> describe(SelectionEngine* e, Window w) {
  Display* dpy = displayOf(e);
  const Window root = Window(e->rootWindow());
  for (int depth = 0; w != 0 && w != root && depth < 32; ++depth) {
    if (auto cls = wmClass(dpy, w)) {
      WindowInfo info;
      info.window = w;
      info.client = e->clientOf(w);
      info.appID = *cls;
      info.appName = *cls;
      info.pid = windowPid(e, w);
      return info;
    }
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &rootReturn, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    w = parent;
  }
  return std::nullopt;
}

bool viewable(Display* dpy, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

bool hasWindowManager(SelectionEngine* e) {
  return windowProperty(e, Window(e->rootWindow()), "_NET_SUPPORTING_WM_CHECK").has_value();
}
}  // namespace

std::optional<WindowInfo> X11WindowSystem::frontmost() {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) return std::nullopt;
  Display* dpy = displayOf(e);
  std::optional<WindowInfo> out;
  if (auto active = windowProperty(e, Window(e->rootWindow()), "_NET_ACTIVE_WINDOW"); active && *active != 0)
    out = describe(e, *active);
  if (!out) {
    // No window manager keeps _NET_ACTIVE_WINDOW: the focus window's top level.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus != None && focus != PointerRoot) out = describe(e, focus);
  }
  e->kick();
  return out;
}

std::optional<WindowInfo> X11WindowSystem::findApp(const QString& appID) {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) return std::nullopt;
  Display* dpy = displayOf(e);
  std::vector<Window> candidates = windowListProperty(e, Window(e->rootWindow()), "_NET_CLIENT_LIST");
  if (candidates.empty()) {
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, Window(e->rootWindow()), &rootReturn, &parent, &children, &n) && children) {
      candidates.assign(children, children + n);
      XFree(children);
    }
  }
  std::optional<WindowInfo> out;
  for (Window w : candidates) {
    const auto cls = wmClass(dpy, w);
    if (cls && *cls == appID && viewable(dpy, w)) {
      out = describe(e, w);
      break;
    }
  }
  e->kick();
  return out;
}

std::uint64_t X11WindowSystem::clientOf(std::uint64_t window) const {
  SelectionEngine* e = SelectionEngine::instance();
  return e ? e->clientOf(window) : 0;
}

bool X11WindowSystem::activate(std::uint64_t window) {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e || window == 0) return false;
  Display* dpy = displayOf(e);
  if (hasWindowManager(e)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = Window(window);
    ev.xclient.message_type = Atom(e->atom("_NET_ACTIVE_WINDOW"));
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager, i.e. on the user's behalf
    ev.xclient.data.l[1] = long(e->serverTime());
    ev.xclient.data.l[2] = 0;
    XSendEvent(dpy, Window(e->rootWindow()), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XRaiseWindow(dpy, Window(window));
    XSetInputFocus(dpy, Window(window), RevertToParent, CurrentTime);
  }
  XFlush(dpy);
  e->kick();
  return true;
}

QCoro::Task<bool> X11WindowSystem::waitForFocus(std::uint64_t window, std::chrono::milliseconds limit) {
  const async::Lifetime::Watch alive = lifetime_.watch();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto front = frontmost();
    if (front && front->window == window) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await async::sleepFor(kFocusPoll);
    if (!alive) co_return false;
  }
}

bool X11WindowSystem::isViewable(std::uint64_t window) {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e || window == 0) return false;
  Display* dpy = displayOf(e);
  // A window that is gone answers with an error, which the trap keeps from the process.
  x11::ErrorTrap trap(dpy);
  const bool mapped = viewable(dpy, Window(window));
  const bool failed = trap.check() != 0;
  e->kick();
  return mapped && !failed;
}

namespace {
// Numbers of a 32-bit property (CARDINAL or ATOM lists); empty when absent.
std::vector<unsigned long> longsProperty(SelectionEngine* e, Window w, const char* name, Atom type) {
  Display* dpy = displayOf(e);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, Atom(e->atom(name)), 0, 1024, False, type, &actual, &format, &count, &after,
                         &raw) == Success &&
      raw && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(raw);
    out.assign(values, values + count);
  }
  if (raw) XFree(raw);
  return out;
}

// Minimised (said by the window manager) or on a desktop other than the current one.
bool setAside(SelectionEngine* e, Window w) {
  const unsigned long hiddenState = e->atom("_NET_WM_STATE_HIDDEN");
  for (unsigned long state : longsProperty(e, w, "_NET_WM_STATE", XA_ATOM))
    if (state == hiddenState) return true;
  const std::vector<unsigned long> desktop = longsProperty(e, w, "_NET_WM_DESKTOP", XA_CARDINAL);
  const std::vector<unsigned long> current =
      longsProperty(e, Window(e->rootWindow()), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;
  return desktop.size() == 1 && current.size() == 1 && desktop.front() != kAllDesktops &&
         desktop.front() != current.front();
}
}  // namespace

WindowPresence X11WindowSystem::presence(const WindowInfo& seen) {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e || seen.window == 0) return WindowPresence::gone;
  Display* dpy = displayOf(e);
  x11::ErrorTrap trap(dpy);  // a window that is gone answers with errors
  XWindowAttributes attributes{};
  const bool exists = XGetWindowAttributes(dpy, Window(seen.window), &attributes) != 0;
  std::optional<WindowInfo> now;
  bool aside = false;
  if (exists) {
    now = describe(e, Window(seen.window));
    aside = setAside(e, Window(seen.window));
  }
  const bool failed = trap.check() != 0;
  e->kick();
  // Another window under the old id: another client made it, or it names another
  // process or app (a client that took the freed slot gets the same ids again).
  if (!exists || failed || !now || now->window != seen.window || now->client != seen.client ||
      now->pid != seen.pid || now->appID != seen.appID)
    return WindowPresence::gone;
  if (attributes.map_state != IsViewable || aside) return WindowPresence::hidden;
  return WindowPresence::shown;
}

// The active window is watched on a connection of its own: the root's property changes
// would otherwise be read (and dropped) by the selections' event pump.
struct X11WindowSystem::Watch {
  Display* dpy = nullptr;
  Atom activeAtom = 0;
  std::unique_ptr<QSocketNotifier> notifier;
  ActiveWindowObserver changed;

  ~Watch() {
    notifier.reset();
    if (dpy) {
      x11::releaseConnection(dpy);
      XCloseDisplay(dpy);
    }
  }
};

X11WindowSystem::X11WindowSystem() = default;
X11WindowSystem::~X11WindowSystem() = default;

void X11WindowSystem::watchActiveWindow(ActiveWindowObserver changed) {
  if (!changed) {
    watch_.reset();
    return;
  }
  if (watch_) {
    watch_->changed = std::move(changed);
    return;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  x11::adoptConnection(dpy);
  auto w = std::make_unique<Watch>();
  w->dpy = dpy;
  w->activeAtom = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  w->changed = std::move(changed);
  XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
  XFlush(dpy);
  Watch* raw = w.get();
  w->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(dpy), QSocketNotifier::Read);
  QObject::connect(w->notifier.get(), &QSocketNotifier::activated, w->notifier.get(), [this, raw] {
    bool activeChanged = false;
    while (XPending(raw->dpy) > 0) {
      XEvent ev;
      XNextEvent(raw->dpy, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.atom == raw->activeAtom) activeChanged = true;
    }
    // Read once the burst is drained, so the observer sees where it settled.
    if (activeChanged && raw->changed) {
      const ActiveWindowObserver observer = raw->changed;  // it may replace itself
      observer(frontmost());
    }
  });
  watch_ = std::move(w);
}

QRect X11WindowSystem::screenGeometry() const {
  if (QScreen* s = QGuiApplication::primaryScreen()) return s->geometry();
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) return QRect();
  Display* dpy = displayOf(e);
  return QRect(0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)));
}

QRect X11WindowSystem::availableGeometry() const {
  if (QScreen* s = QGuiApplication::primaryScreen()) return s->availableGeometry();
  return screenGeometry();
}

}  // namespace tovrin::platform
