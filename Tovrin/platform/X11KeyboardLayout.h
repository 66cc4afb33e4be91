#pragma once
// The keymap of the X server through XKB, on a connection of its own, opened at the
// first question. Changes are followed from XKB's new-keyboard and map notifications
// (sent by `setxkbmap`, a desktop's layout switcher or a plugged-in keyboard), read on
// the main thread's event loop.
#include "platform/KeyboardLayout.h"

#include <QObject>
#include <QString>

#include <memory>

namespace tovrin::platform {

class X11KeyboardLayout final : public QObject, public KeyboardLayout {
 public:
  explicit X11KeyboardLayout(QString displayName = {}, QObject* parent = nullptr);
  ~X11KeyboardLayout() override;

  std::optional<bool> isAltGr(std::int64_t keyCode) override;
  void watch(Handler onChange) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace tovrin::platform
