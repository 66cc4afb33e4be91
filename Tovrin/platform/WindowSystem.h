#pragma once
// The desktop's windows as the injector and the coordinator need them: which app is in
// front and when that changes, bringing a window back to the front, and the screen's
// geometry.
//
// An app is identified by the class half (the second string) of its window's
// WM_CLASS, verbatim (e.g. "Mousepad", "Lxterminal", "XTerm").
#include <QRect>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tovrin::platform {

struct WindowInfo {
  std::uint64_t window = 0;  // the top-level client window
  std::uint64_t client = 0;  // the X client that made it (resource-id base)
  QString appID;             // WM_CLASS class
  QString appName;           // a name to show for the app
  std::int64_t pid = 0;      // the process that says it made the window (0: it does not say)
  bool operator==(const WindowInfo&) const = default;
};

// Where a window seen earlier stands now.
enum class WindowPresence {
  shown,   // the same window, mapped on the current desktop
  hidden,  // the same window, but minimised, on another desktop or unmapped
  gone,    // closed, or its id now names another window (the server reuses freed ids)
};

// True for a window of this process (the menu's window, the settings, a question box):
// never the app a text is meant for.
bool isOwnWindow(const WindowInfo& window);

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The window that has the keyboard focus, or none (no display, root focused).
  virtual std::optional<WindowInfo> frontmost() = 0;
  // The first mapped top-level window of `appID`, when one is running.
  virtual std::optional<WindowInfo> findApp(const QString& appID) = 0;
  // The X client that owns `window` (its resource-id base).
  virtual std::uint64_t clientOf(std::uint64_t window) const = 0;

  // Asks for `window` to be raised and focused. False when the request could not be sent.
  virtual bool activate(std::uint64_t window) = 0;
  // Waits until `window` has the focus; false when `limit` passed first.
  virtual QCoro::Task<bool> waitForFocus(std::uint64_t window, std::chrono::milliseconds limit) = 0;
  // True while `window` exists and is mapped.
  virtual bool isViewable(std::uint64_t window) = 0;
  // Where `seen` (as described when it was seen) is now. A window under the same id
  // counts as the same only when the client that made it, the process it names and its
  // class are still those of `seen`.
  virtual WindowPresence presence(const WindowInfo& seen) = 0;

  // From now on calls `changed` on the main thread after every change of the active
  // window, with the window then active (none: nothing or the desktop). A later call
  // replaces the observer; an empty function stops watching.
  using ActiveWindowObserver = std::function<void(const std::optional<WindowInfo>&)>;
  virtual void watchActiveWindow(ActiveWindowObserver changed) = 0;

  // The primary screen's full and available (panels excluded) geometry.
  virtual QRect screenGeometry() const = 0;
  virtual QRect availableGeometry() const = 0;
};

}  // namespace tovrin::platform
