#pragma once
// A quick self-check of what global push-to-talk depends on: the desktop lets us watch
// keys and post them (trust), the key listener runs, and a synthetic key actually
// travels through it. Main thread.
#include "desktop/HotkeyManager.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace tovrin::desktop {

class TextInjector;

class Doctor {
 public:
  struct Report {
    bool axTrusted = false;
    bool tapEnabled = false;
    bool echoPassed = false;
    std::optional<bool> escVisible;           // no check fills it
    std::optional<bool> pasteLoopbackPassed;  // no check fills it
    friend bool operator==(const Report&, const Report&) = default;
  };

  static constexpr std::chrono::milliseconds kEchoTimeout{1000};

  // `injector` is held for checks to come; the quick check does not use it.
  Doctor(HotkeyManager& hotkeys, TextInjector* injector) : hotkeys(hotkeys), injector(injector) {}

  // Never fails; waits up to a second for the echo without blocking the event loop.
  QCoro::Task<Report> quickCheck();

  HotkeyManager& hotkeys;
  TextInjector* const injector;
};

}  // namespace tovrin::desktop
