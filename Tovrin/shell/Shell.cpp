#include "shell/Shell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "app/AppLogging.h"
#include "app/AppState.h"
#include "desktop/UiFonts.h"
#include "platform/Clipboard.h"
#include "platform/X11TrayColors.h"
#include "platform/X11TrayPresence.h"
#include "shell/AppShell.h"
#include "shell/ClipboardHandover.h"
#include "shell/DesktopServices.h"
#include "shell/MenuContent.h"
#include "shell/SingleInstance.h"
#include "shell/TrayController.h"
#include "windows/HistoryWindow.h"
#include "windows/OnboardingWindow.h"
#include "windows/SettingsWindow.h"

namespace tovrin::shell {

using app::lcState;

namespace {

// SIGTERM (a logout, `kill`) and SIGINT end the event loop like the menu's quit, so the
// coordinator stops its threads and Qt hands our clipboard to a clipboard manager.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(quitPipe[1], &byte, 1);
}

// Set once the coordinator exists: the orderly way out (the menu's quit, a signal).
std::function<void()> orderlyQuit;

std::unique_ptr<QSocketNotifier> quitOnSignals() {
  if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  auto notifier = std::make_unique<QSocketNotifier>(quitPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
    char byte;
    while (::read(quitPipe[0], &byte, 1) > 0) {
    }
    if (orderlyQuit)
      orderlyQuit();
    else
      QCoreApplication::quit();
  });
  return notifier;
}

}  // namespace

int run(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Tovrin"));
  QApplication::setOrganizationDomain(QStringLiteral("tovrin.com"));
  QApplication::setApplicationName(QStringLiteral("Tovrin"));
  // No main window: closing settings, history or onboarding must not end the app.
  QApplication::setQuitOnLastWindowClosed(false);
  desktop::useSimplifiedChineseFaces();

  // Before the coordinator: building it seeds files, makes folders and opens the history.
  SingleInstance instance;
  switch (instance.start()) {
    case SingleInstance::Role::secondary:
      qCInfo(lcState, "Tovrin 已在运行，已请它显示窗口");
      return 0;
    case SingleInstance::Role::failed:
      qCCritical(lcState, "无法启动：%s", qUtf8Printable(instance.error()));
      return 1;
    case SingleInstance::Role::primary: break;
  }
  const auto quitWatch = quitOnSignals();

  int status = 0;
  {
    app::AppServices services = desktopServices();
    async::Clock& clock = services.clock ? *services.clock : async::Clock::system();
    const std::shared_ptr<platform::Clipboard> clipboard = services.clipboard;
    app::AppState state(std::move(services));

    bool quitting = false;
    orderlyQuit = [clipboard, &quitting] {
      if (quitting) return;
      quitting = true;
      async::launch([clipboard]() -> QCoro::Task<void> {
        // Bounded: a quit must not hang on a clipboard that does not answer.
        try {
          co_await async::withTimeout(handClipboardToQt(*clipboard), std::chrono::seconds(2));
        } catch (const std::exception& e) {
          qCWarning(lcState, "退出前交出剪贴板失败：%s", e.what());
        }
        QCoreApplication::quit();
      });
    };

    MenuContent::Actions actions;
    actions.showHistory = [&state] { windows::HistoryWindowController::shared().show(state); };
    actions.showSettings = [&state] { windows::SettingsWindowController::shared().show(state); };
    actions.showGeneralSettings = [&state] {
      auto& settings = windows::SettingsWindowController::shared();
      settings.show(state);
      if (windows::SettingsView* view = settings.view()) view->setTab(windows::SettingsTab::general);
    };
    actions.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    actions.quit = [] { orderlyQuit(); };
    MenuContent menu(state, actions, clock);
    platform::X11TrayColors trayColours;  // outlives the tray that follows it
    platform::X11TrayPresence trayPresence;
    TrayController tray(state, menu, trayPresence);
    tray.followTrayColours(trayColours);

    AppShell::Hooks hooks;
    hooks.needsOnboarding = [&state] { return windows::OnboardingWindowController::shared().needsOnboarding(state); };
    hooks.doneBarTheKey = [] { return windows::OnboardingWindowController::shared().doneBarTheKey(); };
    hooks.showOnboarding = [&state](std::function<void()> onFinish) {
      windows::OnboardingWindowController::shared().show(state, std::move(onFinish));
    };
    hooks.showSettings = actions.showSettings;
    hooks.notInstalledAlert = [] { return AppShell::askToInstall(); };
    hooks.openUrl = actions.openUrl;
    hooks.quit = actions.quit;
    AppShell shell(state, hooks);
    QObject::connect(&instance, &SingleInstance::messageReceived, &shell, [&](const QByteArray& message) {
      if (message != SingleInstance::kReopen) return;
      tray.reopen();
      shell.reopen();
    });

    QObject::connect(&tray, &TrayController::shown, &tray, [&](bool inTray) {
      const auto ms = static_cast<long long>(sinceStart.elapsed());
      if (inTray)
        qCInfo(lcState, "托盘已显示（启动后 %lld ms）", ms);
      else
        qCInfo(lcState, "菜单小窗口已显示（启动后 %lld ms，没有托盘）", ms);
    });
    tray.show();
    QTimer::singleShot(0, &shell, [&shell] { shell.launch(); });
    status = app.exec();
    orderlyQuit = nullptr;
    qCInfo(lcState, "退出 Tovrin");
    // The windows went at aboutToQuit; the coordinator (and with it the key thread and
    // the recorder) goes here, before the application object.
  }
  return status;
}

}  // namespace tovrin::shell
