#pragma once
// Key chords through XTest on our X connection.
#include "platform/KeySynthesizer.h"

namespace tovrin::platform {

class X11KeySynthesizer final : public KeySynthesizer {
 public:
  static constexpr int kKeyGapMs = 10;
  bool canSynthesize() const override;
  bool post(KeyChord chord) override;
};

}  // namespace tovrin::platform
