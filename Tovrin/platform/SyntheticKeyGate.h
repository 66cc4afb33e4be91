#pragma once
// A process-wide count of synthetic key chords this program is posting right now.
//
// The key synthesizer brackets each chord (and the modifiers it releases and re-presses
// around it) with begin()/end(), or a Scope. While inFlight() holds, the key event source
// drops the events of the XTEST device that a chord could have made (its keys, and the
// held modifiers it lifts first and presses again last), so our own paste chord never
// reads as the user touching the keyboard (it would make a hold "dirty" or look like a
// second key). Other programs typing through XTest meanwhile still count.
//
// The raw events of a chord reach the listener's connection a little after the chord
// was posted, so inFlight() stays true for a short grace period after the last end().
// Call end() only after the chord has reached the server (XSync on the posting
// connection), so the grace period covers only the hop to the listener.
#include <atomic>
#include <cstdint>
#include <chrono>

namespace tovrin::platform {

class SyntheticKeyGate {
 public:
  static constexpr std::chrono::milliseconds kGrace{150};

  static void begin() noexcept;
  static void end() noexcept;
  // Thread-safe: a chord is open, or the last one ended less than kGrace ago.
  static bool inFlight() noexcept;
  // How many chords have begun so far; a change tells the listener a new one is coming.
  static std::uint64_t begun() noexcept;

  // RAII bracket: { SyntheticKeyGate::Scope scope; … post the chord, XSync … }
  class Scope {
   public:
    Scope() noexcept { begin(); }
    ~Scope() { end(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  static std::atomic<int> count_;
  static std::atomic<std::uint64_t> begun_;
  static std::atomic<std::int64_t> lastEndNs_;
};

}  // namespace tovrin::platform
