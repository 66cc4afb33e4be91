#include "platform/FakeAudioInput.h"

#include <utility>

namespace tovrin::platform {

AudioFormat FakeAudioInput::prepare(const AudioFormat& wanted) {
  std::lock_guard l(m_);
  ++prepares_;
  lastWanted_ = wanted;
  if (prepareFailure_) {
    const QString text = *prepareFailure_;
    prepareFailure_.reset();
    throw AudioInputError(text);
  }
  return deviceFormat_;
}

void FakeAudioInput::start(int framesPerBuffer, BufferHandler onBuffer) {
  std::lock_guard l(m_);
  ++starts_;
  framesPerBuffer_ = framesPerBuffer;
  if (startFailure_) {
    const QString text = *startFailure_;
    startFailure_.reset();
    throw AudioInputError(text);
  }
  handler_ = std::move(onBuffer);
  capturing_ = true;
}

void FakeAudioInput::stop() {
  BufferHandler handler;
  AudioFormat format;
  QByteArray held;
  {
    std::lock_guard l(m_);
    ++stops_;
    if (capturing_ && handler_ && !heldForStop_.isEmpty()) {
      handler = handler_;
      format = deviceFormat_;
      held = std::exchange(heldForStop_, {});
    }
  }
  if (handler) handler(AudioBuffer{format, held.constData(), static_cast<std::size_t>(held.size())});
  std::lock_guard l(m_);
  capturing_ = false;
}

void FakeAudioInput::holdForStop(const QByteArray& bytes) {
  std::lock_guard l(m_);
  heldForStop_ = bytes;
}

void FakeAudioInput::failNextPrepare(const QString& text) {
  std::lock_guard l(m_);
  prepareFailure_ = text;
}

void FakeAudioInput::failNextStart(const QString& text) {
  std::lock_guard l(m_);
  startFailure_ = text;
}

void FakeAudioInput::setDeviceFormat(AudioFormat f) {
  std::lock_guard l(m_);
  deviceFormat_ = f;
}

bool FakeAudioInput::push(const QByteArray& bytes) {
  BufferHandler handler;
  AudioFormat format;
  {
    std::lock_guard l(m_);
    if (!capturing_ || !handler_) return false;
    handler = handler_;
    format = deviceFormat_;
  }
  handler(AudioBuffer{format, bytes.constData(), static_cast<std::size_t>(bytes.size())});
  return true;
}

bool FakeAudioInput::pushLate(const QByteArray& bytes) {
  BufferHandler handler;
  AudioFormat format;
  {
    std::lock_guard l(m_);
    if (!handler_) return false;
    handler = handler_;
    format = deviceFormat_;
  }
  handler(AudioBuffer{format, bytes.constData(), static_cast<std::size_t>(bytes.size())});
  return true;
}

bool FakeAudioInput::isCapturing() const {
  std::lock_guard l(m_);
  return capturing_;
}
int FakeAudioInput::prepareCount() const {
  std::lock_guard l(m_);
  return prepares_;
}
int FakeAudioInput::startCount() const {
  std::lock_guard l(m_);
  return starts_;
}
int FakeAudioInput::stopCount() const {
  std::lock_guard l(m_);
  return stops_;
}
std::optional<AudioFormat> FakeAudioInput::lastWanted() const {
  std::lock_guard l(m_);
  return lastWanted_;
}
int FakeAudioInput::lastFramesPerBuffer() const {
  std::lock_guard l(m_);
  return framesPerBuffer_;
}

}  // namespace tovrin::platform
