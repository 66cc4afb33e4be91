#pragma once
// The tray menu: what the coordinator is doing, the last outcome, what needs the user
// (a missing permission, a failure, paused cleanup, a hot word to learn) and the actions
// outside the dictation (paste again, history, settings, retry, restore the clipboard,
// quit). It keeps no state of its own: every row shows a part of the coordinator.
//
// The rows are made once and brought up to date in place whenever what they show
// changes: a row's text changes, a row whose condition does not hold is hidden. Opening
// the menu changes nothing. A StatusNotifier host reads the menu over DBusMenu when it
// opens it; a layout that changes under it then (a menu rebuilt on opening) makes some
// hosts (LXQt's, Plasma's) close the menu before it is shown.
//
// Dividers are hidden where a hidden group leaves two together, or one at either end:
// Qt's DBusMenu export sends every separator the menu holds, so it must not hold a
// visible one that the menu widget would have collapsed.
//
// Only plain actions: text lines are disabled actions, because a menu exported over
// DBusMenu carries text, enabled state, icons, shortcut hints and separators and nothing
// else (no fonts, no colours). A line that asks the user to act is an enabled row
// instead, which opens where to act.
//
// Screen readers keep what they read of a menu and update it from the accessibility
// events the app sends; a menu changed in place sends none by itself, so each row that
// changes is announced here (its name, with the new text, its enabled state, shown or
// hidden), whether the menu is open or closed.
#include <QAccessible>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/AppState.h"
#include "async/Async.h"

class QAction;
class QMenu;

namespace tovrin::shell {

class MenuContent : public QObject {
  Q_OBJECT
 public:
  // What the menu opens outside the coordinator; tests record them.
  struct Actions {
    std::function<void()> showHistory;
    std::function<void()> showSettings;
    std::function<void()> showGeneralSettings;  // settings on the tab that holds the hotkey
    std::function<void(const QUrl&)> openUrl;
    std::function<void()> quit;
  };

  static constexpr std::chrono::seconds kRestoreWindow{60};

  // `clock` is the coordinator's: the restore item's 60 s are measured on it.
  MenuContent(app::AppState& state, Actions actions, async::Clock& clock, QObject* parent = nullptr);
  ~MenuContent() override;

  // The menu, parentless (a tray icon is no widget) and owned here.
  QMenu* menu() const { return menu_.get(); }
  // Brings every row up to date with the coordinator; a row that shows the same as
  // before is not touched.
  void refresh();

  static QString statusLine(const app::Phase& phase, qint64 hotkeyKeyCode);
  static QString usageLine(const UsageTally& usage);
  static QString learnLine(const LearnCandidate& candidate);
  static const QUrl& consoleUrl();

  // The menu's own action (the rest are the coordinator's).
  void openConsole();

 signals:
  // The rows were brought up to date (something they show may have changed).
  void refreshed();

 private:
  // One row: its action, when it shows (always when empty), and its text when that
  // follows the coordinator (fixed when empty). A divider's condition says whether its
  // group asks for it; it still shows only between two shown rows.
  struct Row {
    QAction* action = nullptr;
    std::function<bool()> shown;
    std::function<QString()> text;
    std::function<bool()> enabled;  // buttons that may be greyed out
  };
  QAction* addText(std::function<bool()> shown, std::function<QString()> text);
  template <typename Slot>
  QAction* addButton(const QString& label, std::function<bool()> shown, Slot&& slot);
  void addDivider(std::function<bool()> shown = {});
  // Tells assistive technologies that the row at `index` changed.
  void announce(int index, QAccessible::Event what);
  // Tells assistive technologies the row's new name, carried in the event; false when
  // there is no accessibility bus to tell it on.
  bool announceName(int index);
  void armRestoreExpiry();

  app::AppState& state_;
  Actions actions_;
  async::Clock& clock_;
  std::unique_ptr<QMenu> menu_;
  std::vector<Row> rows_;
  std::optional<async::Clock::TimerId> restoreExpiry_;
  std::optional<async::Clock::TimePoint> expiryArmedFor_;
};

}  // namespace tovrin::shell
