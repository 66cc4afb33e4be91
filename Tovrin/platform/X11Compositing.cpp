#include "platform/Compositing.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

// X11 headers last.
#include <X11/Xlib.h>

namespace tovrin::platform {

bool compositingManagerRunning() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* dpy = x11 ? x11->display() : nullptr;
  if (!dpy) return false;
  // A compositing manager owns the selection _NET_WM_CM_S<screen>.
  const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(dpy));
  const Atom selection = XInternAtom(dpy, name.constData(), False);
  return XGetSelectionOwner(dpy, selection) != 0;
}

}  // namespace tovrin::platform
