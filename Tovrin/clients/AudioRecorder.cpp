#include "clients/AudioRecorder.h"

#include "clients/PcmConverter.h"
#include "platform/PulseAudioInput.h"

#include <algorithm>

namespace tovrin::clients {

Q_LOGGING_CATEGORY(lcAudioRecorder, "com.tovrin.app.audio")

const QLoggingCategory& AudioRecorder::logger() { return lcAudioRecorder(); }

AudioRecorder::AudioError::AudioError(Kind k, QString detail) : kind_(k), detail_(std::move(detail)) {
  what_ = description().toStdString();
}

QString AudioRecorder::AudioError::description() const {
  switch (kind_) {
    case Kind::engineStartFailed: return QStringLiteral("录音引擎启动失败：") + detail_;
    case Kind::micPermissionDenied:
      return QStringLiteral("麦克风权限被拒绝。请在系统设置里允许 Tovrin 访问麦克风。");
  }
  return {};
}

AudioRecorder::AudioRecorder() : AudioRecorder(std::make_shared<platform::PulseAudioInput>()) {}

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioInput> input) : input_(std::move(input)) {}

AudioRecorder::~AudioRecorder() {
  bool wasRunning;
  {
    std::lock_guard l(lock);
    wasRunning = isRunning;
    isRunning = false;
    onChunk = nullptr;
  }
  if (wasRunning && input_) input_->stop();
}

void AudioRecorder::start() {
  {
    std::lock_guard l(lock);
    pcmBuffer.clear();
    isRunning = true;
    rawPeak = 0.0f;
  }

  if (!input_) throw AudioError::engineStartFailed(QStringLiteral("没有可用的麦克风"));
  platform::AudioFormat format;
  try {
    format = input_->prepare(targetFormat);
  } catch (const platform::AudioInputError& e) {
    throw AudioError::engineStartFailed(e.text());
  }

  try {
    auto converter = std::make_unique<PcmConverter>(format);
    std::lock_guard l(converterLock_);
    converter_ = std::move(converter);
  } catch (const PcmConversionError&) {
    std::lock_guard l(converterLock_);
    converter_.reset();
    throw AudioError::engineStartFailed(QStringLiteral("无法创建音频格式转换器"));
  }

  try {
    input_->start(kFramesPerBuffer, [this](const platform::AudioBuffer& b) { handleTap(b); });
  } catch (const platform::AudioInputError& e) {
    throw AudioError::engineStartFailed(e.text());
  }

  qCInfo(lcAudioRecorder).noquote() << QString::asprintf("录音引擎已启动，输入格式 %fHz %uch",
                                                         static_cast<double>(format.sampleRate),
                                                         static_cast<unsigned>(format.channels));
}

void AudioRecorder::handleTap(const platform::AudioBuffer& buffer) {
  QByteArray piece;
  {
    std::lock_guard c(converterLock_);
    if (!converter_) return;
    if (!(buffer.format == converter_->inputFormat())) {
      qCCritical(lcAudioRecorder).noquote()
          << QString::asprintf("音频转换失败：%s", "输入格式与转换器不符");
      return;
    }
    if (buffer.frames() > 0) {
      const float p = PcmConverter::peak(buffer.format, buffer.data, buffer.bytes);
      std::lock_guard l(lock);
      rawPeak = std::max(rawPeak, p);
    }
    try {
      piece = converter_->convert(buffer.data, buffer.bytes);
    } catch (const PcmConversionError& e) {
      qCCritical(lcAudioRecorder).noquote() << QString::asprintf("音频转换失败：%s", e.what());
      return;
    }
  }
  if (!piece.isEmpty()) keep(piece);
}

void AudioRecorder::keep(const QByteArray& piece) {
  ChunkCallback callback;
  {
    std::lock_guard l(lock);
    if (!isRunning) return;
    pcmBuffer.append(piece);
    callback = onChunk;
  }
  if (callback) callback(piece);
}

QByteArray AudioRecorder::stop() {
  bool wasRunning;
  {
    std::lock_guard l(lock);
    wasRunning = isRunning;
  }
  if (wasRunning) {
    // Still running while the input hands over what it captured up to now (its last,
    // unfinished buffer) and the resampler gives back what it holds: the end of the
    // take is what was said just before the key came up.
    if (input_) input_->stop();
    QByteArray tail;
    {
      std::lock_guard c(converterLock_);
      if (converter_) {
        try {
          tail = converter_->flush();
        } catch (const PcmConversionError& e) {
          qCCritical(lcAudioRecorder).noquote() << QString::asprintf("音频转换失败：%s", e.what());
        }
        // A buffer still in flight after this meets no converter and is dropped.
        converter_.reset();
      }
    }
    if (!tail.isEmpty()) keep(tail);
  }

  QByteArray take;
  float peakSeen;
  {
    std::lock_guard l(lock);
    isRunning = false;
    take = pcmBuffer;
    peakSeen = rawPeak;
  }
  if (wasRunning) {
    qCInfo(lcAudioRecorder).noquote()
        << QString::asprintf("原始输入峰值（转换前）：%.*f（0=系统层无声音）", 4, static_cast<double>(peakSeen));
  }
  return take;
}

QCoro::Task<bool> AudioRecorder::requestMicPermission() { co_return true; }

void AudioRecorder::setOnChunk(ChunkCallback callback) {
  std::lock_guard l(lock);
  onChunk = std::move(callback);
}

void AudioRecorder::discardTake() {
  std::lock_guard l(lock);
  pcmBuffer.clear();
}

bool AudioRecorder::running() const {
  std::lock_guard l(lock);
  return isRunning;
}

float AudioRecorder::peak() const {
  std::lock_guard l(lock);
  return rawPeak;
}

}  // namespace tovrin::clients
