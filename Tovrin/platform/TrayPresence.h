#pragma once
// Whether the desktop has a system tray, as the desktop itself announces it: a tray
// comes and goes with its panel (started late by an autostart, restarted, crashed), and
// the app follows without looking again on a timer.
//
// Two kinds of tray: the XEmbed one (a client owns the `_NET_SYSTEM_TRAY_S<screen>`
// selection) and the StatusNotifier one (`org.kde.StatusNotifierWatcher` on the session
// bus with a host registered; an item registered without a host is shown nowhere).
#include <functional>

namespace tovrin::platform {

class TrayPresence {
 public:
  struct State {
    bool xembed = false;
    bool statusNotifier = false;
    bool any() const { return xembed || statusNotifier; }
    bool operator==(const State&) const = default;
  };
  using Handler = std::function<void(State)>;

  virtual ~TrayPresence() = default;

  virtual State current() const = 0;
  // `handler` is called on the main thread with each new state. One handler at a time;
  // an empty one removes it.
  virtual void setHandler(Handler handler) = 0;
};

}  // namespace tovrin::platform
