#pragma once
// Presses physical keys of the test display through XTest, on a connection of its own.
// Keys are named by XKB position ("RALT", "LALT", "ESC", "AB04") so that right Alt is
// pressed alone (xdotool's "keydown Alt_R" also presses Alt_L on some keymaps).
#include <chrono>
#include <memory>

namespace tovrin::test {

class XTestKeys {
 public:
  XTestKeys();
  ~XTestKeys();
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;

  bool ok() const;
  // The keycode at an XKB key position, 0 when the keymap has none.
  unsigned keycodeAt(const char* xkbName) const;
  // The first keycode whose first keysym is `keysymName` ("Escape", "v"), 0 when none.
  unsigned keycodeFor(const char* keysymName) const;

  // Each call reaches the server before it returns (XSync).
  void press(unsigned keycode);
  void release(unsigned keycode);
  void tap(unsigned keycode);
  // Adds a master device pair and removes it again (a keyboard coming and going).
  bool addAndRemoveMasterKeyboard();
  // Sends a press without waiting; returns the steady time just before sending.
  std::chrono::steady_clock::time_point pressAndStamp(unsigned keycode);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace tovrin::test
