#pragma once
// The app's life around the coordinator: the install-location check, the choice between
// first-run onboarding and an immediate start, and the answer to a second launch
// (onboarding while it is still needed, else settings).
//
// Launch and reopen ask the onboarding window whether it is needed, which reads the
// Secret Service; both are tasks, never a nested event loop.
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

#include <qcoro/qcorotask.h>

#include "app/AppState.h"

namespace tovrin::shell {

// False for a copy run from a mounted disk image ("/Volumes/…") or a translocated copy
// (".../AppTranslocation/..."). Linux has neither, so real paths always count as installed.
bool isInstalledLocation(const QString& programPath);

class AppShell : public QObject {
  Q_OBJECT
 public:
  // What the shell opens; tests put recorders in.
  struct Hooks {
    QString programPath;  // empty: the running program's
    std::function<QCoro::Task<bool>()> needsOnboarding;
    // True when only the key's read could still call for onboarding; the key is then
    // listened to before that read answers. Unset: never.
    std::function<bool()> doneBarTheKey;
    std::function<void(std::function<void()> onFinish)> showOnboarding;
    std::function<void()> showSettings;
    // The "请先安装 Tovrin" alert; true when the user asked to open the folder.
    std::function<QCoro::Task<bool>()> notInstalledAlert;
    std::function<void(const QUrl&)> openUrl;
    std::function<void()> quit;
  };

  AppShell(app::AppState& state, Hooks hooks, QObject* parent = nullptr);

  // The launch steps; the work runs as a task on the event loop.
  void launch();
  // Another launch of the program asked this one to show itself.
  void reopen();
  // What finishing onboarding starts: bootstrap, then the ready toast.
  void startAfterOnboarding();

  // The real alert: opened and awaited, above every window.
  static QCoro::Task<bool> askToInstall();

 signals:
  // The launch steps are done (bootstrapped, or the onboarding is showing).
  void launched();

 private:
  // Onboarding, with the start once it is finished.
  void showOnboarding();
  QCoro::Task<void> runLaunch();
  QCoro::Task<void> runReopen();

  app::AppState& state_;
  Hooks hooks_;
};

}  // namespace tovrin::shell
