#pragma once
// The raw keyboard of the whole desktop, as seen by the push-to-talk key watcher.
//
// Keys are named by the key codes and modifier flag bits that the settings store (the
// Mac's virtual key codes and device-dependent flag bits, kept so settings move between
// machines unchanged). A source translates the physical keys of its keyboard into these:
// the modifier keys (left and right Shift, Control, Alt/Option and Super/Command, and
// Caps Lock) become `FlagsChanged` events carrying the flags after the change; Escape
// is key code 53; every other key is a `KeyDown`/`KeyUp` with key code -1.
//
// Events are delivered on the source's own thread (the one that calls `run`), one at a
// time, in order; the sink must return quickly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tovrin::platform {

namespace KeyCodes {
inline constexpr std::int64_t kUnknown = -1;
inline constexpr std::int64_t kEscape = 53;
inline constexpr std::int64_t kCommandRight = 54;
inline constexpr std::int64_t kCommandLeft = 55;
inline constexpr std::int64_t kShiftLeft = 56;
inline constexpr std::int64_t kCapsLock = 57;
inline constexpr std::int64_t kOptionLeft = 58;
inline constexpr std::int64_t kControlLeft = 59;
inline constexpr std::int64_t kShiftRight = 60;
inline constexpr std::int64_t kOptionRight = 61;
inline constexpr std::int64_t kControlRight = 62;
inline constexpr std::int64_t kFn = 63;
}  // namespace KeyCodes

// Modifier flag bits: one device-dependent bit per physical key, and the
// device-independent bit that is set while either key of a pair is down.
namespace KeyFlags {
inline constexpr std::uint64_t kControlLeft = 0x01;
inline constexpr std::uint64_t kShiftLeft = 0x02;
inline constexpr std::uint64_t kShiftRight = 0x04;
inline constexpr std::uint64_t kCommandLeft = 0x08;
inline constexpr std::uint64_t kCommandRight = 0x10;
inline constexpr std::uint64_t kOptionLeft = 0x20;
inline constexpr std::uint64_t kOptionRight = 0x40;
inline constexpr std::uint64_t kControlRight = 0x2000;
inline constexpr std::uint64_t kCapsLock = 0x10000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
}  // namespace KeyFlags

// The device-dependent flag bit of a modifier key code (0 for other codes).
constexpr std::uint64_t deviceFlagOf(std::int64_t keyCode) {
  switch (keyCode) {
    case KeyCodes::kControlLeft: return KeyFlags::kControlLeft;
    case KeyCodes::kControlRight: return KeyFlags::kControlRight;
    case KeyCodes::kShiftLeft: return KeyFlags::kShiftLeft;
    case KeyCodes::kShiftRight: return KeyFlags::kShiftRight;
    case KeyCodes::kCommandLeft: return KeyFlags::kCommandLeft;
    case KeyCodes::kCommandRight: return KeyFlags::kCommandRight;
    case KeyCodes::kOptionLeft: return KeyFlags::kOptionLeft;
    case KeyCodes::kOptionRight: return KeyFlags::kOptionRight;
    case KeyCodes::kCapsLock: return KeyFlags::kCapsLock;
    default: return 0;
  }
}

// The device-independent bits implied by a set of device-dependent ones.
constexpr std::uint64_t withIndependentFlags(std::uint64_t deviceFlags) {
  std::uint64_t f = deviceFlags;
  if (f & (KeyFlags::kShiftLeft | KeyFlags::kShiftRight)) f |= KeyFlags::kShift;
  if (f & (KeyFlags::kControlLeft | KeyFlags::kControlRight)) f |= KeyFlags::kControl;
  if (f & (KeyFlags::kOptionLeft | KeyFlags::kOptionRight)) f |= KeyFlags::kOption;
  if (f & (KeyFlags::kCommandLeft | KeyFlags::kCommandRight)) f |= KeyFlags::kCommand;
  return f;
}

struct KeyEvent {
  enum class Type {
    KeyDown,       // a key that is not a modifier went down
    KeyUp,         // … went up
    FlagsChanged,  // a modifier key went down or up; `flags` is the state after it
    Echo,          // the self-test's own event came back
    Interrupted,   // the source lost track of the keyboard (device gone, keymap changed)
  };
  Type type = Type::KeyDown;
  std::int64_t keyCode = KeyCodes::kUnknown;
  std::uint64_t flags = 0;
  bool down = false;           // FlagsChanged: the key went down (else up)
  // KeyDown of Escape: it went to this process's own menu or window (a menu of ours held
  // the keyboard, or our window had the focus), so it is that window's Escape, not the
  // user's word to the key watcher.
  bool toOwnWindow = false;
  std::uint32_t nativeCode = 0;  // the source's own key number, for logs
  std::uint32_t reason = 0;      // Interrupted: a number for the log
  std::chrono::steady_clock::time_point at;  // when the event was received
};

class KeyEventSource {
 public:
  using Sink = std::function<void(const KeyEvent&)>;
  virtual ~KeyEventSource() = default;

  // Connects and starts listening; on failure returns false and says why. Once.
  virtual bool open(std::string* error) = 0;
  // Delivers events to `sink` on the calling thread until `stop()`. After `open`.
  virtual void run(const Sink& sink) = 0;
  // Thread-safe; makes `run` return soon.
  virtual void stop() = 0;
  // Thread-safe: open, running and not in error.
  virtual bool isListening() const = 0;

  // Thread-safe. While on, Escape reaches no other app; applied by the listening thread.
  // An Escape meant for a menu or window of this process still reaches it (and is
  // reported with `toOwnWindow`).
  virtual void setEscapeSwallowed(bool on) = 0;
  // Thread-safe. Whether `keyCode` (with its flag bit) names a key this keyboard has;
  // when not, `error` says why (Fn exists only in keyboard firmware on a PC).
  virtual bool supportsKey(std::int64_t keyCode, std::uint64_t deviceMask, std::string* error) const = 0;
  // Thread-safe. Posts the self-test event; it comes back as an `Echo`. False when it
  // could not be posted.
  virtual bool postEcho() = 0;
};

}  // namespace tovrin::platform
