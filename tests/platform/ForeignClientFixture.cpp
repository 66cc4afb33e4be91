#include "ForeignClientFixture.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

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

struct EagerClipboardFetcher::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, utf8 = 0, property = 0;
  int fixesEventBase = 0;
  std::chrono::milliseconds keepFetchingFor{0};
  std::chrono::steady_clock::time_point ownerChangedAt;
  std::optional<std::chrono::steady_clock::time_point> nextFetch;
  bool waiting = false;  // a conversion is under way
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex m;
  int fetches = 0;
  QByteArray lastText;

  void fetch() {
    XConvertSelection(dpy, clipboard, utf8, property, win, CurrentTime);
    waiting = true;
    nextFetch.reset();
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    const int fd = ConnectionNumber(dpy);
    while (!stop) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == fixesEventBase + XFixesSelectionNotify) {
          const auto& n = *reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
          if (n.owner != None && n.owner != win) {
            ownerChangedAt = Clock::now();
            fetch();
          }
        } else if (ev.type == SelectionNotify) {
          waiting = false;
          if (Clock::now() < ownerChangedAt + keepFetchingFor) nextFetch = Clock::now() + std::chrono::milliseconds(1);
          if (ev.xselection.property != property) continue;
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* raw = nullptr;
          if (XGetWindowProperty(dpy, win, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                 &after, &raw) == Success &&
              raw && format == 8) {
            std::lock_guard lk(m);
            ++fetches;
            lastText = QByteArray(reinterpret_cast<const char*>(raw), int(count));
          }
          if (raw) XFree(raw);
        }
      }
      if (!waiting && nextFetch && Clock::now() >= *nextFetch) fetch();
      XFlush(dpy);
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, nextFetch ? 1 : 20);
    }
  }
};

EagerClipboardFetcher::EagerClipboardFetcher(std::chrono::milliseconds keepFetchingFor)
    : d(std::make_unique<Impl>()) {
  d->keepFetchingFor = keepFetchingFor;
  d->dpy = XOpenDisplay(nullptr);
  if (!d->dpy) return;
  int fixesError = 0;
  if (!XFixesQueryExtension(d->dpy, &d->fixesEventBase, &fixesError)) {
    XCloseDisplay(d->dpy);
    d->dpy = nullptr;
    return;
  }
  d->win = XCreateSimpleWindow(d->dpy, DefaultRootWindow(d->dpy), 0, 0, 1, 1, 0, 0, 0);
  d->clipboard = XInternAtom(d->dpy, "CLIPBOARD", False);
  d->utf8 = XInternAtom(d->dpy, "UTF8_STRING", False);
  d->property = XInternAtom(d->dpy, "EAGER_FETCH", False);
  XFixesSelectSelectionInput(d->dpy, d->win, d->clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(d->dpy, False);
  d->thread = std::thread([impl = d.get()] { impl->run(); });
}

EagerClipboardFetcher::~EagerClipboardFetcher() {
  if (!d->dpy) return;
  d->stop = true;
  d->thread.join();
  XCloseDisplay(d->dpy);
}

bool EagerClipboardFetcher::ok() const { return d->dpy != nullptr; }
std::uint64_t EagerClipboardFetcher::window() const { return d->win; }
int EagerClipboardFetcher::fetches() const {
  std::lock_guard lk(d->m);
  return d->fetches;
}
QByteArray EagerClipboardFetcher::lastText() const {
  std::lock_guard lk(d->m);
  return d->lastText;
}

}  // namespace tovrin::test
