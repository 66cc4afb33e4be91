#pragma once
// Key chords through XTest on our X connection.
#include <memory>

#include "async/Async.h"
#include "platform/KeySynthesizer.h"

namespace tovrin::platform {

class X11KeySynthesizer final : public KeySynthesizer {
 public:
  static constexpr int kKeyGapMs = 10;
  bool canSynthesize() const override;
  QCoro::Task<bool> post(KeyChord chord) override;

 private:
  // One chord down at a time. Shared with the chords in flight, so one still in its
  // pause when the synthesizer goes releases a lock that still exists.
  std::shared_ptr<async::AsyncMutex> turns_ = std::make_shared<async::AsyncMutex>();
};

}  // namespace tovrin::platform
