#pragma once
// The XEmbed tray's colours: the property _NET_SYSTEM_TRAY_COLORS on the window that owns
// the selection _NET_SYSTEM_TRAY_S<screen> (twelve CARDINALs: red, green and blue of the
// foreground, error, warning and success colours, 0-65535 each). Followed without polling:
// a tray that starts announces itself with a MANAGER message to the root window, and the
// owner window's property and destruction events arrive on Qt's own X connection.
#include <QAbstractNativeEventFilter>

#include <cstdint>

#include "platform/TrayColors.h"

struct _XDisplay;

namespace tovrin::platform {

class X11TrayColors final : public TrayColors, public QAbstractNativeEventFilter {
 public:
  // Main thread, on Qt's X11 connection; without X11 it never has colours.
  X11TrayColors();
  ~X11TrayColors() override;

  std::optional<TrayPalette> current() const override { return palette_; }
  void setHandler(Handler handler) override { handler_ = std::move(handler); }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  // The colours an owner window's property value gives (twelve 16-bit channels).
  static std::optional<TrayPalette> decode(const unsigned long* values, unsigned long count);

 private:
  // Finds the selection's owner, asks for its property and destruction events and reads
  // its colours; reports a change.
  void follow();

  _XDisplay* dpy_ = nullptr;
  unsigned long selection_ = 0;
  unsigned long colorsAtom_ = 0;
  unsigned long managerAtom_ = 0;
  unsigned long owner_ = 0;
  std::optional<TrayPalette> palette_;
  Handler handler_;
};

}  // namespace tovrin::platform
