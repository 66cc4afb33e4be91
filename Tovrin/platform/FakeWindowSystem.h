#pragma once
// In-memory windows: a frontmost window the test sets, and a record of activations.
// Setting `front` directly changes it silently; `makeActive` (and an activation) also
// tells the active-window observer, as the desktop does.
#include <QStringList>

#include <vector>

#include "platform/WindowSystem.h"

namespace tovrin::platform {

class FakeWindowSystem final : public WindowSystem {
 public:
  std::optional<WindowInfo> front;   // what frontmost() answers
  std::vector<WindowInfo> running;   // what findApp() searches (front is searched first)
  std::vector<WindowInfo> hidden;    // existing but not shown (minimised, another desktop)
  bool activationTakesFocus = true;  // activate() makes the window frontmost
  std::vector<std::uint64_t> activations;
  std::vector<std::chrono::milliseconds> focusWaits;
  QStringList* journal = nullptr;
  QRect screen{0, 0, 1280, 800};
  QRect available{0, 0, 1280, 770};

  ActiveWindowObserver observer;

  // The user moves to `window` (none: the desktop).
  void makeActive(std::optional<WindowInfo> window);
  // `window` closes: it is no longer running, nor in front.
  void close(std::uint64_t window);
  // `window` is minimised (or moved to another desktop): it still exists, not shown.
  void hide(std::uint64_t window);

  std::optional<WindowInfo> frontmost() override { return front; }
  std::optional<WindowInfo> findApp(const QString& appID) override;
  std::uint64_t clientOf(std::uint64_t window) const override { return window & ~std::uint64_t(0x1FFFFF); }
  bool activate(std::uint64_t window) override;
  QCoro::Task<bool> waitForFocus(std::uint64_t window, std::chrono::milliseconds limit) override;
  bool isViewable(std::uint64_t window) override;
  WindowPresence presence(const WindowInfo& seen) override;
  void watchActiveWindow(ActiveWindowObserver changed) override { observer = std::move(changed); }
  QRect screenGeometry() const override { return screen; }
  QRect availableGeometry() const override { return available; }
};

}  // namespace tovrin::platform
