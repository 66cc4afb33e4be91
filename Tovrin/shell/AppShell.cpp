#include "shell/AppShell.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <qcoro/qcorosignal.h>

#include "app/AppLogging.h"
#include "async/Async.h"

namespace tovrin::shell {

using app::lcState;

bool isInstalledLocation(const QString& programPath) {
  return !programPath.contains(QLatin1String("/AppTranslocation/")) && !programPath.startsWith(QLatin1String("/Volumes/"));
}

AppShell::AppShell(app::AppState& state, Hooks hooks, QObject* parent)
    : QObject(parent), state_(state), hooks_(std::move(hooks)) {
  if (hooks_.programPath.isEmpty()) hooks_.programPath = QCoreApplication::applicationFilePath();
}

void AppShell::launch() {
  QPointer<AppShell> self(this);
  async::launch(this, [self]() -> QCoro::Task<void> {
    if (self) co_await self->runLaunch();
  });
}

void AppShell::reopen() {
  QPointer<AppShell> self(this);
  async::launch(this, [self]() -> QCoro::Task<void> {
    if (self) co_await self->runReopen();
  });
}

void AppShell::startAfterOnboarding() {
  state_.bootstrap();
  state_.showReadyToast();
}

void AppShell::showOnboarding() {
  QPointer<AppShell> self(this);
  hooks_.showOnboarding([self] {
    if (self) self->startAfterOnboarding();
  });
}

QCoro::Task<void> AppShell::runLaunch() {
  QPointer<AppShell> self(this);
  if (!isInstalledLocation(hooks_.programPath)) {
    qCWarning(lcState, "Tovrin 正从安装镜像运行：%s", qUtf8Printable(hooks_.programPath));
    const bool openFolder = hooks_.notInstalledAlert ? co_await hooks_.notInstalledAlert() : false;
    if (!self) co_return;
    if (openFolder && hooks_.openUrl) hooks_.openUrl(QUrl::fromLocalFile(QStringLiteral("/Applications")));
    if (hooks_.quit) hooks_.quit();
    co_return;
  }
  // A keyring slow to answer at login (its read may take many seconds) must not leave the
  // first presses unheard: when only the key could still call for the guide, the key is
  // listened to at once, and the read decides only whether the guide opens ("no such key").
  const bool listening = hooks_.doneBarTheKey && hooks_.doneBarTheKey();
  if (listening) state_.bootstrap();
  const bool needed = hooks_.needsOnboarding ? co_await hooks_.needsOnboarding() : false;
  if (!self) co_return;
  if (needed) {
    qCInfo(lcState, "首次使用：打开引导窗口");
    showOnboarding();
  } else if (listening) {
    state_.showReadyToast();  // after the read: it tells whether the key store answered
  } else {
    startAfterOnboarding();
  }
  emit launched();
}

QCoro::Task<void> AppShell::runReopen() {
  QPointer<AppShell> self(this);
  const bool needed = hooks_.needsOnboarding ? co_await hooks_.needsOnboarding() : false;
  if (!self) co_return;
  if (needed) {
    showOnboarding();
  } else if (hooks_.showSettings) {
    hooks_.showSettings();
  }
}

QCoro::Task<bool> AppShell::askToInstall() {
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tovrin"), QStringLiteral("请先安装 Tovrin"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setInformativeText(QStringLiteral("Tovrin 正在从安装镜像里直接运行，这样系统权限将无法生效。") +
                          QStringLiteral("\n\n") +
                          QStringLiteral("请把 Tovrin 拖进「应用程序」文件夹，然后从那里打开。"));
  QPushButton* open = box->addButton(QStringLiteral("打开「应用程序」文件夹"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("退出"), QMessageBox::RejectRole);
  box->setDefaultButton(open);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  QPointer<QPushButton> openButton(open);
  QPointer<QMessageBox> guard(box);
  box->open();
  box->raise();
  box->activateWindow();
  co_await qCoro(box, &QMessageBox::finished);
  co_return guard && openButton && guard->clickedButton() == openButton.data();
}

}  // namespace tovrin::shell
