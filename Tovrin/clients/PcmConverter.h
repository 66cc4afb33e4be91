#pragma once
// Turns captured PCM of any common device format into the program's recording form:
// 16 kHz, one channel, signed 16-bit little-endian. Only the first channel is kept.
// The resampler (libsoxr) keeps its state from one buffer to the next, so a take fed in
// pieces comes out as one continuous signal; at the end of the take, flush() gives
// back what it still holds.
#include "platform/AudioInput.h"

#include <QByteArray>

#include <cstddef>
#include <stdexcept>

typedef struct soxr* soxr_t;

namespace tovrin::clients {

class PcmConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PcmConverter {
 public:
  // Throws PcmConversionError when the input format cannot be converted.
  explicit PcmConverter(const platform::AudioFormat& input);
  ~PcmConverter();
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;

  const platform::AudioFormat& inputFormat() const { return input_; }
  // True when the input needs a sample-rate change (and so goes through the resampler).
  bool resamples() const { return soxr_ != nullptr; }

  // Output frames set aside for `frames` input frames: what the rate change yields,
  // rounded down, plus room for what the resampler held back from earlier buffers.
  static std::size_t outputCapacity(std::size_t frames, int inputRate);

  // The largest absolute value of the first channel in `bytes`, on a 0…1 scale.
  static float peak(const platform::AudioFormat& format, const char* data, std::size_t bytes);

  // Converts whole frames of `bytes` (a trailing partial frame is ignored). Returns the
  // converted samples, which may be empty while the resampler fills its window.
  // Throws PcmConversionError when the resampler fails.
  QByteArray convert(const char* data, std::size_t bytes);

  // Ends the signal: returns the samples the resampler still holds (its filter's delay,
  // up to a few tens of milliseconds). The converter takes no more input afterwards:
  // convert() then returns nothing. Throws PcmConversionError when the resampler fails.
  QByteArray flush();

 private:
  QByteArray drain(const float* in, std::size_t frames);

  platform::AudioFormat input_;
  soxr_t soxr_ = nullptr;
  bool flushed_ = false;
};

}  // namespace tovrin::clients
