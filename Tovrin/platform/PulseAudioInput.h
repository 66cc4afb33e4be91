#pragma once
// Microphone capture through Qt Multimedia on PulseAudio (or PipeWire's PulseAudio
// server). The QAudioSource lives on a thread of its own, so capture goes on while
// the main thread is busy; prepare, start and stop wait for that thread.
#include "platform/AudioInput.h"

#include <QByteArray>
#include <QThread>

#include <chrono>
#include <functional>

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

  // The name of the sound server's default source, asked of PulseAudio itself; empty
  // when no server answers within `limit`. Qt 6.4 marks no PulseAudio device as the
  // default, so this is how the user's chosen microphone is found.
  static QByteArray defaultSourceName(std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

  // The id (PulseAudio source name) and description of the device the last prepare chose.
  QByteArray deviceId() const;
  QString deviceDescription() const;

 private:
  class Worker;
  void runOnWorker(const std::function<void()>& fn);

  QThread thread_;
  Worker* worker_ = nullptr;
};

}  // namespace tovrin::platform
