#include "desktop/PermissionHelpers.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QWidget>

namespace tovrin::desktop {

namespace {
Q_LOGGING_CATEGORY(lcDoctor, "com.tovrin.app.doctor")
}

QString Permissions::accessibilityHelpTitle(const platform::TrustProbe& probe) {
  return probe.trusted() ? QStringLiteral("无需额外授权") : QStringLiteral("Tovrin 还不能监听按键");
}

QString Permissions::accessibilityHelpText(const platform::TrustProbe& probe) {
  const QString noPane =
      QStringLiteral("Linux（X11）没有「辅助功能」授权，也没有对应的系统设置面板：任何 X11 程序都可以监听全局按键、"
                     "模拟粘贴，不需要在系统设置里添加 Tovrin。");
  if (probe.trusted()) return QStringLiteral("Tovrin 已经可以监听按住说话键并模拟粘贴。\n\n") + noPane;
  return probe.missingReason() + QStringLiteral("\n\n") + noPane +
         QStringLiteral("解决上面的问题后，Tovrin 会自动继续。");
}

QMessageBox* Permissions::openAccessibilityPane(platform::Trust& trust, QWidget* ourWindow) {
  const platform::TrustProbe probe = trust.probe();
  if (ourWindow) {
    // The window manager may refuse to hand us the focus; that is harmless.
    ourWindow->show();
    ourWindow->raise();
    ourWindow->activateWindow();
  }
  auto* box = new QMessageBox(probe.trusted() ? QMessageBox::Information : QMessageBox::Warning,
                              accessibilityHelpTitle(probe), accessibilityHelpText(probe), QMessageBox::Ok, ourWindow);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Modeless: nothing waits on it and the rest of the app stays usable.
  box->setModal(false);
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

QCoro::Task<bool> Permissions::waitForAccessibilityTrust(std::chrono::milliseconds timeout, platform::Trust& trust,
                                                         async::Clock& clock) {
  const auto deadline = clock.now() + timeout;
  while (clock.now() < deadline) {
    if (trust.isTrusted()) co_return true;
    co_await async::sleepFor(kPoll, clock);
  }
  co_return trust.isTrusted();
}

QMessageBox* Permissions::openAccessibilityPane(QWidget* ourWindow) {
  platform::X11Trust trust;
  return openAccessibilityPane(trust, ourWindow);
}

QCoro::Task<bool> Permissions::waitForAccessibilityTrust(std::chrono::milliseconds timeout) {
  platform::X11Trust trust;  // lives in this coroutine's frame for the whole wait
  co_return co_await waitForAccessibilityTrust(timeout, trust);
}

bool Permissions::resetAccessibilityRecord(platform::Trust& trust) {
  const platform::TrustProbe probe = trust.probe();
  if (!probe.trusted()) qCInfo(lcDoctor).noquote() << probe.missingReason();
  return probe.trusted();
}

}  // namespace tovrin::desktop
