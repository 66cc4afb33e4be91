#pragma once
// The microphone as a stream of PCM buffers.
//
// A capture is prepared (device and format chosen), then started; buffers then arrive
// on a thread the input owns, never on the caller's. `stop()` returns only once no
// buffer is being or will be delivered.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace tovrin::platform {

enum class SampleType { UInt8, Int16, Int32, Float };

struct AudioFormat {
  int sampleRate = 0;
  int channels = 0;
  SampleType sampleType = SampleType::Int16;

  int bytesPerSample() const {
    switch (sampleType) {
      case SampleType::UInt8: return 1;
      case SampleType::Int16: return 2;
      case SampleType::Int32:
      case SampleType::Float: return 4;
    }
    return 0;
  }
  int bytesPerFrame() const { return bytesPerSample() * channels; }
  bool isValid() const { return sampleRate > 0 && channels > 0; }
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// The form the whole program records in: 16 kHz, one channel, signed 16-bit.
inline constexpr AudioFormat kSpeechFormat{16000, 1, SampleType::Int16};

// One captured buffer: interleaved frames in `format`. The bytes live only for the
// duration of the call that hands the buffer over.
struct AudioBuffer {
  AudioFormat format;
  const char* data = nullptr;
  std::size_t bytes = 0;
  std::size_t frames() const {
    const int bpf = format.bytesPerFrame();
    return bpf > 0 ? bytes / static_cast<std::size_t>(bpf) : 0;
  }
};

// No device, or a device that refuses to open or start. The text is shown to the user.
class AudioInputError : public std::runtime_error {
 public:
  explicit AudioInputError(const QString& text)
      : std::runtime_error(text.toStdString()), text_(text) {}
  const QString& text() const { return text_; }

 private:
  QString text_;
};

class AudioInput {
 public:
  using BufferHandler = std::function<void(const AudioBuffer&)>;

  virtual ~AudioInput() = default;

  // Chooses the input device and the format it will deliver: `wanted` when the device
  // can give it, else the device's own preferred format. Throws AudioInputError.
  virtual AudioFormat prepare(const AudioFormat& wanted) = 0;

  // Starts capture in the prepared format, asking for buffers of about
  // `framesPerBuffer` frames. `onBuffer` runs on the input's own thread.
  // Throws AudioInputError; nothing is delivered after a failed start.
  virtual void start(int framesPerBuffer, BufferHandler onBuffer) = 0;

  // Ends capture. What was captured up to the call is handed on first, the last buffer
  // as short as it is. Safe when not started. No buffer is delivered once it returns.
  virtual void stop() = 0;
};

}  // namespace tovrin::platform
