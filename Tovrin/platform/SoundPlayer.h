#pragma once
// The short cue sounds of a dictation (start, stop, done, failure).
#include <QString>

namespace tovrin::platform {

enum class SoundCue { Tink, Pop, Bottle, Basso };

QString soundCueName(SoundCue cue);  // "Tink", "Pop", "Bottle", "Basso"

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Starts the cue and returns at once; a cue still playing is cut short.
  virtual void play(SoundCue cue) = 0;
};

}  // namespace tovrin::platform
