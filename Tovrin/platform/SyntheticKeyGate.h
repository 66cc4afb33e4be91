#pragma once
// A process-wide count of synthetic key chords this program is posting right now.
// The key synthesizer brackets each chord (and the modifiers it re-presses) with
// begin()/end(); the key event source ignores XTEST-device events while it is non-zero,
// so our own paste chord never reads as the user touching the keyboard.
#include <atomic>

namespace tovrin {

class SyntheticKeyGate {
 public:
  static void begin() noexcept;
  static void end() noexcept;
  static bool inFlight() noexcept;

  // RAII bracket: SyntheticKeyGate::Scope scope; … post the chord …
  class Scope {
   public:
    Scope() noexcept { begin(); }
    ~Scope() { end(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  static std::atomic<int> count_;
};

}  // namespace tovrin
