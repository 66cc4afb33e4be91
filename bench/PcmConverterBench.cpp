// Conversion of captured audio to 16 kHz mono s16: the common 48 kHz stereo float
// case, in 100 ms buffers as the capture thread hands them over. The counter
// "realtime" is seconds of audio converted per second of CPU (goal: at least 200).
#include "clients/PcmConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using tovrin::clients::PcmConverter;
using tovrin::platform::AudioFormat;
using tovrin::platform::SampleType;

void convert(benchmark::State& state, AudioFormat f) {
  const std::size_t frames = static_cast<std::size_t>(f.sampleRate / 10);
  std::vector<float> buffer(frames * static_cast<std::size_t>(f.channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < f.channels; ++c)
      buffer[i * f.channels + c] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / f.sampleRate) + 0.01 * c);
  const char* bytes = reinterpret_cast<const char*>(buffer.data());
  const std::size_t size = buffer.size() * sizeof(float);
  PcmConverter converter(f);
  for (auto _ : state) benchmark::DoNotOptimize(converter.convert(bytes, size));
  state.counters["realtime"] =
      benchmark::Counter(0.1 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Convert48kStereoFloat(benchmark::State& state) { convert(state, {48000, 2, SampleType::Float}); }
void BM_Convert44kStereoFloat(benchmark::State& state) { convert(state, {44100, 2, SampleType::Float}); }
void BM_Convert16kStereoFloat(benchmark::State& state) { convert(state, {16000, 2, SampleType::Float}); }
BENCHMARK(BM_Convert48kStereoFloat);
BENCHMARK(BM_Convert44kStereoFloat);
BENCHMARK(BM_Convert16kStereoFloat);

}  // namespace
