#pragma once
// The four cue sounds, synthesized here (short tones) and played straight through
// PulseAudio (or PipeWire's PulseAudio server) on a connection of our own.
//
// Not QSoundEffect: Qt Multimedia's PulseAudio engine (Qt 6.4) disconnects its context
// from an exit handler without its loop lock while its loop thread still runs, and a
// quit just after a cue then now and then aborts inside libpulse. Here the connection is
// opened at construction, so a cue asks the server for one stream only and is heard at
// once, and everything is closed under the loop lock and the loop stopped before it is
// freed, when the player goes.
#include <QByteArray>

#include <chrono>
#include <memory>

#include "platform/SoundPlayer.h"

namespace tovrin::platform {

class QtSoundPlayer final : public SoundPlayer {
 public:
  static constexpr int kSampleRate = 44100;

  QtSoundPlayer();
  ~QtSoundPlayer() override;
  QtSoundPlayer(const QtSoundPlayer&) = delete;
  QtSoundPlayer& operator=(const QtSoundPlayer&) = delete;

  // Never waits: without a sound server (yet) the cue is not heard.
  void play(SoundCue cue) override;

  // The cue's WAV file (16-bit mono PCM); made for tests and the player alike.
  static QByteArray synthesize(SoundCue cue);

  // Waits (up to `limit`) until the sound server has taken the connection; true once it has.
  bool waitUntilConnected(std::chrono::milliseconds limit) const;
  // How many cues the server has begun to play so far.
  int cuesStarted() const;

 private:
  class Connection;
  std::unique_ptr<Connection> d_;
};

}  // namespace tovrin::platform
