#pragma once
// Window helpers of the desktop session tests: a target app is usable only once it is
// mapped and really holds the focus (the window manager may refuse a first activation).
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/WindowSystem.h"
#include "support/TestSupport.h"

namespace tovrin::test {

// Brings `window` to the front and waits until it really has the focus.
inline bool focusWindow(platform::WindowSystem& windows, std::uint64_t window) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    windows.activate(window);
    if (runTask(windows.waitForFocus(window, std::chrono::milliseconds(2000)))) return true;
  }
  return false;
}

// The first window of `appID` once it is mapped (up to 15 s).
inline std::optional<platform::WindowInfo> waitForApp(platform::WindowSystem& windows, const QString& appID) {
  std::optional<platform::WindowInfo> w;
  waitUntil([&] { return (w = windows.findApp(appID)).has_value(); }, std::chrono::seconds(15));
  return w;
}

}  // namespace tovrin::test
