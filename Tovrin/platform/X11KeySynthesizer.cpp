#include "platform/X11KeySynthesizer.h"

#include <QCoreApplication>
#include <QTimer>

#include <bitset>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SyntheticKeyGate.h"
#include "platform/X11Selections.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

namespace tovrin::platform {

namespace {
using x11::SelectionEngine;

// Our XTest events reach the key watcher's own connection a little after the server
// has processed them; the gate stays up that much longer.
constexpr int kGateTrailMs = 150;

bool hasXTest(Display* dpy) {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &ev, &err, &major, &minor);
}

bool isLockKey(Display* dpy, KeyCode code) {
  const KeySym sym = XkbKeycodeToKeysym(dpy, code, 0, 0);
  return sym == XK_Caps_Lock || sym == XK_Num_Lock || sym == XK_Shift_Lock || sym == XK_Scroll_Lock;
}

// Modifier keys that are down now, lock keys excepted (pressing one again would toggle it).
std::vector<KeyCode> heldModifiers(Display* dpy) {
  std::vector<KeyCode> held;
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return held;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const KeyCode code = map->modifiermap[i];
    if (code == 0 || !(keys[code / 8] & (1 << (code % 8))) || isLockKey(dpy, code)) continue;
    if (std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
  }
  XFreeModifiermap(map);
  return held;
}
// Keys down on the keyboards a person types on (every slave keyboard but XTest's). Our
// XTest releases do not change these, so they tell which keys the user still holds.
std::bitset<256> downOnRealKeyboards(Display* dpy) {
  std::bitset<256> down;
  int n = 0;
  XDeviceInfo* devices = XListInputDevices(dpy, &n);
  if (!devices) return down;
  for (int i = 0; i < n; ++i) {
    if (devices[i].use != IsXExtensionKeyboard) continue;
    if (devices[i].name && std::strstr(devices[i].name, "XTEST")) continue;
    XDevice* dev = XOpenDevice(dpy, devices[i].id);
    if (!dev) continue;  // gone meanwhile
    if (XDeviceState* state = XQueryDeviceState(dpy, dev)) {
      auto* cls = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (cls->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<const XKeyState*>(cls);
          for (int kc = 0; kc < 256 && kc < keys->num_keys; ++kc)
            if (keys->keys[kc / 8] & (1 << (kc % 8))) down.set(std::size_t(kc));
        }
        cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(dpy, dev);
  }
  XFreeDeviceList(devices);
  return down;
}
}  // namespace

bool X11KeySynthesizer::canSynthesize() const {
  SelectionEngine* e = SelectionEngine::instance();
  return e && hasXTest(static_cast<Display*>(e->display()));
}

namespace {
// A chord that is down: what its release has to lift and put back.
struct DownChord {
  std::vector<KeyCode> modCodes;
  KeyCode keyCode = 0;
  std::vector<KeyCode> held;
  std::bitset<256> heldOnKeyboards;
};

std::optional<DownChord> press(Display* dpy, KeyChord chord) {
  std::vector<KeySym> modifiers;
  KeySym key = 0;
  switch (chord) {
    case KeyChord::CtrlV: modifiers = {XK_Control_L}; key = XK_v; break;
    case KeyChord::CtrlC: modifiers = {XK_Control_L}; key = XK_c; break;
    case KeyChord::CtrlShiftV: modifiers = {XK_Control_L, XK_Shift_L}; key = XK_v; break;
    case KeyChord::CtrlShiftC: modifiers = {XK_Control_L, XK_Shift_L}; key = XK_c; break;
    case KeyChord::ShiftInsert: modifiers = {XK_Shift_L}; key = XK_Insert; break;
  }
  DownChord down;
  for (KeySym sym : modifiers) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code == 0) return std::nullopt;
    down.modCodes.push_back(code);
  }
  down.keyCode = XKeysymToKeycode(dpy, key);
  if (down.keyCode == 0) return std::nullopt;

  SyntheticKeyGate::begin();
  // The target must see exactly the chord, not the chord plus whatever the user still holds.
  down.held = heldModifiers(dpy);
  down.heldOnKeyboards = downOnRealKeyboards(dpy);
  for (KeyCode code : down.held) XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  for (KeyCode code : down.modCodes) XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, down.keyCode, True, CurrentTime);
  XFlush(dpy);
  return down;
}

void release(Display* dpy, const DownChord& down) {
  XTestFakeKeyEvent(dpy, down.keyCode, False, CurrentTime);
  for (auto it = down.modCodes.rbegin(); it != down.modCodes.rend(); ++it)
    XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  // Held modifiers go down again, except those the user let go of meanwhile: an XTest
  // press lasts until XTest releases it, so that key would stay down (a stuck Shift).
  // Keys held through XTest by another client cannot be told apart; they go down again.
  const std::bitset<256> stillOnKeyboards =
      down.heldOnKeyboards.any() ? downOnRealKeyboards(dpy) : down.heldOnKeyboards;
  for (KeyCode code : down.held) {
    if (down.heldOnKeyboards.test(code) && !stillOnKeyboards.test(code)) continue;
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  }
  XSync(dpy, False);
  if (QCoreApplication::instance()) {
    QTimer::singleShot(kGateTrailMs, QCoreApplication::instance(), [] { SyntheticKeyGate::end(); });
  } else {
    SyntheticKeyGate::end();
  }
}
}  // namespace

X11KeySynthesizer::~X11KeySynthesizer() {
  if (auto releaseDown = std::exchange(state_->releaseDown, nullptr)) releaseDown();
}

QCoro::Task<bool> X11KeySynthesizer::post(KeyChord chord) {
  // Nothing of `this` after the first wait: the synthesizer may be gone by then.
  const std::shared_ptr<State> state = state_;
  // Free (the usual case): taken without a wait, so the press below goes out before
  // post() first returns.
  async::AsyncMutex::Lock turn = co_await state->turns.lock();
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) co_return false;
  Display* dpy = static_cast<Display*>(e->display());
  if (!hasXTest(dpy)) co_return false;
  const std::optional<DownChord> pressed = press(dpy, chord);
  if (!pressed) co_return false;
  state->releaseDown = [dpy, down = *pressed] { release(dpy, down); };
  // The pause between press and release is spent in the event loop: the main thread
  // keeps serving the HUD, the clipboard reads and the target's request meanwhile.
  if (QCoreApplication::instance()) {
    co_await async::sleepFor(std::chrono::milliseconds(kKeyGapMs));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(kKeyGapMs));
  }
  // Already released when the synthesizer went meanwhile.
  if (auto releaseDown = std::exchange(state->releaseDown, nullptr)) {
    releaseDown();
    e->kick();
  }
  co_return true;
}

}  // namespace tovrin::platform
