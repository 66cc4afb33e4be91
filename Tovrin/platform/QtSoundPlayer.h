#pragma once
// The four cue sounds, synthesized here (short tones written as WAV files on first use)
// and played with QSoundEffect.
#include <QObject>
#include <QTemporaryDir>

#include <map>
#include <memory>

#include "platform/SoundPlayer.h"

class QSoundEffect;

namespace tovrin::platform {

class QtSoundPlayer final : public SoundPlayer {
 public:
  static constexpr int kSampleRate = 44100;

  QtSoundPlayer();
  ~QtSoundPlayer() override;
  void play(SoundCue cue) override;

  // The cue's WAV file (16-bit mono PCM); made for tests and the player alike.
  static QByteArray synthesize(SoundCue cue);
  QSoundEffect* effect(SoundCue cue);  // null when its file could not be written

 private:
  QTemporaryDir dir_;
  std::map<SoundCue, QSoundEffect*> effects_;
};

}  // namespace tovrin::platform
