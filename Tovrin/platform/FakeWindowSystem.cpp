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

void FakeWindowSystem::hide(std::uint64_t window) {
  std::optional<WindowInfo> found;
  if (front && front->window == window) found = front;
  for (const auto& w : running)
    if (!found && w.window == window) found = w;
  if (!found) return;
  std::erase_if(running, [window](const WindowInfo& w) { return w.window == window; });
  hidden.push_back(*found);
  if (front && front->window == window) makeActive(std::nullopt);
}

WindowPresence FakeWindowSystem::presence(const WindowInfo& seen) {
  auto same = [&](const WindowInfo& w) {
    return w.client == seen.client && w.pid == seen.pid && w.appID == seen.appID;
  };
  std::vector<WindowInfo> shown = running;
  if (front) shown.push_back(*front);
  for (const auto& w : shown)
    if (w.window == seen.window) return same(w) ? WindowPresence::shown : WindowPresence::gone;
  for (const auto& w : hidden)
    if (w.window == seen.window) return same(w) ? WindowPresence::hidden : WindowPresence::gone;
  return WindowPresence::gone;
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
