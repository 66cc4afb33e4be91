#pragma once
// Windows through EWMH (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST) on our X connection, with
// the input focus as a fallback when no window manager keeps those.
#include "platform/WindowSystem.h"

namespace tovrin::platform {

class X11WindowSystem final : public WindowSystem {
 public:
  static constexpr std::chrono::milliseconds kFocusPoll{10};

  std::optional<WindowInfo> frontmost() override;
  std::optional<WindowInfo> findApp(const QString& appID) override;
  std::uint64_t clientOf(std::uint64_t window) const override;
  bool activate(std::uint64_t window) override;
  QCoro::Task<bool> waitForFocus(std::uint64_t window, std::chrono::milliseconds limit) override;
  QRect screenGeometry() const override;
  QRect availableGeometry() const override;
};

}  // namespace tovrin::platform
