#pragma once
// Windows through EWMH (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST) on our X connection, with
// the input focus as a fallback when no window manager keeps those.
#include <memory>

#include "async/Async.h"

#include "platform/WindowSystem.h"

namespace tovrin::platform {

class X11WindowSystem final : public WindowSystem {
 public:
  static constexpr std::chrono::milliseconds kFocusPoll{10};

  X11WindowSystem();
  ~X11WindowSystem() override;

  std::optional<WindowInfo> frontmost() override;
  std::optional<WindowInfo> findApp(const QString& appID) override;
  std::uint64_t clientOf(std::uint64_t window) const override;
  bool activate(std::uint64_t window) override;
  QCoro::Task<bool> waitForFocus(std::uint64_t window, std::chrono::milliseconds limit) override;
  bool isViewable(std::uint64_t window) override;
  WindowPresence presence(const WindowInfo& seen) override;
  void watchActiveWindow(ActiveWindowObserver changed) override;
  QRect screenGeometry() const override;
  QRect availableGeometry() const override;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
  // Checked after every wait: the window system may be gone by then.
  async::Lifetime lifetime_;
};

}  // namespace tovrin::platform
