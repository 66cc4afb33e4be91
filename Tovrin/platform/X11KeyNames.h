#pragma once
// The physical keys our key codes name, by XKB key name (their position on the
// keyboard, whatever the layout makes of them) and, for a server without key names, by
// the keysym a US layout gives them.
#include <array>
#include <cstdint>

#include <X11/keysym.h>

#include "platform/KeyEventSource.h"

namespace tovrin::platform::x11 {

struct NamedKey {
  const char* xkbName;
  unsigned long keysym;
  std::int64_t keyCode;
};

inline constexpr std::array<NamedKey, 10> kNamedKeys{{
    {"RALT", XK_Alt_R, KeyCodes::kOptionRight},
    {"LALT", XK_Alt_L, KeyCodes::kOptionLeft},
    {"RWIN", XK_Super_R, KeyCodes::kCommandRight},
    {"LWIN", XK_Super_L, KeyCodes::kCommandLeft},
    {"RCTL", XK_Control_R, KeyCodes::kControlRight},
    {"LCTL", XK_Control_L, KeyCodes::kControlLeft},
    {"RTSH", XK_Shift_R, KeyCodes::kShiftRight},
    {"LFSH", XK_Shift_L, KeyCodes::kShiftLeft},
    {"CAPS", XK_Caps_Lock, KeyCodes::kCapsLock},
    {"ESC", XK_Escape, KeyCodes::kEscape},
}};

}  // namespace tovrin::platform::x11
