#include "clients/PcmConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovrin::clients {

using platform::AudioFormat;
using platform::SampleType;

namespace {

constexpr int kTargetRate = 16000;

inline float sampleAsFloat(SampleType t, const char* p) {
  switch (t) {
    case SampleType::UInt8: return (static_cast<float>(static_cast<std::uint8_t>(*p)) - 128.0f) / 128.0f;
    case SampleType::Int16: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v) / 32768.0f;
    }
    case SampleType::Int32: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case SampleType::Float: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return std::isfinite(v) ? v : 0.0f;  // a NaN would poison the resampler's state
    }
  }
  return 0.0f;
}

// Full scale is 32768, and anything beyond it saturates rather than wrapping.
inline std::int16_t floatToInt16(float x) {
  const float scaled = x * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

inline std::int16_t sampleAsInt16(SampleType t, const char* p) {
  switch (t) {
    case SampleType::Int16: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case SampleType::Int32: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<std::int16_t>(v >> 16);
    }
    default: return floatToInt16(sampleAsFloat(t, p));
  }
}

void appendInt16(QByteArray& out, std::int16_t v) {
  // Little-endian on every target this builds for; written explicitly to say so.
  const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
  out.append(b, 2);
}

}  // namespace

PcmConverter::PcmConverter(const AudioFormat& input) : input_(input) {
  if (!input.isValid() || input.bytesPerSample() == 0) throw PcmConversionError("无法创建音频格式转换器");
  if (input.sampleRate != kTargetRate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    // No dither: a silent input must stay exactly silent, and takes reproducible.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(input.sampleRate, kTargetRate, 1, &err, &io, &quality, nullptr);
    if (err || !soxr_) {
      if (soxr_) soxr_delete(soxr_);
      soxr_ = nullptr;
      throw PcmConversionError("无法创建音频格式转换器");
    }
  }
}

PcmConverter::~PcmConverter() {
  if (soxr_) soxr_delete(soxr_);
}

std::size_t PcmConverter::outputCapacity(std::size_t frames, int inputRate) {
  if (inputRate <= 0) return 64;
  return static_cast<std::size_t>(static_cast<unsigned long long>(frames) * kTargetRate /
                                  static_cast<unsigned long long>(inputRate)) +
         64;
}

float PcmConverter::peak(const AudioFormat& format, const char* data, std::size_t bytes) {
  const int bpf = format.bytesPerFrame();
  if (bpf <= 0) return 0.0f;
  const std::size_t frames = bytes / static_cast<std::size_t>(bpf);
  float best = 0.0f;
  for (std::size_t i = 0; i < frames; ++i)
    best = std::max(best, std::fabs(sampleAsFloat(format.sampleType, data + i * bpf)));
  return best;
}

QByteArray PcmConverter::convert(const char* data, std::size_t bytes) {
  const int bpf = input_.bytesPerFrame();
  const std::size_t frames = bytes / static_cast<std::size_t>(bpf);
  QByteArray out;
  if (frames == 0 || flushed_) return out;

  if (!soxr_) {
    // Already 16 kHz: keep channel 0 as 16-bit.
    out.reserve(static_cast<qsizetype>(frames * 2));
    if (input_.sampleType == SampleType::Int16 && input_.channels == 1) {
      out.append(data, static_cast<qsizetype>(frames * 2));
      return out;
    }
    for (std::size_t i = 0; i < frames; ++i) appendInt16(out, sampleAsInt16(input_.sampleType, data + i * bpf));
    return out;
  }

  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) mono[i] = sampleAsFloat(input_.sampleType, data + i * bpf);
  return drain(mono.data(), frames);
}

QByteArray PcmConverter::flush() {
  if (flushed_) return {};
  flushed_ = true;
  return soxr_ ? drain(nullptr, 0) : QByteArray();
}

// Runs the resampler over `frames` frames of `in`, or, with no input, to the end of the
// signal; grows the output as long as the resampler has more to give.
QByteArray PcmConverter::drain(const float* in, std::size_t frames) {
  QByteArray out;
  std::size_t capacity = outputCapacity(frames, input_.sampleRate);
  out.resize(static_cast<qsizetype>(capacity * 2));
  std::size_t consumed = 0, produced = 0;
  while (true) {
    std::size_t idone = 0, odone = 0;
    const soxr_error_t err = soxr_process(soxr_, in ? in + consumed : nullptr, frames - consumed, in ? &idone : nullptr,
                                          out.data() + produced * 2, capacity - produced, &odone);
    if (err) throw PcmConversionError(std::string(err));
    consumed += idone;
    produced += odone;
    // With input, what does not fit stays in the resampler for the next buffer; at the
    // end, keep going until it has nothing left.
    if (in ? consumed >= frames : odone == 0) break;
    if (idone == 0 && odone == 0 && produced < capacity) break;  // no progress possible
    if (produced == capacity) {
      capacity += outputCapacity(frames - consumed, input_.sampleRate);
      out.resize(static_cast<qsizetype>(capacity * 2));
    }
  }
  out.resize(static_cast<qsizetype>(produced * 2));
  return out;
}

}  // namespace tovrin::clients
