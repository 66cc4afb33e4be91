#pragma once
// Records every chord it is asked to post; can be told to fail, and to keep each chord
// down for a while (on a clock of the test's choosing) like the real one.
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

#include "async/Async.h"
#include "platform/KeySynthesizer.h"

namespace tovrin::platform {

class FakeKeySynthesizer final : public KeySynthesizer {
 public:
  bool available = true;  // canSynthesize(); when false, post() fails
  std::vector<KeyChord> posted;  // chords actually posted (pressed)
  int attempts = 0;
  int released = 0;  // chords up again
  std::function<void(KeyChord)> onPost;  // the "target app" reacting to a posted chord
  QStringList* journal = nullptr;
  // The pause between press and release; none: the chord is up before post() returns.
  std::chrono::milliseconds gap{0};
  async::Clock* clock = &async::Clock::system();

  bool canSynthesize() const override { return available; }
  QCoro::Task<bool> post(KeyChord chord) override;
};

}  // namespace tovrin::platform
