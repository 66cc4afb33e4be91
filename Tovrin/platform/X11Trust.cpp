#include "platform/Trust.h"

#include <QByteArray>
#include <QtGlobal>

#include "platform/X11ErrorTrap.h"

// X11 headers last: their macros clash with Qt.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace tovrin::platform {

bool TrustProbe::trusted() const {
  const bool xiOk = xiMajor > 2 || (xiMajor == 2 && xiMinor >= 1);
  return !wayland && displayOpens && hasXTest && xiOk;
}

QString TrustProbe::missingReason() const {
  if (trusted()) return {};
  if (wayland)
    return QStringLiteral("当前是 Wayland 会话：全局按键监听和模拟粘贴只对 X11 程序有效。"
                          "请在登录界面选择 X11（Xorg）会话后再使用 Tovrin。");
  if (!displayOpens)
    return QStringLiteral("无法连接 X 显示服务器（DISPLAY=%1）。Tovrin 需要在 X11 图形会话中运行。")
        .arg(displayName.isEmpty() ? QStringLiteral("未设置") : displayName);
  if (!hasXTest) return QStringLiteral("X 服务器缺少 XTEST 扩展，无法模拟粘贴按键。");
  if (xiMajor == 0)
    return QStringLiteral("X 服务器缺少 XInput 扩展，无法监听全局按键。");
  return QStringLiteral("X 服务器的 XInput 版本过低（需要 2.1 或更高，当前 %1.%2），无法监听全局按键。")
      .arg(xiMajor)
      .arg(xiMinor);
}

TrustProbe X11Trust::probe() {
  TrustProbe p;
  p.wayland = qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
  p.displayName = displayName_.isEmpty() ? qEnvironmentVariable("DISPLAY") : displayName_;
  const QByteArray name = displayName_.toLocal8Bit();
  Display* dpy = XOpenDisplay(displayName_.isEmpty() ? nullptr : name.constData());
  if (!dpy) return p;
  x11::adoptConnection(dpy);  // a refused query must not end the process
  p.displayOpens = true;
  int event = 0, error = 0, major = 0, minor = 0;
  p.hasXTest = XTestQueryExtension(dpy, &event, &error, &major, &minor);
  int opcode = 0;
  if (XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) {
    // The server answers with the highest version both sides speak.
    int xiMajor = 2, xiMinor = 2;
    // On BadRequest the numbers are the server's lower version.
    XIQueryVersion(dpy, &xiMajor, &xiMinor);
    p.xiMajor = xiMajor;
    p.xiMinor = xiMinor;
  }
  x11::releaseConnection(dpy);
  XCloseDisplay(dpy);
  return p;
}

}  // namespace tovrin::platform
