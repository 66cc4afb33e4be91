#pragma once
// An audio input that delivers exactly the buffers a test pushes, and records what it
// was asked to do.
#include "platform/AudioInput.h"

#include <QByteArray>

#include <mutex>
#include <optional>
#include <vector>

namespace tovrin::platform {

class FakeAudioInput final : public AudioInput {
 public:
  // The format the "device" delivers, whatever is wanted.
  explicit FakeAudioInput(AudioFormat deviceFormat = kSpeechFormat) : deviceFormat_(deviceFormat) {}

  AudioFormat prepare(const AudioFormat& wanted) override;
  void start(int framesPerBuffer, BufferHandler onBuffer) override;
  void stop() override;

  // Makes the next prepare (or start) throw AudioInputError with `text`.
  void failNextPrepare(const QString& text);
  void failNextStart(const QString& text);
  void setDeviceFormat(AudioFormat f);

  // Delivers `bytes` (frames in the device format) on the calling thread, as the
  // capture thread would. Returns false, delivering nothing, when not capturing.
  bool push(const QByteArray& bytes);
  // Delivers to the last handler even after stop: a buffer that was already in flight.
  bool pushLate(const QByteArray& bytes);
  // Has the next stop() deliver `bytes` before it returns, as a real input hands over
  // the unfinished buffer it still holds.
  void holdForStop(const QByteArray& bytes);

  bool isCapturing() const;
  int prepareCount() const;
  int startCount() const;
  int stopCount() const;
  std::optional<AudioFormat> lastWanted() const;
  int lastFramesPerBuffer() const;

 private:
  mutable std::mutex m_;
  AudioFormat deviceFormat_;
  std::optional<QString> prepareFailure_;
  std::optional<QString> startFailure_;
  bool capturing_ = false;
  BufferHandler handler_;
  QByteArray heldForStop_;
  int prepares_ = 0, starts_ = 0, stops_ = 0, framesPerBuffer_ = 0;
  std::optional<AudioFormat> lastWanted_;
};

}  // namespace tovrin::platform
