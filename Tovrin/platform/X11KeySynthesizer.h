#pragma once
// Key chords through XTest on our X connection.
#include <functional>
#include <memory>

#include "async/Async.h"
#include "platform/KeySynthesizer.h"

namespace tovrin::platform {

class X11KeySynthesizer final : public KeySynthesizer {
 public:
  static constexpr int kKeyGapMs = 10;
  bool canSynthesize() const override;
  X11KeySynthesizer() = default;
  X11KeySynthesizer(const X11KeySynthesizer&) = delete;
  X11KeySynthesizer& operator=(const X11KeySynthesizer&) = delete;
  // A chord still in its pause is released now: its timer may never fire once we quit,
  // and an XTest key stays down until XTest lets it go.
  ~X11KeySynthesizer() override;
  QCoro::Task<bool> post(KeyChord chord) override;

 private:
  struct State {
    async::AsyncMutex turns;  // one chord down at a time
    std::function<void()> releaseDown;  // set while a chord is down
  };
  // Shared with the chords in flight, so one still in its pause when the synthesizer
  // goes finds the lock it holds.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tovrin::platform
