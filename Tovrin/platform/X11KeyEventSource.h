#pragma once
// The desktop's keyboard through XInput 2 raw key events, on a connection of its own.
//
// Raw events arrive even while another client grabs the keyboard, and nothing can be
// filtered through them; the one key we must hide from other apps (Escape while a
// dictation runs) is taken with a passive grab on the root window instead. Keys are
// identified by their physical position (XKB key names: RALT is right Alt/Option
// whatever the layout calls it), falling back to keysyms on a server without names.
#include "platform/KeyEventSource.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace tovrin::platform {

class X11KeyEventSource final : public KeyEventSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit X11KeyEventSource(QString displayName = {}, Clock clock = {});
  ~X11KeyEventSource() override;

  bool open(std::string* error) override;
  void run(const Sink& sink) override;
  void stop() override;
  bool isListening() const override;
  void setEscapeSwallowed(bool on) override;
  bool supportsKey(std::int64_t keyCode, std::uint64_t deviceMask, std::string* error) const override;
  bool postEcho() override;

  // For diagnostics and tests: the X keycode of a key code (0 when the keyboard has
  // none) and the keycode the self-test posts.
  unsigned nativeKeycodeOf(std::int64_t keyCode) const;
  unsigned echoKeycode() const;
  // Whether Escape is grabbed right now (after the listening thread applied a change).
  bool escapeGrabbed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace tovrin::platform
