#pragma once
// X errors reach the program through ONE process-wide Xlib handler, so every part of
// the program that talks to X through Xlib shares it here instead of installing its own
// (a second handler that does not pass errors on would swallow the errors another part
// is waiting to check, such as a grab refused with BadAccess).
//
// Connections of ours are adopted: their errors never end the process, and an
// `ErrorTrap` tells whether the requests made while it was set failed. Errors on other
// connections go on to the handler that was installed before ours.
//
// No X11 header is included here: Xlib's macros clash with Qt's names.

struct _XDisplay;  // Xlib's Display

namespace tovrin::platform::x11 {

// Thread-safe. Adopting twice needs releasing twice; release before XCloseDisplay.
void adoptConnection(_XDisplay* dpy);
void releaseConnection(_XDisplay* dpy);

// Records the errors that the requests made on `dpy` while it is alive cause. Use it on
// the thread that owns the connection:
//   x11::ErrorTrap trap(dpy);  XGrabKey(…);  if (trap.check() != 0) …
class ErrorTrap {
 public:
  // Adopts the connection for the trap's life and waits for the requests already sent
  // to be handled, so their errors are not counted.
  explicit ErrorTrap(_XDisplay* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to handle the requests made so far; the X error code of the
  // first of them that failed since the trap was set (0 = none).
  int check();

 private:
  _XDisplay* dpy_;
};

}  // namespace tovrin::platform::x11
