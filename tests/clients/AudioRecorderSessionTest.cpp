// The recorder against the session's real PulseAudio: the default source
// "tovrin_mic" is the monitor of the null sink "tovrin_null", so what is played into
// the sink is what the microphone hears.
#include "clients/AudioRecorder.h"

#include "clients/AudioSignals.h"
#include "platform/PulseAudioInput.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

namespace {

using tovrin::clients::AudioRecorder;
using tovrin::platform::AudioFormat;
using tovrin::platform::PulseAudioInput;
using tovrin::platform::SampleType;
namespace audio = tovrin::test::audio;
using namespace std::chrono_literals;

// Plays 16 kHz mono s16le into the null sink and waits until it has been played.
void playIntoSink(const QByteArray& pcm) {
  QProcess pacat;
  pacat.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=tovrin_null"),
                                        QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                                        QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
  ASSERT_TRUE(pacat.waitForStarted(5000));
  pacat.write(pcm);
  pacat.closeWriteChannel();
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return pacat.state() == QProcess::NotRunning; }, 15s));
  ASSERT_EQ(pacat.exitCode(), 0) << pacat.readAllStandardError().toStdString();
}

// A tone with 10 ms raised-cosine edges, so that no click overshoots its level.
QByteArray tone(double seconds, double hz, double amplitude) {
  const AudioFormat f{16000, 1, SampleType::Int16};
  const double ramp = 0.01;
  return audio::render(f, 0, static_cast<std::size_t>(seconds * 16000), [=](double t) {
    const double edge = std::min({1.0, t / ramp, (seconds - t) / ramp});
    const double gain = 0.5 - 0.5 * std::cos(M_PI * std::max(0.0, edge));
    return gain * amplitude * std::sin(2.0 * M_PI * hz * t);
  });
}

// The loud stretch of a take: [first, last] sample at or above `level`.
std::pair<std::size_t, std::size_t> loudStretch(const std::vector<std::int16_t>& s, int level) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::abs(int(s[i])) >= level) {
      first = std::min(first, i);
      last = i;
    }
  }
  return {first, last};
}

struct Captured {
  QByteArray take;
  QByteArray streamed;
  float peak = 0;
  double seconds = 0;
};

// Records while `play` runs, with a margin on each side. The null sink's monitor
// starts delivering only after a while (it renders in large blocks until a
// low-latency stream plays), so playback waits for the first captured piece.
Captured record(AudioRecorder& recorder, const std::function<void()>& play) {
  Captured c;
  std::mutex m;
  recorder.setOnChunk([&](const QByteArray& b) {
    std::lock_guard l(m);
    c.streamed += b;
  });
  QElapsedTimer clock;
  clock.start();
  recorder.start();
  EXPECT_TRUE(tovrin::test::waitUntil([&] {
    std::lock_guard l(m);
    return !c.streamed.isEmpty();
  }, 5s)) << "no audio arrived from the default source";
  tovrin::test::spin(200ms);
  play();
  tovrin::test::spin(400ms);
  recorder.setOnChunk(nullptr);
  c.take = recorder.stop();
  c.seconds = clock.elapsed() / 1000.0;
  c.peak = recorder.peak();
  return c;
}

void expectToneCaptured(const Captured& c, double seconds, double hz, double amplitude) {
  ASSERT_EQ(c.take.size() % 2, 0);
  EXPECT_EQ(c.streamed, c.take) << "every converted piece goes to onChunk and into the take";
  const auto s = audio::samples(c.take);
  // Never more audio than time passed, and the whole tone with its margins.
  EXPECT_LT(double(s.size()) / 16000, c.seconds + 0.05);
  EXPECT_GT(double(s.size()) / 16000, seconds + 0.2);

  const auto [first, last] = loudStretch(s, int(amplitude * 32768 * 0.5));
  ASSERT_LT(first, s.size()) << "the tone never arrived (peak " << c.peak << ")";
  EXPECT_NEAR(double(last - first) / 16000, seconds, 0.08);
  const std::size_t margin = 1600;  // skip the edges of the tone
  ASSERT_GT(last, first + 3 * margin);
  EXPECT_NEAR(audio::medianFrequency(s, first + margin, last - margin, 16000), hz, hz * 0.005);
  EXPECT_NEAR(audio::rms(s, first + margin, last - margin), amplitude * 32768 / std::sqrt(2.0),
              amplitude * 32768 * 0.1);
  EXPECT_NEAR(c.peak, amplitude, amplitude * 0.12);
}

TEST(AudioRecorderSession, TheDefaultSourceIsAskedOfPulseAudio) {
  EXPECT_EQ(PulseAudioInput::defaultSourceName(), QByteArray("tovrin_mic"));
  PulseAudioInput input;
  EXPECT_EQ(input.prepare(AudioRecorder::targetFormat), AudioRecorder::targetFormat)
      << "PulseAudio converts to 16 kHz mono s16 for us";
  EXPECT_EQ(input.deviceId(), QByteArray("tovrin_mic"));
}

TEST(AudioRecorderSession, AToneIntoTheSinkArrivesAtItsPitchLevelAndLength) {
  AudioRecorder recorder;
  const Captured c = record(recorder, [] { playIntoSink(tone(1.0, 1000.0, 0.5)); });
  expectToneCaptured(c, 1.0, 1000.0, 0.5);
}

TEST(AudioRecorderSession, ADeviceFormatThatNeedsConvertingGivesTheSameTone) {
  // A device that only offers 48 kHz stereo float: our own resampler does the work.
  class FortyEightKilohertz : public tovrin::platform::AudioInput {
   public:
    AudioFormat prepare(const AudioFormat&) override { return real.prepare({48000, 2, SampleType::Float}); }
    void start(int frames, BufferHandler h) override { real.start(frames * 3, std::move(h)); }
    void stop() override { real.stop(); }
    PulseAudioInput real;
  };
  auto input = std::make_shared<FortyEightKilohertz>();
  AudioRecorder recorder(input);
  const Captured c = record(recorder, [] { playIntoSink(tone(0.8, 440.0, 0.4)); });
  expectToneCaptured(c, 0.8, 440.0, 0.4);
}

TEST(AudioRecorderSession, SpeechIsCapturedAndSilenceBeforeItIsSilent) {
  QTemporaryDir dir;
  const QString wav = dir.filePath(QStringLiteral("speech.wav"));
  ASSERT_EQ(QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wav, QStringLiteral("testing one two three")}), 0);
  AudioRecorder recorder;
  const Captured c = record(recorder, [&] {
    ASSERT_EQ(QProcess::execute(QStringLiteral("paplay"), {QStringLiteral("--device=tovrin_null"), wav}), 0);
  });
  const auto s = audio::samples(c.take);
  ASSERT_GT(s.size(), 16000u);
  EXPECT_GT(audio::peakAbs(s), 3000) << "speech is well above the silence threshold of 100";
  // Before playback the null sink gives digital silence: the speech starts well in.
  EXPECT_GT(audio::onset(s, 100), 1600u);
}

TEST(AudioRecorderSession, RepeatedTakesAreIndependentAndStopIsPrompt) {
  AudioRecorder recorder;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    recorder.start();
    tovrin::test::spin(std::chrono::milliseconds(150 + 100 * i));
    QElapsedTimer stopClock;
    stopClock.start();
    const QByteArray take = recorder.stop();
    EXPECT_LT(stopClock.elapsed(), 500);
    EXPECT_LT(take.size(), int((0.3 + 0.1 * i) * 32000)) << "a take never carries an earlier one";
    EXPECT_FALSE(recorder.running());
  }
  // A stop straight after start is safe and gives an (almost) empty take.
  recorder.start();
  EXPECT_LT(recorder.stop().size(), 3200);
}

}  // namespace
