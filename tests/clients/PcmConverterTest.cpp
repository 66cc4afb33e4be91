// The conversion of device PCM into 16 kHz mono s16le: formats, rate change,
// continuity across buffers, saturation, and the first-channel rule.
#include "clients/PcmConverter.h"

#include "clients/AudioSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tovrin::clients::PcmConversionError;
using tovrin::clients::PcmConverter;
using tovrin::platform::AudioFormat;
using tovrin::platform::SampleType;
namespace audio = tovrin::test::audio;

// The most output the resampler keeps back at any moment (its filter delay plus a
// processing block): 45 ms at 16 kHz.
constexpr std::size_t kHeldBack = 720;

// Feeds `seconds` of `ch0` (other channels a loud square wave that must not leak
// through) in pieces of `piece` frames; returns the whole output, with what the
// resampler still holds at the end when `flush`.
QByteArray convertInPieces(const AudioFormat& f, double seconds, std::size_t piece,
                           const std::function<double(double)>& ch0, bool flush = false) {
  PcmConverter c(f);
  const auto total = static_cast<std::size_t>(seconds * f.sampleRate);
  auto square = [](double t) { return std::fmod(t * 3000.0, 1.0) < 0.5 ? 0.9 : -0.9; };
  QByteArray out;
  for (std::size_t at = 0; at < total; at += piece) {
    const std::size_t n = std::min(piece, total - at);
    const QByteArray in = audio::render(f, at, n, ch0, square);
    out += c.convert(in.constData(), static_cast<std::size_t>(in.size()));
  }
  if (flush) out += c.flush();
  return out;
}

struct FormatCase {
  AudioFormat format;
  const char* name;
};

class PcmConverterFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PcmConverterFormats, KeepsTheFirstChannelsToneAtItsPitchLevelAndLength) {
  const AudioFormat f = GetParam().format;
  const QByteArray out = convertInPieces(f, 1.0, 1600 * f.sampleRate / 16000, audio::sine(1000.0, 0.5));
  ASSERT_EQ(out.size() % 2, 0);
  const auto s = audio::samples(out);

  // One second in: one second out, less what the resampler still holds (under 45 ms).
  EXPECT_LE(s.size(), 16000u);
  EXPECT_GE(s.size(), 16000u - kHeldBack);

  // Past the filter's start-up: a clean 1 kHz at half scale (RMS of a sine = A/√2),
  // with nothing of the square wave on the other channels.
  const std::size_t from = 800, to = s.size() - 100;
  EXPECT_NEAR(audio::frequency(s, from, to, 16000), 1000.0, 2.0);
  EXPECT_NEAR(audio::rms(s, from, to), 0.5 * 32768 / std::sqrt(2.0), 0.03 * 32768 * 0.5);
  EXPECT_LT(audio::peakAbs(s), int(0.55 * 32768));
}

INSTANTIATE_TEST_SUITE_P(
    DeviceFormats, PcmConverterFormats,
    ::testing::Values(FormatCase{{48000, 2, SampleType::Float}, "f48k_stereo_float"},
                      FormatCase{{44100, 2, SampleType::Float}, "f44k_stereo_float"},
                      FormatCase{{48000, 2, SampleType::Int16}, "f48k_stereo_int16"},
                      FormatCase{{44100, 1, SampleType::Int16}, "f44k_mono_int16"},
                      FormatCase{{48000, 1, SampleType::Int32}, "f48k_mono_int32"},
                      FormatCase{{22050, 1, SampleType::UInt8}, "f22k_mono_uint8"},
                      FormatCase{{16000, 2, SampleType::Float}, "f16k_stereo_float"},
                      FormatCase{{16000, 1, SampleType::Int16}, "f16k_mono_int16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcmConverter, TheResamplerKeepsItsStateAcrossBuffers) {
  // The same 48 kHz signal in one piece and in odd-sized pieces gives the same
  // samples: no per-buffer reset, no dropped or doubled samples. Only how much the
  // resampler still holds back at the end depends on the cutting.
  const AudioFormat f{48000, 2, SampleType::Float};
  const auto tone = audio::sine(440.0, 0.7);
  const auto whole = audio::samples(convertInPieces(f, 2.0, 96000, tone));
  for (std::size_t piece : {1u, 7u, 441u, 1600u, 4801u}) {
    SCOPED_TRACE(piece);
    const auto pieces = audio::samples(convertInPieces(f, 2.0, piece, tone));
    ASSERT_LE(std::max(whole.size(), pieces.size()) - std::min(whole.size(), pieces.size()), kHeldBack);
    ASSERT_GE(pieces.size(), 32000u - kHeldBack);
    const std::size_t n = std::min(whole.size(), pieces.size());
    int worst = 0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(whole[i]) - int(pieces[i])));
    EXPECT_LE(worst, 1);
  }
}

TEST_P(PcmConverterFormats, AFlushedSignalIsAsLongAsItsInputAndKeepsItsEnd) {
  // Everything the resampler held comes out at the end, so the output lasts as long as
  // the input did, however it was cut, and its last stretch is still the tone.
  const AudioFormat f = GetParam().format;
  const auto tone = audio::sine(1000.0, 0.5);
  const QByteArray whole = convertInPieces(f, 1.0, std::size_t(f.sampleRate), tone, true);
  for (std::size_t piece : {7u, 441u, 1600u * f.sampleRate / 16000}) {
    SCOPED_TRACE(piece);
    const auto s = audio::samples(convertInPieces(f, 1.0, piece, tone, true));
    EXPECT_NEAR(double(s.size()), 16000.0, 1.0);
    EXPECT_EQ(s.size(), std::size_t(whole.size() / 2));
    EXPECT_NEAR(audio::rms(s, s.size() - 160, s.size()), 0.5 * 32768 / std::sqrt(2.0), 0.06 * 32768 * 0.5)
        << "the last 10 ms";
  }
}

TEST(PcmConverter, AfterAFlushNothingMoreIsTakenOrGiven) {
  for (const AudioFormat& f : {AudioFormat{48000, 2, SampleType::Float}, AudioFormat{16000, 1, SampleType::Int16}}) {
    SCOPED_TRACE(f.sampleRate);
    PcmConverter c(f);
    const QByteArray in = audio::render(f, 0, std::size_t(f.sampleRate / 10), audio::sine(440.0, 0.3));
    QByteArray out = c.convert(in.constData(), std::size_t(in.size()));
    out += c.flush();
    EXPECT_NEAR(double(out.size()) / 2, 1600.0, 1.0);
    EXPECT_TRUE(c.flush().isEmpty());
    EXPECT_TRUE(c.convert(in.constData(), std::size_t(in.size())).isEmpty());
  }
}

TEST(PcmConverter, OutputCapacityIsTheRateShareRoundedDownPlus64) {
  EXPECT_EQ(PcmConverter::outputCapacity(4800, 48000), 1600u + 64u);
  EXPECT_EQ(PcmConverter::outputCapacity(4801, 48000), 1600u + 64u);
  EXPECT_EQ(PcmConverter::outputCapacity(4410, 44100), 1600u + 64u);
  EXPECT_EQ(PcmConverter::outputCapacity(1000, 16000), 1000u + 64u);
  EXPECT_EQ(PcmConverter::outputCapacity(0, 48000), 64u);

  // A 48 kHz buffer of n frames yields about 2 × n/3 bytes once the filter runs.
  const AudioFormat f{48000, 2, SampleType::Float};
  PcmConverter c(f);
  const auto tone = audio::sine(300.0, 0.3);
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i, at += 4800) {
    const QByteArray in = audio::render(f, at, 4800, tone);
    c.convert(in.constData(), static_cast<std::size_t>(in.size()));
  }
  const QByteArray in = audio::render(f, at, 4800, tone);
  const QByteArray out = c.convert(in.constData(), static_cast<std::size_t>(in.size()));
  EXPECT_NEAR(double(out.size()) / 2, 4800.0 / 3, 64.0);
  EXPECT_LE(std::size_t(out.size() / 2), PcmConverter::outputCapacity(4800, 48000));
}

TEST(PcmConverter, LoudFloatSaturatesInsteadOfWrapping) {
  struct Case {
    AudioFormat f;
    double level;
    int expected;
  };
  for (const Case& c : {Case{{16000, 1, SampleType::Float}, 1.5, 32767}, Case{{16000, 1, SampleType::Float}, -1.5, -32768},
                        Case{{48000, 2, SampleType::Float}, 1.5, 32767}, Case{{48000, 2, SampleType::Float}, -1.5, -32768},
                        Case{{16000, 1, SampleType::Float}, 1.0, 32767}}) {
    SCOPED_TRACE(testing::Message() << c.f.sampleRate << " Hz, level " << c.level);
    const double level = c.level;
    const auto s = audio::samples(convertInPieces(c.f, 0.5, 1000, [=](double) { return level; }));
    ASSERT_GT(s.size(), 4000u);
    // Past the resampler's start-up every sample sits at the rail.
    for (std::size_t i = 1000; i < s.size(); ++i) ASSERT_EQ(s[i], c.expected) << "at " << i;
  }
}

TEST(PcmConverter, SixteenKilohertzMonoPassesThroughBitExact) {
  const AudioFormat f{16000, 1, SampleType::Int16};
  QByteArray in;
  for (int i = 0; i < 1000; ++i) audio::appendSample(in, SampleType::Int16, ((i * 7919) % 65536 - 32768) / 32768.0);
  PcmConverter c(f);
  EXPECT_FALSE(c.resamples());
  EXPECT_EQ(c.convert(in.constData(), static_cast<std::size_t>(in.size())), in);
  // A trailing partial frame is not converted.
  EXPECT_EQ(c.convert(in.constData(), 3).size(), 2);
}

TEST(PcmConverter, SilenceStaysExactlySilent) {
  // No dither: a silent microphone must read as silent downstream.
  const auto s = audio::samples(convertInPieces({48000, 2, SampleType::Float}, 0.5, 1600, [](double) { return 0.0; }));
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(audio::peakAbs(s), 0);
}

TEST(PcmConverter, NonFiniteSamplesCountAsSilenceAndDoNotPoisonLaterAudio) {
  const AudioFormat f{48000, 1, SampleType::Float};
  PcmConverter c(f);
  QByteArray bad;
  for (int i = 0; i < 4800; ++i)
    audio::appendSample(bad, SampleType::Float, i % 2 ? std::numeric_limits<double>::quiet_NaN()
                                                      : std::numeric_limits<double>::infinity());
  c.convert(bad.constData(), static_cast<std::size_t>(bad.size()));
  EXPECT_EQ(PcmConverter::peak(f, bad.constData(), static_cast<std::size_t>(bad.size())), 0.0f);
  QByteArray out;
  for (std::size_t at = 0; at < 48000; at += 4800) {
    const QByteArray in = audio::render(f, at, 4800, audio::sine(500.0, 0.5));
    out += c.convert(in.constData(), static_cast<std::size_t>(in.size()));
  }
  const auto s = audio::samples(out);
  EXPECT_NEAR(audio::frequency(s, 2000, s.size(), 16000), 500.0, 2.0);
}

TEST(PcmConverter, PeakIsTheFirstChannelsLargestMagnitudeOnAUnitScale) {
  struct Case {
    AudioFormat f;
    double ch0, other, expected;
  };
  for (const Case& c : {Case{{48000, 2, SampleType::Float}, -0.75, 1.0, 0.75}, Case{{48000, 2, SampleType::Float}, 1.5, 0.0, 1.5},
                        Case{{16000, 1, SampleType::Int16}, -1.0, 0.0, 1.0}, Case{{44100, 2, SampleType::Int16}, 0.25, -0.9, 0.25},
                        Case{{48000, 1, SampleType::Int32}, 0.5, 0.0, 0.5}, Case{{8000, 1, SampleType::UInt8}, 0.0, 0.0, 0.0}}) {
    const double a = c.ch0, b = c.other;
    const QByteArray in = audio::render(c.f, 0, 64, [=](double t) { return t > 0 ? a * 0.5 : a; }, [=](double) { return b; });
    EXPECT_NEAR(PcmConverter::peak(c.f, in.constData(), static_cast<std::size_t>(in.size())), c.expected, 1e-4);
  }
}

TEST(PcmConverter, UnusableFormatsAreRefused) {
  for (const AudioFormat& f : {AudioFormat{0, 1, SampleType::Int16}, AudioFormat{48000, 0, SampleType::Float},
                               AudioFormat{-44100, 2, SampleType::Float}}) {
    EXPECT_THROW(PcmConverter{f}, PcmConversionError);
  }
}

}  // namespace
