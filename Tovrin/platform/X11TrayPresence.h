#pragma once
// The tray's presence as the desktop announces it: XFixes reports every change of the
// XEmbed tray selection's owner (a new tray, its window destroyed, its client gone), and
// the session bus reports the StatusNotifier watcher's name coming and going and the
// watcher's hosts registering. Nothing is looked at on a timer. Create it on the main
// thread; without a display or a session bus that kind of tray simply never shows.
#include <QObject>

#include <memory>

#include "platform/TrayPresence.h"

namespace tovrin::platform {

class X11TrayPresence final : public QObject, public TrayPresence {
  Q_OBJECT
 public:
  static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";

  explicit X11TrayPresence(QObject* parent = nullptr);
  ~X11TrayPresence() override;

  State current() const override { return state_; }
  void setHandler(Handler handler) override { handler_ = std::move(handler); }

 private slots:
  // The watcher said a host came or went: ask it again.
  void askWatcher();

 private:
  void readSelectionEvents();
  void watchStatusNotifier();
  void update(State next);

  struct Selection;
  std::unique_ptr<Selection> selection_;
  State state_;
  Handler handler_;
  quint64 askedWatcher_ = 0;  // answers to an older question are dropped
};

}  // namespace tovrin::platform
