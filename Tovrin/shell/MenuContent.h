#pragma once
// The tray menu: what the coordinator is doing, the last outcome, what needs the user
// (a missing permission, a failure, paused cleanup, a hot word to learn) and the actions
// outside the dictation (paste again, history, settings, retry, restore the clipboard,
// quit). It keeps no state: the whole menu is rebuilt from the coordinator when it is
// about to show and whenever an observed field changes (StatusNotifier hosts apply a
// change made while showing one opening late, so the change signals keep them right).
//
// Only plain actions: text lines are disabled actions, because a menu exported over
// DBusMenu carries text, enabled state, shortcut hints and separators and nothing else.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "app/AppState.h"
#include "async/Async.h"

class QMenu;

namespace tovrin::shell {

class MenuContent : public QObject {
  Q_OBJECT
 public:
  // What the menu opens outside the coordinator; tests record them.
  struct Actions {
    std::function<void()> showHistory;
    std::function<void()> showSettings;
    std::function<void(const QUrl&)> openUrl;
    std::function<void()> quit;
  };

  static constexpr std::chrono::seconds kRestoreWindow{60};

  // `clock` is the coordinator's: the restore item's 60 s are measured on it.
  MenuContent(app::AppState& state, Actions actions, async::Clock& clock, QObject* parent = nullptr);
  ~MenuContent() override;

  // The menu, parentless (a tray icon is no widget) and owned here.
  QMenu* menu() const { return menu_.get(); }
  // Builds the items afresh from the coordinator: now, or once the event loop turns.
  void rebuild();
  void scheduleRebuild();

  static QString statusLine(const app::Phase& phase, qint64 hotkeyKeyCode);
  static QString usageLine(const UsageTally& usage);
  static QString learnLine(const LearnCandidate& candidate);
  static const QUrl& consoleUrl();

  // The menu's own action (the rest are the coordinator's).
  void openConsole();

 signals:
  void rebuilt();

 private:
  void armRestoreExpiry();

  app::AppState& state_;
  Actions actions_;
  async::Clock& clock_;
  std::unique_ptr<QMenu> menu_;
  std::optional<async::Clock::TimerId> restoreExpiry_;
  bool rebuildPending_ = false;
};

}  // namespace tovrin::shell
