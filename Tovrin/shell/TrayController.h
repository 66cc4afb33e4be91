#pragma once
// The tray icon: the mark of the current phase, the menu on either click. Where the
// desktop has no system tray (stock GNOME without an indicator extension, a bare X
// server), the same mark and menu live in a small window instead, so no action is ever
// out of reach. The tray is followed as the desktop announces it: when it goes (a
// crashed or removed panel) the window shows at once; when one comes, at any time (an
// autostarted app can beat the panel by far), the icon goes into it and the window hides.
//
// Qt picks the icon's kind (StatusNotifierItem or XEmbed) once per process, when the
// first icon is made, from whether a StatusNotifier host is registered then; it docks
// the icon again by itself when a tray of that kind returns. So the icon is made only
// once a tray is there, and only a tray of its kind can take it over from the window.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/AppState.h"
#include "platform/TrayColors.h"
#include "platform/TrayPresence.h"

class QLabel;

namespace tovrin::windows {
class Notice;
}

namespace tovrin::shell {

class MenuContent;

// The window standing in for the tray: the mark, the status line (with the hotkey's
// warning under it while there is one), and the menu behind a button.
class FallbackWindow : public QWidget {
  Q_OBJECT
 public:
  explicit FallbackWindow(MenuContent& menu, QWidget* parent = nullptr);
  void setMark(const QIcon& icon);
  void setStatus(const QString& text);
  // Empty: no warning.
  void setWarning(const QString& text);

 private:
  QLabel* mark_;
  QLabel* status_;
  windows::Notice* warning_;
};

class TrayController : public QObject {
  Q_OBJECT
 public:
  // The kind of tray the icon can go into (fixed when the icon is made).
  enum class IconKind { statusNotifier, xembed };

  TrayController(app::AppState& state, MenuContent& menu, platform::TrayPresence& presence,
                 QObject* parent = nullptr);
  ~TrayController() override;

  // Shows the icon, or the window where there is no tray; from now on follows the tray.
  void show();
  // The user opened the app again: without a tray, bring the window back (under the
  // window that the reopen opens next).
  void reopen();

  // The icon; null until a tray was there to take it.
  QSystemTrayIcon* icon() const { return tray_.get(); }
  std::optional<IconKind> iconKind() const { return kind_; }
  bool usingTray() const { return usingTray_; }
  // The window standing in for the tray; null until it was first needed, hidden while a
  // tray holds the icon.
  FallbackWindow* fallbackWindow() const { return fallback_; }
  // The colour of the monochrome phases (recomputed when the desktop's palette or the
  // tray's colours change).
  QColor monochrome() const { return monochrome_; }
  // Draws the mark in the foreground colour the tray tells, while it tells one.
  void followTrayColours(platform::TrayColors& colours);
  // How many times the icon was drawn (a new failure text does not redraw it).
  int iconUpdates() const { return iconUpdates_; }

 signals:
  // show() put the icon in a tray (`inTray`) or the fallback window on screen.
  void shown(bool inTray);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateIcon(bool force);
  void updateStatus();
  // Whether the icon has a tray to go into in `state`.
  bool trayServes(platform::TrayPresence::State state) const;
  void follow(platform::TrayPresence::State state);
  void useTray();
  // `activate`: take the focus too (at launch; not when a tray goes away under the
  // user's work, nor on a reopen, whose own window takes it).
  void showFallback(bool activate);
  void makeIcon(IconKind kind);
  void updateMonochrome();

  app::AppState& state_;
  MenuContent& menu_;
  platform::TrayPresence& presence_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::optional<IconKind> kind_;
  QIcon mark_;       // the current look, for the icon and the window
  QString toolTip_;
  QPointer<FallbackWindow> fallback_;
  std::optional<app::Phase> drawn_;  // none until the first drawing
  bool usingTray_ = false;
  QColor monochrome_;
  platform::TrayColors* trayColours_ = nullptr;
  int iconUpdates_ = 0;
};

}  // namespace tovrin::shell
