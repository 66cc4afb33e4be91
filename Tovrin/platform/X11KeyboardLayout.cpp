#include "platform/X11KeyboardLayout.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cstring>

#include "platform/X11ErrorTrap.h"
#include "platform/X11KeyNames.h"

// X11 headers last: their macros clash with Qt.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace tovrin::platform {

namespace {

Q_LOGGING_CATEGORY(lcKeymap, "com.tovrin.app.hotkey")

// The keycode of the physical key `keyCode` names in `xkb` (with its names loaded), by
// XKB name and, failing that, by its US keysym at the first level; 0 when there is none.
unsigned keycodeOf(Display* dpy, XkbDescPtr xkb, std::int64_t keyCode) {
  const x11::NamedKey* key = nullptr;
  for (const auto& k : x11::kNamedKeys)
    if (k.keyCode == keyCode) key = &k;
  if (!key) return 0;
  if (xkb->names && xkb->names->keys) {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      char name[XkbKeyNameLength + 1] = {};
      std::memcpy(name, xkb->names->keys[kc].name, XkbKeyNameLength);
      if (std::strcmp(name, key->xkbName) == 0) return static_cast<unsigned>(kc);
    }
  }
  const KeyCode byKeysym = XKeysymToKeycode(dpy, key->keysym);
  return byKeysym;
}

bool typesThirdLevel(XkbDescPtr xkb, unsigned kc) {
  const int groups = XkbKeyNumGroups(xkb, kc);
  for (int group = 0; group < groups; ++group) {
    const int levels = XkbKeyGroupWidth(xkb, kc, group);
    for (int level = 0; level < levels; ++level) {
      const KeySym sym = XkbKeySymEntry(xkb, kc, level, group);
      if (sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch) return true;
    }
  }
  return false;
}

}  // namespace

struct X11KeyboardLayout::Impl {
  X11KeyboardLayout* owner = nullptr;
  QString displayName;
  Display* dpy = nullptr;
  int xkbEventBase = -1;
  Handler onChange;
  QSocketNotifier* notifier = nullptr;

  bool open() {
    if (dpy) return true;
    const QByteArray name = displayName.toLocal8Bit();
    int error = 0, reason = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    dpy = XkbOpenDisplay(displayName.isEmpty() ? nullptr : name.constData(), &xkbEventBase, &error, &major, &minor,
                         &reason);
    if (!dpy) {
      qCWarning(lcKeymap, "无法读取键盘布局（XKB 连接失败，原因 %d）", reason);
      return false;
    }
    x11::adoptConnection(dpy);  // a refused request must not end the process
    return true;
  }

  // Takes every event that has arrived; tells the handler once when the keymap moved.
  void drain() {
    bool moved = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == xkbEventBase) moved = true;
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        moved = true;
      }
    }
    if (moved && onChange) onChange();
  }

  // Events a round trip of ours has read into Xlib's queue never wake the notifier.
  void drainLater() {
    if (!notifier || XEventsQueued(dpy, QueuedAlready) == 0) return;
    QMetaObject::invokeMethod(owner, [this] { drain(); }, Qt::QueuedConnection);
  }
};

X11KeyboardLayout::X11KeyboardLayout(QString displayName, QObject* parent) : QObject(parent), d(new Impl) {
  d->owner = this;
  d->displayName = std::move(displayName);
}

X11KeyboardLayout::~X11KeyboardLayout() {
  delete d->notifier;
  if (d->dpy) {
    x11::releaseConnection(d->dpy);
    XCloseDisplay(d->dpy);
  }
}

std::optional<bool> X11KeyboardLayout::isAltGr(std::int64_t keyCode) {
  if (!d->open()) return std::nullopt;
  // Asked afresh each time: the answer is needed rarely, and a cached map would lag a change.
  XkbDescPtr xkb = XkbGetMap(d->dpy, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
  if (!xkb) return std::nullopt;
  std::optional<bool> answer;
  XkbGetNames(d->dpy, XkbKeyNamesMask, xkb);
  if (const unsigned kc = keycodeOf(d->dpy, xkb, keyCode)) answer = typesThirdLevel(xkb, kc);
  XkbFreeKeyboard(xkb, 0, True);
  d->drainLater();
  return answer;
}

void X11KeyboardLayout::watch(Handler onChange) {
  d->onChange = std::move(onChange);
  if (d->notifier || !d->open()) return;
  const unsigned long which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(d->dpy, XkbUseCoreKbd, which, which);
  XFlush(d->dpy);
  d->notifier = new QSocketNotifier(ConnectionNumber(d->dpy), QSocketNotifier::Read, this);
  connect(d->notifier, &QSocketNotifier::activated, this, [this] { d->drain(); });
  d->drainLater();
}

}  // namespace tovrin::platform
