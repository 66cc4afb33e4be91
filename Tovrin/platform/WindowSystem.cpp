#include "platform/WindowSystem.h"

#include <QCoreApplication>

#include <unistd.h>

namespace tovrin::platform {

bool isOwnWindow(const WindowInfo& window) {
  if (window.pid != 0) return window.pid == static_cast<std::int64_t>(::getpid());
  // A window that does not name its process: ours when it carries our class.
  const QString name = QCoreApplication::applicationName();
  return !name.isEmpty() && window.appID.compare(name, Qt::CaseInsensitive) == 0;
}

}  // namespace tovrin::platform
