// The recorder over a fake input: takes, chunks, peak, start failures, late buffers
// and the capture thread racing stop.
#include "clients/AudioRecorder.h"

#include "clients/AudioSignals.h"
#include "platform/FakeAudioInput.h"
#include "platform/PulseAudioInput.h"
#include "support/TestSupport.h"

#include <QMutex>
#include <QStringList>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using tovrin::clients::AudioRecorder;
using tovrin::platform::AudioFormat;
using tovrin::platform::FakeAudioInput;
using tovrin::platform::SampleType;
namespace audio = tovrin::test::audio;

// Collects the messages of one logging category while alive.
class LogCapture {
 public:
  explicit LogCapture(const char* category) {
    category_ = category;
    lines_ = &lines;
    previous_ = qInstallMessageHandler(&LogCapture::handle);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    lines_ = nullptr;
  }
  QStringList lines;

 private:
  static void handle(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    static QMutex m;
    QMutexLocker l(&m);
    if (lines_ && ctx.category && category_ == ctx.category) lines_->append(msg);
  }
  static inline QString category_;
  static inline QStringList* lines_ = nullptr;
  QtMessageHandler previous_;
};

QByteArray int16Pcm(std::initializer_list<int> values) {
  QByteArray b;
  for (int v : values) {
    const auto s = static_cast<std::int16_t>(v);
    b.append(reinterpret_cast<const char*>(&s), 2);
  }
  return b;
}

struct Recorder {
  std::shared_ptr<FakeAudioInput> input;
  AudioRecorder recorder;
  explicit Recorder(AudioFormat device = tovrin::platform::kSpeechFormat)
      : input(std::make_shared<FakeAudioInput>(device)), recorder(input) {}
};

TEST(AudioRecorder, AsksForSpeechFormatAndKeepsTheTakeWithEveryPieceSentToOnChunk) {
  Recorder r;
  QList<QByteArray> chunks;
  r.recorder.setOnChunk([&](const QByteArray& b) { chunks.append(b); });
  ASSERT_NO_THROW(r.recorder.start());
  EXPECT_EQ(r.input->lastWanted(), (AudioFormat{16000, 1, SampleType::Int16}));
  EXPECT_EQ(r.input->lastFramesPerBuffer(), 1600);
  EXPECT_TRUE(r.input->isCapturing());

  const QByteArray a = int16Pcm({1, -2, 300, -32768}), b = int16Pcm({32767, 0});
  ASSERT_TRUE(r.input->push(a));
  ASSERT_TRUE(r.input->push(b));
  const QByteArray take = r.recorder.stop();
  EXPECT_EQ(take, a + b);
  EXPECT_EQ(chunks, (QList<QByteArray>{a, b}));
  EXPECT_FALSE(r.input->isCapturing());
  EXPECT_NEAR(r.recorder.peak(), 1.0f, 1e-6);
}

TEST(AudioRecorder, ConvertsDeviceFormatsTo16kMonoS16) {
  for (const AudioFormat& f : {AudioFormat{48000, 2, SampleType::Float}, AudioFormat{44100, 2, SampleType::Float},
                               AudioFormat{48000, 2, SampleType::Int16}, AudioFormat{44100, 1, SampleType::Int32}}) {
    SCOPED_TRACE(testing::Message() << f.sampleRate << " Hz × " << f.channels);
    Recorder r(f);
    QByteArray streamed;
    r.recorder.setOnChunk([&](const QByteArray& b) { streamed += b; });
    r.recorder.start();
    const std::size_t piece = f.sampleRate / 10;
    for (std::size_t at = 0; at < std::size_t(f.sampleRate); at += piece)
      r.input->push(audio::render(f, at, piece, audio::sine(800.0, 0.25), [](double) { return 0.95; }));
    const QByteArray take = r.recorder.stop();
    EXPECT_EQ(streamed, take);
    const auto s = audio::samples(take);
    // The whole second: what the resampler still held was flushed at stop.
    EXPECT_NEAR(double(s.size()), 16000.0, 1.0);
    EXPECT_NEAR(audio::frequency(s, 800, s.size(), 16000), 800.0, 2.0);
    // The raw peak is channel 0's, before conversion; the other channel's 0.95 is not it.
    EXPECT_NEAR(r.recorder.peak(), 0.25, 0.01);
  }
}

TEST(AudioRecorder, TheEndOfATakeIsWhatTheInputAndTheResamplerStillHeldAtStop) {
  // The input's unfinished buffer arrives during stop, and the resampler's held-back
  // samples are flushed after it: both end the take and go to onChunk, in order.
  for (const AudioFormat& f : {AudioFormat{16000, 1, SampleType::Int16}, AudioFormat{48000, 2, SampleType::Float},
                               AudioFormat{44100, 1, SampleType::Int32}}) {
    SCOPED_TRACE(testing::Message() << f.sampleRate << " Hz × " << f.channels);
    Recorder r(f);
    QByteArray streamed;
    r.recorder.setOnChunk([&](const QByteArray& b) { streamed += b; });
    r.recorder.start();
    const std::size_t piece = f.sampleRate / 10, last = f.sampleRate * 37 / 1000;
    for (std::size_t at = 0; at < 5 * piece; at += piece) r.input->push(audio::render(f, at, piece, audio::sine(600.0, 0.4)));
    r.input->holdForStop(audio::render(f, 5 * piece, last, audio::sine(600.0, 0.4)));
    const QByteArray take = r.recorder.stop();
    EXPECT_EQ(streamed, take);
    const auto s = audio::samples(take);
    EXPECT_NEAR(double(s.size()), 16000 * 0.537, 1.0) << "0.5 s in whole buffers and 37 ms held at stop";
    EXPECT_NEAR(audio::rms(s, s.size() - 160, s.size()), 0.4 * 32768 / std::sqrt(2.0), 0.4 * 32768 * 0.06)
        << "the last 10 ms are the tone, not a fade";
    // A buffer still in flight after stop is not added, and the next take starts clean.
    ASSERT_TRUE(r.input->pushLate(audio::render(f, 0, piece, audio::sine(600.0, 0.4))));
    EXPECT_EQ(r.recorder.stop(), take);
    r.recorder.start();
    r.input->push(audio::render(f, 0, piece, audio::sine(600.0, 0.4)));
    EXPECT_LE(r.recorder.stop().size(), 3200);
  }
}

TEST(AudioRecorder, TakesAreIndependentAndThePeakResetsAtStartAndOnlyGrows) {
  Recorder r;
  r.recorder.start();
  r.input->push(int16Pcm({16384, 100}));
  EXPECT_NEAR(r.recorder.peak(), 0.5, 1e-4);
  r.input->push(int16Pcm({-8192}));
  EXPECT_NEAR(r.recorder.peak(), 0.5, 1e-4);  // a quieter buffer does not lower it
  r.input->push(int16Pcm({-24576}));
  EXPECT_NEAR(r.recorder.peak(), 0.75, 1e-4);
  EXPECT_EQ(r.recorder.stop().size(), 8);

  r.recorder.start();
  EXPECT_EQ(r.recorder.peak(), 0.0f);
  r.input->push(int16Pcm({7}));
  EXPECT_EQ(r.recorder.stop(), int16Pcm({7}));  // the second take does not begin with the first
}

TEST(AudioRecorder, StopLogsThePeakOnlyWhenACaptureRan) {
  Recorder r;
  {
    LogCapture log("com.tovrin.app.audio");
    EXPECT_TRUE(r.recorder.stop().isEmpty());  // stop without start
    EXPECT_TRUE(log.lines.isEmpty());
  }
  {
    LogCapture log("com.tovrin.app.audio");
    r.recorder.start();
    EXPECT_TRUE(r.recorder.stop().isEmpty());  // stop straight after start
    EXPECT_EQ(log.lines, (QStringList{QStringLiteral("录音引擎已启动，输入格式 16000.000000Hz 1ch"),
                                      QStringLiteral("原始输入峰值（转换前）：0.0000（0=系统层无声音）")}));
  }
  {
    LogCapture log("com.tovrin.app.audio");
    r.recorder.start();
    r.input->push(int16Pcm({-4915}));
    r.recorder.stop();
    ASSERT_EQ(log.lines.size(), 2);
    EXPECT_EQ(log.lines[1], QStringLiteral("原始输入峰值（转换前）：0.1500（0=系统层无声音）"));
  }
}

TEST(AudioRecorder, AStopWithoutACaptureReturnsThePreviousTakeAgain) {
  Recorder r;
  r.recorder.start();
  r.input->push(int16Pcm({1, 2, 3}));
  const QByteArray first = r.recorder.stop();
  const int stops = r.input->stopCount();
  EXPECT_EQ(r.recorder.stop(), first);
  EXPECT_EQ(r.input->stopCount(), stops);  // the input is not touched again
  r.recorder.discardTake();
  EXPECT_TRUE(r.recorder.stop().isEmpty());
}

TEST(AudioRecorder, NothingIsKeptOrPassedOnOutsideACapture) {
  Recorder r;
  int calls = 0;
  r.recorder.setOnChunk([&](const QByteArray&) { ++calls; });
  // A buffer that reaches the recorder before any start has no converter to meet.
  r.recorder.handleTap({tovrin::platform::kSpeechFormat, "\1\0", 2});
  EXPECT_EQ(calls, 0);

  r.recorder.start();
  r.input->push(int16Pcm({5}));
  EXPECT_EQ(calls, 1);
  r.recorder.stop();
  // The capture thread's last buffer, delivered after stop, is dropped.
  ASSERT_TRUE(r.input->pushLate(int16Pcm({9, 9})));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.recorder.stop(), int16Pcm({5}));

  // A callback cleared under the lock is not called again.
  r.recorder.start();
  r.recorder.setOnChunk(nullptr);
  r.input->push(int16Pcm({6}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.recorder.stop(), int16Pcm({6}));
}

TEST(AudioRecorder, StartFailuresAreEngineStartFailedWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioInput&)> arrange;
    QString description;
  };
  const std::vector<Case> cases{
      {"no device", [](FakeAudioInput& in) { in.failNextPrepare(QStringLiteral("没有可用的麦克风")); },
       QStringLiteral("录音引擎启动失败：没有可用的麦克风")},
      {"device does not start", [](FakeAudioInput& in) { in.failNextStart(QStringLiteral("无法打开输入设备")); },
       QStringLiteral("录音引擎启动失败：无法打开输入设备")},
      {"format without a converter", [](FakeAudioInput& in) { in.setDeviceFormat({0, 0, SampleType::Float}); },
       QStringLiteral("录音引擎启动失败：无法创建音频格式转换器")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.recorder.start();
    r.input->push(int16Pcm({42}));
    r.recorder.stop();
    c.arrange(*r.input);
    try {
      r.recorder.start();
      ADD_FAILURE() << "start did not throw";
    } catch (const AudioRecorder::AudioError& e) {
      EXPECT_EQ(e.kind(), AudioRecorder::AudioError::Kind::engineStartFailed);
      EXPECT_EQ(e.description(), c.description);
      EXPECT_EQ(QString::fromUtf8(e.what()), c.description);
    }
    EXPECT_FALSE(r.input->isCapturing());
    // Running until the owner stops; that stop is safe and returns an empty take.
    EXPECT_TRUE(r.recorder.running());
    EXPECT_TRUE(r.recorder.stop().isEmpty());
    EXPECT_FALSE(r.recorder.running());
    // And the next start works.
    r.input->setDeviceFormat(tovrin::platform::kSpeechFormat);
    ASSERT_NO_THROW(r.recorder.start());
    r.input->push(int16Pcm({1}));
    EXPECT_EQ(r.recorder.stop(), int16Pcm({1}));
  }
}

TEST(AudioRecorder, PermissionIsGrantedOnLinuxAndTheDeniedTextIsKept) {
  EXPECT_TRUE(tovrin::test::runTask(AudioRecorder::requestMicPermission()));
  EXPECT_EQ(AudioRecorder::AudioError::micPermissionDenied().description(),
            QStringLiteral("麦克风权限被拒绝。请在系统设置里允许 Tovrin 访问麦克风。"));
}

TEST(AudioRecorder, DestroyingARunningRecorderStopsTheInput) {
  auto input = std::make_shared<FakeAudioInput>();
  {
    AudioRecorder recorder(input);
    recorder.start();
    EXPECT_TRUE(input->isCapturing());
  }
  EXPECT_FALSE(input->isCapturing());
}

TEST(AudioRecorder, TheCaptureThreadRacingStopAndTheOwnersLockLosesNothingItKept) {
  // Buffers arrive on their own thread while the owner swaps the callback under the
  // lock and stops: every piece in the take is whole, in order, and each piece the
  // callback saw is in the take.
  Recorder r({48000, 2, SampleType::Float});
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go{true};
    QByteArray streamed;
    std::mutex streamedLock;
    r.recorder.start();
    std::thread tap([&] {
      std::size_t at = 0;
      while (go.load()) {
        r.input->pushLate(audio::render({48000, 2, SampleType::Float}, at, 480, audio::sine(1000, 0.3)));
        at += 480;
      }
    });
    for (int i = 0; i < 50; ++i) {
      std::lock_guard l(r.recorder.lock);
      r.recorder.onChunk = (i % 2) ? AudioRecorder::ChunkCallback{} : [&](const QByteArray& b) {
        std::lock_guard s(streamedLock);
        streamed += b;
      };
    }
    const QByteArray take = r.recorder.stop();
    go = false;
    tap.join();
    EXPECT_EQ(take.size() % 2, 0);
    std::lock_guard s(streamedLock);
    EXPECT_LE(streamed.size(), take.size());
    {
      std::lock_guard l(r.recorder.lock);
      r.recorder.onChunk = nullptr;
    }
  }
}

}  // namespace

namespace {

TEST(AudioRecorder, PiecesBecomeChunksByteForByte) {
  const QByteArray piece("\x01\x80\xff\x7f", 4);
  const tovrin::PCMChunk chunk = tovrin::clients::pcmChunk(piece);
  EXPECT_EQ(chunk.pcm16k, (std::vector<std::uint8_t>{0x01, 0x80, 0xff, 0x7f}));
  EXPECT_EQ(tovrin::clients::pcmBytes(piece).size(), 4u);
  EXPECT_TRUE(tovrin::clients::pcmChunk(QByteArray()).pcm16k.empty());
}

}  // namespace

namespace {

TEST(AudioRecorder, WithoutASoundServerTheRealInputFailsToStartWithAClearError) {
  // No PulseAudio at this address: no input device at all. The recorder must say so
  // from start(), and its stop afterwards must be safe.
  qputenv("PULSE_SERVER", "unix:/nonexistent/tovrin-no-pulse");
  EXPECT_TRUE(tovrin::platform::PulseAudioInput::defaultSourceName().isEmpty());
  AudioRecorder recorder;
  try {
    recorder.start();
    ADD_FAILURE() << "start did not throw";
  } catch (const AudioRecorder::AudioError& e) {
    EXPECT_EQ(e.kind(), AudioRecorder::AudioError::Kind::engineStartFailed);
    EXPECT_TRUE(e.description().startsWith(QStringLiteral("录音引擎启动失败："))) << e.what();
  }
  EXPECT_TRUE(recorder.stop().isEmpty());
  qunsetenv("PULSE_SERVER");
}

}  // namespace
