#include "platform/X11KeyEventSource.h"

#include "platform/SyntheticKeyGate.h"
#include "platform/X11KeyNames.h"
#include "platform/X11ErrorTrap.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// X11 headers last: their macros (None, Bool, KeyPress, Status…) clash with Qt.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tovrin::platform {

namespace {

Q_LOGGING_CATEGORY(lcKeys, "com.tovrin.app.hotkey")

// Runs the requests in `fn`, waits for the server to have handled them and returns the
// error code they caused (0 = none).
template <typename Fn>
int checkedRequest(Display* dpy, Fn&& fn) {
  x11::ErrorTrap trap(dpy);
  fn();
  return trap.check();
}

using x11::kNamedKeys;

enum InterruptReason : std::uint32_t { kDeviceChange = 1, kKeymapChange = 2 };

std::string keyNameForError(std::int64_t code) {
  switch (code) {
    case KeyCodes::kFn: return "Fn";
    default: return "keyCode=" + std::to_string(code);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

struct X11KeyEventSource::Impl {
  QString displayName;
  Clock clock;

  Display* dpy = nullptr;
  Window root = 0;
  int xiOpcode = 0;
  int xkbEventBase = -1;
  int wakeFd = -1;

  std::atomic<bool> opened{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> wantEscape{false};
  std::atomic<bool> escapeIsGrabbed{false};
  std::atomic<int> echoRequests{0};

  // The keyboard as last resolved; written by the listening thread (and by open()
  // before it starts), read by any thread under tableMutex.
  mutable std::mutex tableMutex;
  std::array<std::int64_t, 256> codeOf{};    // X keycode → our key code (or kUnknown)
  std::map<std::int64_t, unsigned> keycodeOfCode;  // our key code → first X keycode
  std::bitset<256> modifierKeys;             // in the modifier map or a named modifier
  std::bitset<256> shiftKeys;                // in the Shift row of the modifier map
  std::set<unsigned> escapeKeycodes;
  std::bitset<256> chordKeys;                // the keys our synthetic chords are made of
  unsigned echoKeycode = 0;
  std::set<int> xtestDevices;

  // Listening-thread state.
  std::bitset<256> pressed;
  std::bitset<256> liftedByChord;  // held modifiers our chord let go of, to be pressed again
  std::uint64_t chordsBegun = 0;
  bool liftsOpen = false;          // a chord began and none of its own keys came yet
  std::set<unsigned> grabbedEscapeKeycodes;
  unsigned grabbedEchoKeycode = 0;

  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }

  void wake() const {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Returns whether anything we rely on moved.
  bool resolveKeyboard();
  void findXTestDevices();
  void seedPressed();
  void applyEscapeGrab();
  void applyEchoGrab();
  void postEchoNow();
  bool focusIsOurs();
  bool isEscapeKeycode(unsigned kc) {
    std::lock_guard lk(tableMutex);
    return escapeKeycodes.count(kc) > 0 || grabbedEscapeKeycodes.count(kc) > 0;
  }
  void handleGrabbedEscape(const XKeyEvent& key, const Sink& sink);
  std::uint64_t currentFlags() const;
  bool isOurSyntheticKey(unsigned kc, bool press);
  void handleRaw(const XIRawEvent* re, bool press, const Sink& sink);
};

bool X11KeyEventSource::Impl::resolveKeyboard() {
  std::array<std::int64_t, 256> codes;
  codes.fill(KeyCodes::kUnknown);
  std::map<std::int64_t, unsigned> firstKeycode;
  std::bitset<256> mods, shifts, chord;
  std::set<unsigned> escapes;

  int minKc = 8, maxKc = 255;
  XDisplayKeycodes(dpy, &minKc, &maxKc);

  // By position first: the XKB name of each keycode.
  if (XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
        char name[XkbKeyNameLength + 1] = {};
        std::memcpy(name, xkb->names->keys[kc].name, XkbKeyNameLength);
        for (const auto& k : kNamedKeys) {
          if (std::strcmp(name, k.xkbName) == 0) {
            codes[kc] = k.keyCode;
            firstKeycode.emplace(k.keyCode, static_cast<unsigned>(kc));
          }
        }
      }
      XkbFreeNames(xkb, XkbKeyNamesMask, True);
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  if (XModifierKeymap* mm = XGetModifierMapping(dpy)) {
    for (int row = 0; row < 8; ++row) {
      for (int i = 0; i < mm->max_keypermod; ++i) {
        const KeyCode kc = mm->modifiermap[row * mm->max_keypermod + i];
        if (kc == 0) continue;
        mods.set(kc);
        if (row == ShiftMapIndex) shifts.set(kc);
      }
    }
    XFreeModifiermap(mm);
  }

  // Keysyms: for keys the names did not place, Escape wherever it is, and the self-test
  // keycode (one that produces nothing).
  int perKeycode = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &perKeycode);
  unsigned emptyKeycode = 0;
  if (map) {
    for (int kc = maxKc; kc >= minKc; --kc) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(kc - minKc) * perKeycode;
      bool empty = true;
      for (int i = 0; i < perKeycode; ++i) empty = empty && syms[i] == NoSymbol;
      if (empty && emptyKeycode == 0 && codes[kc] == KeyCodes::kUnknown && !mods.test(static_cast<std::size_t>(kc)))
        emptyKeycode = static_cast<unsigned>(kc);
      if (perKeycode > 0 && syms[0] == XK_Escape) escapes.insert(static_cast<unsigned>(kc));
      for (const auto& k : kNamedKeys) {
        if (perKeycode > 0 && syms[0] == k.keysym && !firstKeycode.count(k.keyCode) &&
            codes[kc] == KeyCodes::kUnknown) {
          codes[kc] = k.keyCode;
        }
      }
    }
    // The keysym fallback may have placed several keycodes; remember the lowest.
    for (int kc = minKc; kc <= maxKc; ++kc)
      if (codes[kc] != KeyCodes::kUnknown) firstKeycode.emplace(codes[kc], static_cast<unsigned>(kc));
    XFree(map);
  }
  for (int kc = 0; kc < 256; ++kc)
    if (codes[kc] == KeyCodes::kEscape) escapes.insert(static_cast<unsigned>(kc));

  for (int kc = 0; kc < 256; ++kc) {
    if (deviceFlagOf(codes[kc]) != 0) mods.set(static_cast<std::size_t>(kc));
    if (codes[kc] == KeyCodes::kShiftLeft || codes[kc] == KeyCodes::kShiftRight) shifts.set(static_cast<std::size_t>(kc));
  }
  // Found as the key synthesizer finds them, so both agree on the keycodes.
  for (KeySym sym : {XK_Control_L, XK_Shift_L, XK_v, XK_c, XK_Insert})
    if (const KeyCode kc = XKeysymToKeycode(dpy, sym)) chord.set(kc);

  // A key that is a modifier and Escape at once would be odd; Escape wins.
  for (unsigned kc : escapes) mods.reset(kc);

  std::lock_guard lk(tableMutex);
  const bool changed = codeOf != codes || keycodeOfCode != firstKeycode || modifierKeys != mods ||
                       shiftKeys != shifts || escapeKeycodes != escapes || echoKeycode != emptyKeycode;
  chordKeys = chord;
  codeOf = codes;
  keycodeOfCode = std::move(firstKeycode);
  modifierKeys = mods;
  shiftKeys = shifts;
  escapeKeycodes = std::move(escapes);
  echoKeycode = emptyKeycode;
  return changed;
}

void X11KeyEventSource::Impl::findXTestDevices() {
  std::set<int> ids;
  int n = 0;
  if (XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n)) {
    for (int i = 0; i < n; ++i) {
      if (info[i].use != XISlaveKeyboard && info[i].use != XIFloatingSlave) continue;
      if (info[i].name && std::strstr(info[i].name, "XTEST")) ids.insert(info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
  }
  std::lock_guard lk(tableMutex);
  xtestDevices = std::move(ids);
}

void X11KeyEventSource::Impl::seedPressed() {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  pressed.reset();
  for (int kc = 0; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8))) pressed.set(static_cast<std::size_t>(kc));
}

// Escape is grabbed with the keyboard frozen at the press: the listener first looks where
// the key was going. An Escape for one of our own windows is replayed to it as if there
// were no grab; any other is kept from the app and cancels. A menu of ours (or of the
// tray host) that holds the keyboard grab gets its Escape without our grab ever
// activating, so nothing of it reaches us but the raw event, which is not acted on.
void X11KeyEventSource::Impl::applyEscapeGrab() {
  const bool want = wantEscape.load();
  std::set<unsigned> targets;
  {
    std::lock_guard lk(tableMutex);
    if (want) targets = escapeKeycodes;
  }
  if (targets == grabbedEscapeKeycodes) {
    escapeIsGrabbed = !grabbedEscapeKeycodes.empty();
    return;
  }
  for (unsigned kc : grabbedEscapeKeycodes) XUngrabKey(dpy, static_cast<int>(kc), AnyModifier, root);
  grabbedEscapeKeycodes.clear();
  for (unsigned kc : targets) {
    const int err = checkedRequest(dpy, [&] {
      XGrabKey(dpy, static_cast<int>(kc), AnyModifier, root, False, GrabModeAsync, GrabModeSync);
    });
    if (err == 0) {
      grabbedEscapeKeycodes.insert(kc);
      continue;
    }
    // Another client holds Escape with some modifiers: take the combinations a user
    // can have while holding the push-to-talk key, one by one, and keep what we got.
    int taken = 0;
    const unsigned locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    const unsigned held[] = {0, ShiftMask, ControlMask, Mod1Mask, Mod4Mask, Mod5Mask};
    for (unsigned l : locks) {
      for (unsigned h : held) {
        const int e = checkedRequest(dpy, [&] {
          XGrabKey(dpy, static_cast<int>(kc), l | h, root, False, GrabModeAsync, GrabModeSync);
        });
        if (e == 0) ++taken;
      }
    }
    if (taken > 0) grabbedEscapeKeycodes.insert(kc);
    // Said once: it is the same at every session start.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      qCWarning(lcKeys).noquote() << QStringLiteral("Esc 键已被其他程序占用（X 错误 %1），只拦截到 %2 种修饰组合")
                                       .arg(err)
                                       .arg(taken);
  }
  XFlush(dpy);
  escapeIsGrabbed = !grabbedEscapeKeycodes.empty();
}

void X11KeyEventSource::Impl::applyEchoGrab() {
  unsigned kc;
  {
    std::lock_guard lk(tableMutex);
    kc = echoKeycode;
  }
  if (kc == grabbedEchoKeycode) return;
  if (grabbedEchoKeycode) XUngrabKey(dpy, static_cast<int>(grabbedEchoKeycode), AnyModifier, root);
  grabbedEchoKeycode = 0;
  if (kc == 0) return;
  // Grabbed so that no app ever sees the self-test key; if another client holds it the
  // echo still works, the key just reaches that client too.
  const int err = checkedRequest(dpy, [&] {
    XGrabKey(dpy, static_cast<int>(kc), AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
  });
  if (err == 0) grabbedEchoKeycode = kc;
}

void X11KeyEventSource::Impl::postEchoNow() {
  unsigned kc;
  {
    std::lock_guard lk(tableMutex);
    kc = echoKeycode;
  }
  if (kc == 0) return;
  XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
  XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
  XFlush(dpy);
}

// Whether the window with the keyboard focus (or the nearest ancestor that names its
// process) belongs to this process. Every top level Qt makes says _NET_WM_PID.
bool X11KeyEventSource::Impl::focusIsOurs() {
  x11::ErrorTrap trap(dpy);  // the focus window may be going away meanwhile
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window w = 0;
  int revert = 0;
  XGetInputFocus(dpy, &w, &revert);
  bool ours = false;
  for (int depth = 0; w != None && w != PointerRoot && w != root && depth < 32; ++depth) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    const bool named = XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                          &after, &raw) == Success &&
                       raw && format == 32 && count == 1;
    const unsigned long pid = named ? *reinterpret_cast<unsigned long*>(raw) : 0;
    if (raw) XFree(raw);
    if (named) {
      ours = pid == static_cast<unsigned long>(::getpid());
      break;
    }
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &rootReturn, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  trap.check();
  return ours;
}

// A press of Escape that our grab caught, with the keyboard frozen until we say.
void X11KeyEventSource::Impl::handleGrabbedEscape(const XKeyEvent& key, const Sink& sink) {
  const bool ours = focusIsOurs();
  XAllowEvents(dpy, ours ? ReplayKeyboard : AsyncKeyboard, key.time);
  XFlush(dpy);
  KeyEvent e;
  e.type = KeyEvent::Type::KeyDown;
  e.keyCode = KeyCodes::kEscape;
  e.down = true;
  e.toOwnWindow = ours;
  e.nativeCode = key.keycode;
  e.at = now();
  {
    std::lock_guard lk(tableMutex);
    e.flags = currentFlags();
  }
  sink(e);
}

std::uint64_t X11KeyEventSource::Impl::currentFlags() const {
  std::uint64_t f = 0;
  bool shift = false;
  for (std::size_t kc = 0; kc < 256; ++kc) {
    if (!pressed.test(kc)) continue;
    f |= deviceFlagOf(codeOf[kc]);
    shift = shift || shiftKeys.test(kc);
  }
  f = withIndependentFlags(f);
  if (shift) f |= KeyFlags::kShift;
  return f;
}

// XTest is shared by every client that types through it, and its raw events do not say
// who sent them. While a chord of ours travels, an XTest event is taken for ours only
// when our chord could have made it: a key a chord is made of, a held modifier let go
// of before the chord's own keys, or that modifier pressed again. Anything else is
// another program typing (a remote desktop, an on-screen keyboard, xdotool) and counts
// like the user: a release of the held key after our chord ends the hold.
bool X11KeyEventSource::Impl::isOurSyntheticKey(unsigned kc, bool press) {
  if (!SyntheticKeyGate::inFlight()) {
    liftedByChord.reset();
    liftsOpen = false;
    return false;
  }
  if (const std::uint64_t begun = SyntheticKeyGate::begun(); begun != chordsBegun) {
    chordsBegun = begun;
    liftsOpen = true;
  }
  if (chordKeys.test(kc)) {
    if (press) liftsOpen = false;  // a held Shift or Control lifted is still a lift
    return true;
  }
  if (!press && liftsOpen && pressed.test(kc) && modifierKeys.test(kc)) {
    liftedByChord.set(kc);
    return true;
  }
  if (press && liftedByChord.test(kc)) {
    liftedByChord.reset(kc);
    return true;
  }
  return false;
}

void X11KeyEventSource::Impl::handleRaw(const XIRawEvent* re, bool press, const Sink& sink) {
  const auto at = now();
  const unsigned kc = static_cast<unsigned>(re->detail);
  if (kc >= 256) return;

  KeyEvent e;
  e.at = at;
  e.nativeCode = kc;
  bool askFocus = false;
  {
    std::lock_guard lk(tableMutex);
    const bool fromXTest = xtestDevices.count(re->sourceid) > 0;
    // The self-test's key is recognised before anything else, or it would count as a
    // key pressed during a hold.
    if (fromXTest && kc == echoKeycode && echoKeycode != 0) {
      if (!press) return;
      e.type = KeyEvent::Type::Echo;
    } else {
      // Our own paste chord (and the modifiers it lifts and re-presses) is not the user.
      if (fromXTest && isOurSyntheticKey(kc, press)) return;
      const bool wasDown = pressed.test(kc);
      if (press && wasDown && modifierKeys.test(kc)) return;  // a repeat changes no flags
      pressed.set(kc, press);
      e.keyCode = codeOf[kc];
      if (modifierKeys.test(kc)) {
        e.type = KeyEvent::Type::FlagsChanged;
        e.down = press;
        e.flags = currentFlags();
      } else {
        const bool escape = escapeKeycodes.count(kc) > 0;
        // Under our grab the press itself tells where it went (handleGrabbedEscape).
        if (escape && grabbedEscapeKeycodes.count(kc)) return;
        e.type = press ? KeyEvent::Type::KeyDown : KeyEvent::Type::KeyUp;
        e.down = press;
        e.keyCode = escape ? KeyCodes::kEscape : KeyCodes::kUnknown;
        e.flags = currentFlags();
        askFocus = escape && press;
      }
    }
  }
  // Not grabbed (no session, or another program holds Escape): it went where the focus is.
  if (askFocus) e.toOwnWindow = focusIsOurs();
  sink(e);
}

// ---------------------------------------------------------------------------

X11KeyEventSource::X11KeyEventSource(QString displayName, Clock clock) : d(std::make_unique<Impl>()) {
  d->displayName = std::move(displayName);
  d->clock = std::move(clock);
  d->codeOf.fill(KeyCodes::kUnknown);
}

X11KeyEventSource::~X11KeyEventSource() {
  if (d->dpy) {
    x11::releaseConnection(d->dpy);
    XCloseDisplay(d->dpy);
  }
  if (d->wakeFd >= 0) ::close(d->wakeFd);
}

bool X11KeyEventSource::open(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (d->dpy) {
      x11::releaseConnection(d->dpy);
      XCloseDisplay(d->dpy);
      d->dpy = nullptr;
    }
    return false;
  };
  if (d->opened) return true;
  const QByteArray name = d->displayName.toLocal8Bit();
  d->dpy = XOpenDisplay(d->displayName.isEmpty() ? nullptr : name.constData());
  if (!d->dpy) return fail("cannot open the X display");
  x11::adoptConnection(d->dpy);
  d->root = DefaultRootWindow(d->dpy);

  int event = 0, err = 0;
  if (!XQueryExtension(d->dpy, "XInputExtension", &d->xiOpcode, &event, &err))
    return fail("the X server has no XInput extension");
  // Announcing 2.2 (at least 2.1) is what makes raw events arrive during grabs.
  int major = 2, minor = 2;
  if (XIQueryVersion(d->dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
    return fail("the X server's XInput is older than 2.1");
  int xtMajor = 0, xtMinor = 0;
  if (!XTestQueryExtension(d->dpy, &event, &err, &xtMajor, &xtMinor))
    return fail("the X server has no XTEST extension");
  int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  if (XkbQueryExtension(d->dpy, &xkbOpcode, &d->xkbEventBase, &xkbError, &xkbMajor, &xkbMinor)) {
    XkbSelectEvents(d->dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  } else {
    d->xkbEventBase = -1;
  }

  d->resolveKeyboard();
  d->findXTestDevices();

  unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(rawBits, XI_RawKeyPress);
  XISetMask(rawBits, XI_RawKeyRelease);
  unsigned char hierarchyBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchyBits, XI_HierarchyChanged);
  XIEventMask masks[2];
  masks[0].deviceid = XIAllMasterDevices;  // XIAllDevices would deliver every key twice
  masks[0].mask_len = sizeof rawBits;
  masks[0].mask = rawBits;
  masks[1].deviceid = XIAllDevices;  // hierarchy events are only sent for this id
  masks[1].mask_len = sizeof hierarchyBits;
  masks[1].mask = hierarchyBits;
  const int selectError = checkedRequest(d->dpy, [&] { XISelectEvents(d->dpy, d->root, masks, 2); });
  if (selectError != 0) return fail("XISelectEvents failed with X error " + std::to_string(selectError));

  d->seedPressed();
  d->applyEchoGrab();

  d->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->wakeFd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  d->opened = true;
  return true;
}

void X11KeyEventSource::run(const Sink& sink) {
  if (!d->opened) return;
  Display* dpy = d->dpy;
  const int xfd = ConnectionNumber(dpy);
  d->applyEscapeGrab();
  while (!d->stopping) {
    bool keymapChanged = false;
    std::uint32_t hierarchyFlags = 0;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == GenericEvent && ev.xcookie.extension == d->xiOpcode) {
        XGenericEventCookie* cookie = &ev.xcookie;
        if (!XGetEventData(dpy, cookie)) continue;
        switch (cookie->evtype) {
          case XI_RawKeyPress:
          case XI_RawKeyRelease:
            d->handleRaw(static_cast<const XIRawEvent*>(cookie->data), cookie->evtype == XI_RawKeyPress, sink);
            break;
          case XI_HierarchyChanged: {
            const auto* he = static_cast<const XIHierarchyEvent*>(cookie->data);
            for (int i = 0; i < he->num_info; ++i) {
              const XIHierarchyInfo& info = he->info[i];
              const bool keyboard = info.use == XIMasterKeyboard || info.use == XISlaveKeyboard ||
                                    info.use == XIFloatingSlave || info.use == 0;
              const int lost = XIMasterRemoved | XISlaveRemoved | XISlaveDetached | XIDeviceDisabled;
              if (keyboard && (info.flags & lost)) hierarchyFlags |= static_cast<std::uint32_t>(info.flags & lost);
            }
            d->findXTestDevices();
            break;
          }
          default: break;
        }
        XFreeEventData(dpy, cookie);
      } else if (ev.type == MappingNotify) {
        if (ev.xmapping.request != MappingPointer) {
          XRefreshKeyboardMapping(&ev.xmapping);
          keymapChanged = true;
        }
      } else if (d->xkbEventBase >= 0 && ev.type == d->xkbEventBase) {
        const auto* xkbEv = reinterpret_cast<const XkbAnyEvent*>(&ev);
        if (xkbEv->xkb_type == XkbNewKeyboardNotify || xkbEv->xkb_type == XkbMapNotify) keymapChanged = true;
      } else if (ev.type == KeyPress && d->isEscapeKeycode(ev.xkey.keycode)) {
        // Also after our grab was just let go: the server froze the keyboard for it.
        d->handleGrabbedEscape(ev.xkey, sink);
      }
      // Other core KeyPress/KeyRelease events (the self-test key, the release of a grabbed
      // Escape): the raw events already told us; these are only consumed.
    }
    // The server also announces a "new keyboard" whenever typing moves between two
    // devices (a real keyboard and XTest); only a real change of our keys interrupts.
    if (keymapChanged && d->resolveKeyboard()) {
      d->seedPressed();
      d->applyEchoGrab();
      KeyEvent e;
      e.type = KeyEvent::Type::Interrupted;
      e.reason = kKeymapChange;
      e.at = d->now();
      sink(e);
    }
    if (hierarchyFlags) {
      d->seedPressed();
      KeyEvent e;
      e.type = KeyEvent::Type::Interrupted;
      e.reason = kDeviceChange;
      e.nativeCode = hierarchyFlags;
      e.at = d->now();
      sink(e);
    }
    d->applyEscapeGrab();
    for (int n = d->echoRequests.exchange(0); n > 0; --n) d->postEchoNow();
    XFlush(dpy);
    if (XPending(dpy) > 0) continue;

    pollfd fds[2] = {{xfd, POLLIN, 0}, {d->wakeFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) {
      d->failed = true;
      qCWarning(lcKeys) << "poll failed:" << std::strerror(errno);
      break;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      d->failed = true;
      qCWarning(lcKeys) << "the X connection of the key listener was closed";
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(d->wakeFd, &count, sizeof count);
    }
  }
  // Leave no grab behind.
  d->wantEscape = false;
  if (!d->failed) {
    d->applyEscapeGrab();
    XSync(dpy, False);
  }
}

void X11KeyEventSource::stop() {
  d->stopping = true;
  d->wake();
}

bool X11KeyEventSource::isListening() const { return d->opened && !d->failed && !d->stopping; }

void X11KeyEventSource::setEscapeSwallowed(bool on) {
  d->wantEscape = on;
  d->wake();
}

bool X11KeyEventSource::supportsKey(std::int64_t keyCode, std::uint64_t, std::string* error) const {
  if (deviceFlagOf(keyCode) == 0 || keyCode == KeyCodes::kCapsLock) {
    if (error) *error = keyNameForError(keyCode) + " is not a modifier key of an X11 keyboard";
    return false;
  }
  if (!d->opened) return true;  // judged again once the keyboard is known
  std::lock_guard lk(d->tableMutex);
  if (d->keycodeOfCode.count(keyCode)) return true;
  if (error) *error = keyNameForError(keyCode) + " is not on this keyboard";
  return false;
}

bool X11KeyEventSource::postEcho() {
  if (!isListening()) return false;
  {
    std::lock_guard lk(d->tableMutex);
    if (d->echoKeycode == 0) return false;
  }
  ++d->echoRequests;
  d->wake();
  return true;
}

unsigned X11KeyEventSource::nativeKeycodeOf(std::int64_t keyCode) const {
  std::lock_guard lk(d->tableMutex);
  auto it = d->keycodeOfCode.find(keyCode);
  return it == d->keycodeOfCode.end() ? 0 : it->second;
}

unsigned X11KeyEventSource::echoKeycode() const {
  std::lock_guard lk(d->tableMutex);
  return d->echoKeycode;
}

bool X11KeyEventSource::escapeGrabbed() const { return d->escapeIsGrabbed; }

}  // namespace tovrin::platform
