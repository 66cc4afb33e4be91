// The cues as the sound server hears them: every cue is heard, the first of a player too,
// and how long after `play` each reaches the default sink, measured on that sink's monitor
// (the session's microphone).
#include <gtest/gtest.h>

#include <QtEndian>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/PulseAudioInput.h"
#include "platform/QtSoundPlayer.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::platform::QtSoundPlayer;
using tovrin::platform::SoundCue;
using tovrin::test::spin;
using tovrin::test::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// The moment a buffer louder than silence first arrived since `reset`.
class Onset {
 public:
  void reset() { heardAt_.store(kNone); }
  void hear(const tovrin::platform::AudioBuffer& buffer) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < buffer.bytes; i += 2)
      peak = std::max(peak, std::abs(int(qFromLittleEndian<qint16>(buffer.data + i))));
    Clock::rep none = kNone;
    if (peak > 1000) heardAt_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  }
  std::optional<Clock::time_point> heardAt() const {
    const Clock::rep at = heardAt_.load();
    if (at == kNone) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  static constexpr Clock::rep kNone = 0;
  std::atomic<Clock::rep> heardAt_{kNone};
};

}  // namespace

TEST(SoundCueSession, MeasuresPlayToHeard) {
  tovrin::platform::PulseAudioInput monitor;
  ASSERT_NO_THROW(monitor.prepare(tovrin::platform::kSpeechFormat));
  Onset onset;
  monitor.start(160, [&](const tovrin::platform::AudioBuffer& b) { onset.hear(b); });
  spin(300ms);  // whatever played before has died away
  onset.reset();

  QtSoundPlayer player;
  spin(1s);  // made at launch, as the app makes it, a moment before the first key press
  // Per cue: play to heard in ms, or -1: not heard within the limit.
  auto timeCue = [&](SoundCue cue) {
    const Clock::time_point pressed = Clock::now();
    player.play(cue);
    waitUntil([&] { return onset.heardAt().has_value(); }, 3s);
    const std::optional<Clock::time_point> heard = onset.heardAt();
    spin(600ms);  // the cue ends
    onset.reset();
    return heard ? std::chrono::duration<double, std::milli>(*heard - pressed).count() : -1.0;
  };
  const double first = timeCue(SoundCue::Tink);
  const double second = timeCue(SoundCue::Tink);
  const double other = timeCue(SoundCue::Basso);
  monitor.stop();
  std::printf("sound cue, play to heard on the sink's monitor (-1: not heard within 3 s; each includes the "
              "monitor's own capture latency): first Tink of a fresh player %.0f ms, second Tink %.0f ms, "
              "first Basso %.0f ms\n",
              first, second, other);
  std::fflush(stdout);
  // A short cue is heard the first time too (its stream was opened muted once it loaded).
  EXPECT_GE(first, 0) << "the first Tink was not heard";
  EXPECT_GE(second, 0);
  EXPECT_GE(other, 0);
}
