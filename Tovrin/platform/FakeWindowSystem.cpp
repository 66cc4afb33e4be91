#include "platform/FakeWindowSystem.h"

namespace tovrin::platform {

std::optional<WindowInfo> FakeWindowSystem::findApp(const QString& appID) {
  if (front && front->appID == appID) return front;
  for (const auto& w : running)
    if (w.appID == appID) return w;
  return std::nullopt;
}

void FakeWindowSystem::makeActive(std::optional<WindowInfo> window) {
  front = std::move(window);
  if (observer) observer(front);
}

void FakeWindowSystem::close(std::uint64_t window) {
  std::erase_if(running, [window](const WindowInfo& w) { return w.window == window; });
  if (front && front->window == window) makeActive(std::nullopt);
}

bool FakeWindowSystem::isViewable(std::uint64_t window) {
  if (front && front->window == window) return true;
  for (const auto& w : running)
    if (w.window == window) return true;
  return false;
}

bool FakeWindowSystem::activate(std::uint64_t window) {
  activations.push_back(window);
  if (journal) journal->append(QStringLiteral("windows.activate"));
  if (!activationTakesFocus) return true;
  if (front && front->window == window) return true;
  for (const auto& w : running)
    if (w.window == window) {
      makeActive(w);
      break;
    }
  return true;
}

QCoro::Task<bool> FakeWindowSystem::waitForFocus(std::uint64_t window, std::chrono::milliseconds limit) {
  focusWaits.push_back(limit);
  co_return front && front->window == window;
}

}  // namespace tovrin::platform
