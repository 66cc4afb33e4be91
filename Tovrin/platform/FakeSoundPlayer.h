#pragma once
#include <vector>

#include "platform/SoundPlayer.h"

namespace tovrin::platform {

class FakeSoundPlayer final : public SoundPlayer {
 public:
  std::vector<SoundCue> played;
  void play(SoundCue cue) override { played.push_back(cue); }
};

}  // namespace tovrin::platform
