#include "platform/X11TrayColors.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "platform/X11ErrorTrap.h"

// X11 headers last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tovrin::platform {

X11TrayColors::X11TrayColors() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  dpy_ = x11 ? x11->display() : nullptr;
  if (!dpy_) return;
  const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(dpy_));
  selection_ = XInternAtom(dpy_, name.constData(), False);
  colorsAtom_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_COLORS", False);
  managerAtom_ = XInternAtom(dpy_, "MANAGER", False);
  // A tray's MANAGER message goes to the root window with StructureNotify; ask for it
  // without dropping what Qt already asked for there.
  XWindowAttributes root{};
  const Window rootWindow = DefaultRootWindow(dpy_);
  if (XGetWindowAttributes(dpy_, rootWindow, &root))
    XSelectInput(dpy_, rootWindow, root.your_event_mask | StructureNotifyMask);
  QCoreApplication::instance()->installNativeEventFilter(this);
  follow();
}

X11TrayColors::~X11TrayColors() {
  if (dpy_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<TrayPalette> X11TrayColors::decode(const unsigned long* values, unsigned long count) {
  if (!values || count < 12) return std::nullopt;
  auto colour = [&](int i) {
    QColor c;
    c.setRgba64(QRgba64::fromRgba64(quint16(values[i] & 0xFFFF), quint16(values[i + 1] & 0xFFFF),
                                    quint16(values[i + 2] & 0xFFFF), 0xFFFF));
    return c.toRgb();
  };
  return TrayPalette{colour(0), colour(3), colour(6), colour(9)};
}

void X11TrayColors::follow() {
  const std::optional<TrayPalette> before = palette_;
  palette_.reset();
  {
    // The owner may go between any two of these requests.
    x11::ErrorTrap trap(dpy_);
    owner_ = XGetSelectionOwner(dpy_, selection_);
    if (owner_) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(dpy_, owner_, &attributes))
        XSelectInput(dpy_, owner_, attributes.your_event_mask | PropertyChangeMask | StructureNotifyMask);
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, owner_, colorsAtom_, 0, 12, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success &&
          type == XA_CARDINAL && format == 32) {
        palette_ = decode(reinterpret_cast<const unsigned long*>(data), count);
      }
      if (data) XFree(data);
    }
    if (trap.check() != 0) palette_.reset();
  }
  if (palette_ != before && handler_) handler_();
}

bool X11TrayColors::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  switch (event->response_type & ~0x80) {
    case XCB_PROPERTY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (owner_ && e->window == owner_ && e->atom == colorsAtom_) follow();
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      if (owner_ && e->window == owner_) follow();
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto* e = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (e->type == managerAtom_ && e->format == 32 && e->data.data32[1] == selection_) follow();
      break;
    }
    default: break;
  }
  return false;  // Qt's own tray tracking needs these too
}

}  // namespace tovrin::platform
