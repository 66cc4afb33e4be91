#pragma once
// The tray icon: the mark of the current phase, the menu on either click. Where the
// desktop has no system tray (stock GNOME without an indicator extension, a bare X
// server), the same mark and menu live in a small window instead, so no action is ever
// out of reach; a tray that shows up shortly after launch (an autostarted app can beat
// the panel) takes over from that window.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/AppState.h"
#include "platform/TrayColors.h"

class QLabel;

namespace tovrin::shell {

class MenuContent;

// The window standing in for the tray: the mark, the status line, and the menu behind
// a button.
class FallbackWindow : public QWidget {
  Q_OBJECT
 public:
  explicit FallbackWindow(MenuContent& menu, QWidget* parent = nullptr);
  void setMark(const QIcon& icon);
  void setStatus(const QString& text);

 private:
  QLabel* mark_;
  QLabel* status_;
};

class TrayController : public QObject {
  Q_OBJECT
 public:
  using Availability = std::function<bool()>;
  // How often, and how long after launch, a missing tray is looked for again.
  static constexpr std::chrono::seconds kTrayRecheckEvery{5};
  static constexpr int kTrayRechecks = 6;

  // `available`: whether the desktop has a tray now (tests answer it themselves).
  TrayController(app::AppState& state, MenuContent& menu, Availability available = {}, QObject* parent = nullptr);
  ~TrayController() override;

  // Shows the icon, or the window where there is no tray.
  void show();
  // The user opened the app again: without a tray (also one that has gone since
  // launch), bring the window back.
  void reopen();

  QSystemTrayIcon& icon() { return *tray_; }
  bool usingTray() const { return usingTray_; }
  // The window standing in for the tray; null while the tray serves.
  FallbackWindow* fallbackWindow() const { return fallback_; }
  // The colour of the monochrome phases (recomputed when the desktop's palette or the
  // tray's colours change).
  QColor monochrome() const { return monochrome_; }
  // Draws the mark in the foreground colour the tray tells, while it tells one.
  void followTrayColours(platform::TrayColors& colours);
  // How many times the icon was drawn (a new failure text does not redraw it).
  int iconUpdates() const { return iconUpdates_; }

 signals:
  // The icon or the fallback window is on screen.
  void shown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateIcon(bool force);
  void updateStatus();
  void showFallback();
  // The window, and a look for a tray that may still come for a while.
  void showFallbackAndWatch();
  void recheckTray(int left);
  void updateMonochrome();

  app::AppState& state_;
  MenuContent& menu_;
  Availability available_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QPointer<FallbackWindow> fallback_;
  std::optional<app::Phase> drawn_;  // none until the first drawing
  bool usingTray_ = false;
  QColor monochrome_;
  platform::TrayColors* trayColours_ = nullptr;
  int iconUpdates_ = 0;
};

}  // namespace tovrin::shell
