#pragma once
// Test signals in any capture format, and measurements of 16-bit mono output.
#include "platform/AudioInput.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace tovrin::test::audio {

using platform::AudioFormat;
using platform::SampleType;

inline void appendSample(QByteArray& out, SampleType t, double v) {
  switch (t) {
    case SampleType::UInt8: {
      const auto s = static_cast<std::uint8_t>(std::clamp(std::lround(v * 128.0 + 128.0), 0L, 255L));
      out.append(static_cast<char>(s));
      break;
    }
    case SampleType::Int16: {
      const auto s = static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
      out.append(reinterpret_cast<const char*>(&s), 2);
      break;
    }
    case SampleType::Int32: {
      const auto s = static_cast<std::int32_t>(
          std::clamp<long long>(std::llround(v * 2147483648.0), -2147483648LL, 2147483647LL));
      out.append(reinterpret_cast<const char*>(&s), 4);
      break;
    }
    case SampleType::Float: {
      const auto s = static_cast<float>(v);
      out.append(reinterpret_cast<const char*>(&s), 4);
      break;
    }
  }
}

// `frames` frames starting at frame `first`: channel 0 is `ch0(t)`, every other
// channel `others(t)` (t in seconds).
inline QByteArray render(const AudioFormat& f, std::size_t first, std::size_t frames,
                         const std::function<double(double)>& ch0,
                         const std::function<double(double)>& others = [](double) { return 0.0; }) {
  QByteArray out;
  out.reserve(static_cast<qsizetype>(frames * f.bytesPerFrame()));
  for (std::size_t i = first; i < first + frames; ++i) {
    const double t = static_cast<double>(i) / f.sampleRate;
    for (int c = 0; c < f.channels; ++c) appendSample(out, f.sampleType, c == 0 ? ch0(t) : others(t));
  }
  return out;
}

inline std::function<double(double)> sine(double hz, double amplitude) {
  return [=](double t) { return amplitude * std::sin(2.0 * M_PI * hz * t); };
}

inline std::vector<std::int16_t> samples(const QByteArray& pcm) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(pcm.size() / 2));
  std::memcpy(s.data(), pcm.constData(), s.size() * 2);
  return s;
}

inline double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  to = std::min(to, s.size());
  if (to <= from) return 0.0;
  double acc = 0.0;
  for (std::size_t i = from; i < to; ++i) acc += double(s[i]) * s[i];
  return std::sqrt(acc / double(to - from));
}

inline int peakAbs(const std::vector<std::int16_t>& s) {
  int p = 0;
  for (auto v : s) p = std::max(p, std::abs(int(v)));
  return p;
}

// Frequency from rising zero crossings over [from, to) at `rate` Hz.
inline double frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to, int rate) {
  to = std::min(to, s.size());
  std::size_t firstCross = 0, lastCross = 0;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) firstCross = i;
      lastCross = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return double(crossings - 1) * rate / double(lastCross - firstCross);
}

// The median of the frequencies of consecutive `block`-sample stretches: one glitch
// (a skipped or repeated stretch in the sound server) spoils one block, not the answer.
inline double medianFrequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to, int rate,
                              std::size_t block = 1600) {
  std::vector<double> f;
  for (std::size_t at = from; at + block <= std::min(to, s.size()); at += block) f.push_back(frequency(s, at, at + block, rate));
  if (f.empty()) return 0.0;
  std::nth_element(f.begin(), f.begin() + f.size() / 2, f.end());
  return f[f.size() / 2];
}

// Index of the first sample whose magnitude reaches `level`, or s.size().
inline std::size_t onset(const std::vector<std::int16_t>& s, int level) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::abs(int(s[i])) >= level) return i;
  return s.size();
}

}  // namespace tovrin::test::audio
