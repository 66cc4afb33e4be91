#pragma once
// The active keymap, as far as the push-to-talk key is concerned: whether a modifier key
// is the layout's AltGr. On German, French and most other European keymaps the right
// Alt key is the third-level shift that types @ € [ ] { } \; a push-to-talk key there
// would start a dictation with every such character.
#include <cstdint>
#include <functional>
#include <optional>

namespace tovrin::platform {

class KeyboardLayout {
 public:
  using Handler = std::function<void()>;
  virtual ~KeyboardLayout() = default;

  // Whether the key of `keyCode` (KeyCodes: a modifier key) is the AltGr of the active
  // keymap: in one of its groups the key gives the level-3 shift (ISO_Level3_Shift) or
  // Mode_switch. Nothing when the keymap cannot be read or has no such key.
  virtual std::optional<bool> isAltGr(std::int64_t keyCode) = 0;

  // Calls `onChange` on the main thread after each change of the keymap (another layout
  // chosen, keys remapped); replaces an earlier handler. Starts watching on the first call.
  virtual void watch(Handler onChange) = 0;
};

}  // namespace tovrin::platform
