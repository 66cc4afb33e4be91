#pragma once
// A top-level window of another X client: a connection of its own that says it belongs to
// another process (or names none), as an app of another program looks to our key
// listener and window checks. It counts the Escapes it receives, and can be closed,
// minimised, or followed by a new client's window under the id it had.
#include <chrono>
#include <cstdint>
#include <memory>

namespace tovrin::test {

class ForeignWindow {
 public:
  // `pid`: what its _NET_WM_PID says (0: it says nothing).
  explicit ForeignWindow(const char* wmClass = "TovrinForeign", long pid = 0);
  ~ForeignWindow();  // closes the connection; the window goes with it
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

  bool ok() const;
  std::uint64_t window() const;
  // Escape presses delivered to the window so far.
  int escapes();
  // Asks the window manager to minimise it (ICCCM iconic state).
  void minimise();
  // Closes the connection now: the window is destroyed and its id freed.
  void close();

  // Closes this window, then makes a window of a new client under the id it had (the
  // server gives a freed client slot, and so the same ids, to the next client). Null when
  // no new client got that id.
  std::unique_ptr<ForeignWindow> closeAndReuseId(const char* wmClass, long pid);

 private:
  struct Impl;
  explicit ForeignWindow(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d;
};

}  // namespace tovrin::test
