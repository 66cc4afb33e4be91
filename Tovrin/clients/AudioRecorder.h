#pragma once
// The microphone recorder: captures the default input while the push-to-talk key is
// held and turns it into the program's one audio form, 16 kHz mono signed 16-bit
// little-endian PCM. The whole take is kept; every converted piece also goes to
// `onChunk` for streaming recognition.
//
// Three threads meet here: the owner's (start, stop), the capture thread
// (handleTap) and whichever thread sets `onChunk`. `lock` guards `pcmBuffer`,
// `isRunning`, `rawPeak` and `onChunk`; the owner takes it to set or clear `onChunk`
// and to empty a discarded take. `onChunk` is called after unlocking, so it may take
// the owner's own locks. Never call start or stop while holding `lock`.
#include "core/ASRTypes.h"
#include "platform/AudioInput.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <qcoro/qcorotask.h>

namespace tovrin::clients {

class PcmConverter;

class AudioRecorder {
 public:
  class AudioError : public std::exception {
   public:
    enum class Kind { engineStartFailed, micPermissionDenied };
    static AudioError engineStartFailed(const QString& text) { return AudioError(Kind::engineStartFailed, text); }
    static AudioError micPermissionDenied() { return AudioError(Kind::micPermissionDenied, {}); }

    Kind kind() const { return kind_; }
    // For engineStartFailed: what failed.
    const QString& detail() const { return detail_; }
    // The text shown to the user.
    QString description() const;
    const char* what() const noexcept override { return what_.c_str(); }

   private:
    AudioError(Kind k, QString detail);
    Kind kind_;
    QString detail_;
    std::string what_;
  };

  using ChunkCallback = std::function<void(const QByteArray&)>;

  // Records from PulseAudio's default source.
  AudioRecorder();
  // Records from `input` (a fake in tests).
  explicit AudioRecorder(std::shared_ptr<platform::AudioInput> input);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Begins a new take. Throws AudioError::engineStartFailed when there is no input
  // device, its format cannot be converted or it does not start. After a failed start
  // the recorder still counts as running until the owner's stop.
  void start();
  // Ends capture and returns the whole take, up to the moment of the call: what the
  // input still held and what the resampler still held are added to it first (and
  // handed to `onChunk`, when one is set). Also the way to cancel (drop the bytes).
  // Without a running capture it returns the previous take again.
  QByteArray stop();

  // Linux has no microphone permission outside a sandbox: access is granted. A missing
  // or failing device surfaces from start() instead.
  static QCoro::Task<bool> requestMicPermission();

  // One captured buffer, on the capture thread.
  void handleTap(const platform::AudioBuffer& buffer);

  // Convenience forms of what the owner does under `lock`.
  void setOnChunk(ChunkCallback callback);
  void discardTake();
  bool running() const;
  float peak() const;

  static const QLoggingCategory& logger();

  static constexpr platform::AudioFormat targetFormat = platform::kSpeechFormat;
  // Frames asked of the device per buffer (100 ms at 16 kHz).
  static constexpr int kFramesPerBuffer = 1600;

  mutable std::mutex lock;
  QByteArray pcmBuffer;   // the take so far, in the target format
  bool isRunning = false;
  float rawPeak = 0.0f;   // largest |sample| (0…1) of channel 0 before our conversion
  ChunkCallback onChunk;  // called with every converted piece while running

 private:
  // Appends a converted piece to the take and hands it to `onChunk`, while running.
  void keep(const QByteArray& piece);

  std::shared_ptr<platform::AudioInput> input_;
  // The converter is rebuilt at each start, used by the capture thread and flushed and
  // dropped by stop; this keeps a late buffer from meeting a converter being replaced
  // or flushed.
  std::mutex converterLock_;
  std::unique_ptr<PcmConverter> converter_;
};

// A take or piece as the byte span the core's encoders read (no copy; valid while
// `pcm` is alive and unchanged).
inline std::span<const std::uint8_t> pcmBytes(const QByteArray& pcm) {
  return {reinterpret_cast<const std::uint8_t*>(pcm.constData()), static_cast<std::size_t>(pcm.size())};
}

// A converted piece as the recognition sessions take it.
inline PCMChunk pcmChunk(const QByteArray& piece) {
  const auto bytes = pcmBytes(piece);
  return PCMChunk{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace tovrin::clients
