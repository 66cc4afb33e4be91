#pragma once
// Microphone capture straight from PulseAudio (or PipeWire's PulseAudio server).
//
// One connection to the sound server lives as long as the input, on libpulse's own
// thread. It follows the server's default source and the list of sources as they
// change, so choosing the device at the start of a take asks the server nothing, and
// a server that answers slowly holds a start up for a short, fixed time at most. The
// connection comes back by itself when the server restarts.
//
// The server converts to the asked-for format and sends what it captured in small
// fragments; they are handed on in buffers of the asked-for size. stop() first has the
// server pause the stream, then hands on everything captured before that pause,
// including an unfinished last buffer, so a take ends where the capture ended.
#include "platform/AudioInput.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

namespace tovrin::platform {

class PulseAudioInput final : public AudioInput {
 public:
  PulseAudioInput();
  ~PulseAudioInput() override;
  PulseAudioInput(const PulseAudioInput&) = delete;
  PulseAudioInput& operator=(const PulseAudioInput&) = delete;

  AudioFormat prepare(const AudioFormat& wanted) override;
  void start(int framesPerBuffer, BufferHandler onBuffer) override;
  void stop() override;

  // The name of the sound server's default source, asked of PulseAudio with a fresh
  // connection; empty when no server answers within `limit`.
  static QByteArray defaultSourceName(std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

  // The default source as the server last reported it (empty while unknown or without
  // a server). Never waits.
  QByteArray knownDefaultSource() const;

  // Waits (up to `limit`) until the server's first description of its sources has
  // arrived or the connection has failed; true when the server is connected. The first
  // prepare does this itself.
  bool waitUntilKnown(std::chrono::milliseconds limit) const;

  // The id (PulseAudio source name) and description of the device the last prepare chose.
  QByteArray deviceId() const;
  QString deviceDescription() const;

  // How long start() waits for the server to accept the stream, and stop() for the
  // server to pause it, before going on without the answer.
  static constexpr std::chrono::milliseconds kStartLimit{100};
  static constexpr std::chrono::milliseconds kStopLimit{250};
  // The server's fragment: the most that can still be on its way when a take ends.
  static constexpr int kFragmentMs = 10;

 private:
  class Connection;
  std::unique_ptr<Connection> d_;
};

}  // namespace tovrin::platform
