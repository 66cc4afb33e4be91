// The recorder against the session's real PulseAudio: the default source
// "tovrin_mic" is the monitor of the null sink "tovrin_null", so what is played into
// the sink is what the microphone hears.
#include "clients/AudioRecorder.h"

#include "clients/AudioSignals.h"
#include "platform/PulseAudioInput.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tovrin::clients::AudioRecorder;
using tovrin::platform::AudioFormat;
using tovrin::platform::PulseAudioInput;
using tovrin::platform::SampleType;
namespace audio = tovrin::test::audio;
using namespace std::chrono_literals;

// Plays 16 kHz mono s16le into the null sink and waits until it has been played.
void playIntoSink(const QByteArray& pcm) {
  // A deep playback buffer: the whole sound sits in the server at once, so a player that a
  // busy machine does not schedule in time cannot leave gaps in the tone.
  QProcess pacat;
  pacat.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=tovrin_null"),
                                        QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                                        QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=2000")});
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

// What onChunk handed over, from whichever thread it ran on.
class Streamed {
 public:
  void add(const QByteArray& b) {
    std::lock_guard l(m_);
    bytes_ += b;
  }
  QByteArray bytes() const {
    std::lock_guard l(m_);
    return bytes_;
  }

 private:
  mutable std::mutex m_;
  QByteArray bytes_;
};

// Starts a take whose pieces go to `streamed` and waits for the first of them. The
// null sink's monitor starts delivering only after a while (it renders in large
// blocks until a low-latency stream plays), so whatever is played waits for it.
void startHearing(AudioRecorder& recorder, Streamed& streamed) {
  recorder.setOnChunk([&](const QByteArray& b) { streamed.add(b); });
  recorder.start();
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return !streamed.bytes().isEmpty(); }, 5s))
      << "no audio arrived from the default source";
}

struct Captured {
  QByteArray take;
  QByteArray streamed;
  float peak = 0;
  double seconds = 0;
};

// Records while `play` runs, with a margin on each side.
Captured record(AudioRecorder& recorder, const std::function<void()>& play) {
  Captured c;
  Streamed streamed;
  QElapsedTimer clock;
  clock.start();
  startHearing(recorder, streamed);
  tovrin::test::spin(200ms);
  play();
  tovrin::test::spin(400ms);
  c.take = recorder.stop();
  recorder.setOnChunk(nullptr);
  c.streamed = streamed.bytes();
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

// The end of a take: a sound that ends shortly before stop() must be in the take
// whole, followed by the quiet up to the stop.
struct Ending {
  QByteArray take;
  double gapMs = 0;  // wall time from the end of playback to stop()
};

// Plays `pcm` (mono s16 at `rate`) into the sink during a take and stops `gap` after
// the player has handed its last sample to the server.
Ending recordEnding(AudioRecorder& recorder, const QByteArray& pcm, int rate, std::chrono::milliseconds gap) {
  Ending e;
  Streamed streamed;
  startHearing(recorder, streamed);
  tovrin::test::spin(200ms);

  // pacat exits once the sink has taken its last sample, so from then on the sound is
  // in the microphone's past. Waiting for it blocks this thread; capture goes on.
  QProcess pacat;
  pacat.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=tovrin_null"),
                                        QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(rate),
                                        QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
  EXPECT_TRUE(pacat.waitForStarted(5000));
  pacat.write(pcm);
  pacat.closeWriteChannel();
  EXPECT_TRUE(pacat.waitForFinished(15000));
  QElapsedTimer sinceEnd;
  sinceEnd.start();
  std::this_thread::sleep_for(gap);
  e.gapMs = sinceEnd.nsecsElapsed() / 1e6;
  e.take = recorder.stop();
  recorder.setOnChunk(nullptr);
  EXPECT_EQ(streamed.bytes(), e.take) << "the pieces handed over at stop go to onChunk as well";
  return e;
}

// What the end of a take kept of a sound whose stretch at or above `level` lasts
// `loudSeconds`: how much of that stretch is missing at its end, and how much audio
// follows it in the take. Audio lost before the stop = clipped + gap - trailing.
struct TailFigures {
  double clippedMs = 0;
  double trailingMs = 0;
  double lostMs = 0;
};

TailFigures tailFigures(const Ending& e, double loudSeconds, int level) {
  TailFigures f;
  const auto s = audio::samples(e.take);
  const auto [first, last] = loudStretch(s, level);
  EXPECT_LT(first, s.size()) << "the sound never arrived";
  if (first >= s.size()) return f;
  f.clippedMs = std::max(0.0, (loudSeconds - double(last + 1 - first) / 16000) * 1000);
  f.trailingMs = double(s.size() - 1 - last) / 16.0;
  f.lostMs = std::max(0.0, f.clippedMs + e.gapMs - f.trailingMs);
  std::cout << "gap " << e.gapMs << " ms: clipped " << f.clippedMs << " ms, " << f.trailingMs
            << " ms after the sound, lost " << f.lostMs << " ms\n";
  return f;
}

TEST(AudioRecorderSession, AToneEndingJustBeforeTheStopIsKeptWhole) {
  // A 1 kHz tone at half scale: with its 10 ms raised-cosine edges it stays at or
  // above a quarter scale for its length less about 5.25 ms at each end.
  const double seconds = 0.6;
  const QByteArray sound = tone(seconds, 1000.0, 0.5);
  AudioRecorder recorder;
  for (auto gap : {20ms, 35ms, 50ms}) {
    SCOPED_TRACE(testing::Message() << "stop " << gap.count() << " ms after the tone");
    const TailFigures f = tailFigures(recordEnding(recorder, sound, 16000, gap), seconds - 0.0105, 8192);
    EXPECT_LT(f.clippedMs, 3.0) << "the whole tone is in the take";
    EXPECT_GT(f.trailingMs, 5.0) << "and so is its fade-out";
    EXPECT_LE(f.lostMs, 10.0);
  }
}

// espeak-ng's speech at its own 22.05 kHz, cut right after the last audible sample.
QByteArray spokenWord(const QString& text, std::size_t* audibleSamples) {
  QTemporaryDir dir;
  const QString wav = dir.filePath(QStringLiteral("word.wav"));
  EXPECT_EQ(QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wav, text}), 0);
  QFile f(wav);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray file = f.readAll();
  const qsizetype data = file.indexOf("data");
  EXPECT_GT(data, 0);
  if (data <= 0) return {};
  const auto [first, last] = loudStretch(audio::samples(file.mid(data + 8)), 1000);
  *audibleSamples = last + 1 - first;
  return file.mid(data + 8, qsizetype(last + 1) * 2);
}

TEST(AudioRecorderSession, SpeechEndingJustBeforeTheStopIsKeptWhole) {
  AudioRecorder recorder;
  for (const char* word : {"seven", "stop"}) {
    SCOPED_TRACE(word);
    std::size_t audible = 0;
    const QByteArray speech = spokenWord(QString::fromLatin1(word), &audible);
    ASSERT_GT(audible, 2205u);
    const TailFigures f = tailFigures(recordEnding(recorder, speech, 22050, 30ms), audible / 22050.0, 1000);
    EXPECT_LT(f.clippedMs, 5.0) << "the last sound of the word is in the take";
    EXPECT_LE(f.lostMs, 10.0);
  }
}

// pactl against the session's server; its output.
QString pactl(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("pactl"), args);
  EXPECT_TRUE(p.waitForFinished(10000));
  EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

int sourceOutputCount() {
  return int(pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")})
                 .split('\n', Qt::SkipEmptyParts)
                 .size());
}

// A second microphone for the length of a test; the session's own stays the default
// afterwards.
class SecondMicrophone {
 public:
  SecondMicrophone() {
    module_ = pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                     QStringLiteral("master=tovrin_null.monitor"), QStringLiteral("source_name=tovrin_mic2"),
                     QStringLiteral("source_properties=device.description=TovrinSecondMic")});
  }
  ~SecondMicrophone() {
    pactl({QStringLiteral("set-default-source"), QStringLiteral("tovrin_mic")});
    if (!module_.isEmpty()) unload();
  }
  void unload() {
    pactl({QStringLiteral("unload-module"), module_});
    module_.clear();
  }

 private:
  QString module_;
};

// Starts a capture and waits for its first bytes.
bool records(PulseAudioInput& input) {
  std::atomic<int> bytes{0};
  input.prepare(AudioRecorder::targetFormat);
  input.start(AudioRecorder::kFramesPerBuffer, [&](const tovrin::platform::AudioBuffer& b) { bytes += int(b.bytes); });
  const bool arrived = tovrin::test::waitUntil([&] { return bytes.load() > 0; }, 5s);
  input.stop();
  return arrived;
}

// Every libpulse loop is run and freed the way libpulse allows: an input dropped at any
// moment of its life (still connecting, prepared, its stream still being set up, while it
// captures, once stopped) and a default-source query cut short at any point all end
// cleanly, many times over; libpulse aborts the process on a loop freed in a state it
// does not allow.
TEST(AudioRecorderSession, AnInputDroppedAtAnyMomentAndAQueryCutShortEndCleanly) {
  const auto ignore = [](const tovrin::platform::AudioBuffer&) {};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    { PulseAudioInput connecting; }
    {
      PulseAudioInput prepared;
      prepared.prepare(AudioRecorder::targetFormat);
    }
    {
      PulseAudioInput starting;
      starting.prepare(AudioRecorder::targetFormat);
      starting.start(AudioRecorder::kFramesPerBuffer, ignore);
    }
    {
      PulseAudioInput capturing;
      std::atomic<int> bytes{0};
      capturing.prepare(AudioRecorder::targetFormat);
      capturing.start(AudioRecorder::kFramesPerBuffer,
                      [&](const tovrin::platform::AudioBuffer& b) { bytes += int(b.bytes); });
      EXPECT_TRUE(tovrin::test::waitUntil([&] { return bytes.load() > 0; }, 5s));
    }
    {
      PulseAudioInput stopped;
      EXPECT_TRUE(records(stopped));
    }
    // From nothing at all to most of the way: the query is cut at a different point each time.
    PulseAudioInput::defaultSourceName(std::chrono::milliseconds(round));
  }
  EXPECT_EQ(PulseAudioInput::defaultSourceName(), QByteArray("tovrin_mic"));
}

TEST(AudioRecorderSession, TheDefaultSourceIsFollowedAsTheUserChangesIt) {
  PulseAudioInput input;
  ASSERT_TRUE(input.waitUntilKnown(5s));
  EXPECT_EQ(input.knownDefaultSource(), QByteArray("tovrin_mic"));
  {
    SecondMicrophone second;
    pactl({QStringLiteral("set-default-source"), QStringLiteral("tovrin_mic2")});
    ASSERT_TRUE(tovrin::test::waitUntil([&] { return input.knownDefaultSource() == "tovrin_mic2"; }, 5s));
    input.prepare(AudioRecorder::targetFormat);
    EXPECT_EQ(input.deviceId(), QByteArray("tovrin_mic2"));
    EXPECT_EQ(input.deviceDescription(), QStringLiteral("TovrinSecondMic"));

    EXPECT_TRUE(records(input)) << "the chosen microphone records";
    EXPECT_EQ(input.deviceId(), QByteArray("tovrin_mic2"));

    // The default microphone goes away: the server picks another default (here the
    // sink's monitor, which is no microphone), and the input falls back to the first
    // real microphone.
    second.unload();
    ASSERT_TRUE(tovrin::test::waitUntil([&] { return input.knownDefaultSource() != "tovrin_mic2"; }, 5s));
    input.prepare(AudioRecorder::targetFormat);
    EXPECT_EQ(input.deviceId(), QByteArray("tovrin_mic"));
  }
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return input.knownDefaultSource() == "tovrin_mic"; }, 5s));
}

// Stops the session's sound server (SIGSTOP) for the life of the guard; a watchdog
// lets it go on after `limit` whatever happens, so a hang fails instead of stalling.
class FrozenServer {
 public:
  explicit FrozenServer(std::chrono::seconds limit) {
    QFile pidFile(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pulse/pid"));
    if (pidFile.open(QIODevice::ReadOnly)) pid_ = pidFile.readAll().trimmed().toInt();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    watchdog_ = std::thread([this, limit] {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, limit, [this] { return thawed_; })) {
        ::kill(pid_, SIGCONT);
        firedByWatchdog_ = true;
      }
    });
  }
  ~FrozenServer() { thaw(); }
  bool frozen() const { return pid_ > 0; }
  bool firedByWatchdog() const { return firedByWatchdog_; }
  void thaw() {
    if (pid_ <= 0) return;
    {
      std::lock_guard l(m_);
      thawed_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::thread watchdog_;
  std::mutex m_;
  std::condition_variable cv_;
  bool thawed_ = false;
  std::atomic<bool> firedByWatchdog_{false};
};

// A take that lasts until the first audio has arrived, and a little more.
QByteArray shortTake(AudioRecorder& recorder) {
  Streamed streamed;
  startHearing(recorder, streamed);
  tovrin::test::spin(50ms);
  const QByteArray take = recorder.stop();
  recorder.setOnChunk(nullptr);
  return take;
}

TEST(AudioRecorderSession, ASoundServerThatDoesNotAnswerDoesNotHoldTheKeyPress) {
  AudioRecorder recorder;
  ASSERT_FALSE(shortTake(recorder).isEmpty());
  const int outputsBefore = sourceOutputCount();
  {
    FrozenServer frozen(20s);
    ASSERT_TRUE(frozen.frozen()) << "no pid file for the session's PulseAudio";
    QElapsedTimer clock;
    clock.start();
    EXPECT_NO_THROW(recorder.start()) << "the microphone is known; the stream comes when the server answers";
    const double startMs = clock.nsecsElapsed() / 1e6;
    clock.restart();
    const QByteArray take = recorder.stop();
    const double stopMs = clock.nsecsElapsed() / 1e6;
    std::cout << "frozen server: start " << startMs << " ms, stop " << stopMs << " ms\n";
    EXPECT_FALSE(frozen.firedByWatchdog()) << "start and stop returned while the server was stopped";
    EXPECT_TRUE(take.isEmpty());
  }
  // Once the server runs again the stream it was asked for is closed there, and the
  // next take records as usual.
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return sourceOutputCount() == outputsBefore; }, 10s))
      << "a stream the server accepted late is left open";
  EXPECT_GT(shortTake(recorder).size(), 3200);
}

// A sound server of the test's own on a private socket, with a null sink whose
// monitor is remapped to "private_mic"; clients of this process reach it while alive.
class PrivateSoundServer {
 public:
  PrivateSoundServer() : previous_(qgetenv("PULSE_SERVER")), hadPrevious_(qEnvironmentVariableIsSet("PULSE_SERVER")) {
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(dir_.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PULSE_SERVER", ("unix:" + socket()).toUtf8());
  }
  ~PrivateSoundServer() {
    stop();
    if (hadPrevious_) qputenv("PULSE_SERVER", previous_);
    else qunsetenv("PULSE_SERVER");
  }
  QString socket() const { return dir_.filePath(QStringLiteral("native")); }

  void start() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.remove(QStringLiteral("PULSE_SERVER"));
    // Off the session bus, where the session's own server holds PulseAudio's name.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    daemon_.setProcessEnvironment(env);
    daemon_.setProcessChannelMode(QProcess::MergedChannels);
    daemon_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                   QStringLiteral("-n"), QStringLiteral("--use-pid-file=no"),
                   QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=%1").arg(socket()),
                   QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=private_null"),
                   QStringLiteral("-L"), QStringLiteral("module-remap-source master=private_null.monitor source_name=private_mic")});
    ASSERT_TRUE(daemon_.waitForStarted(5000));
    ASSERT_TRUE(tovrin::test::waitUntil([] {
      QProcess probe;
      probe.setStandardOutputFile(QProcess::nullDevice());
      probe.setStandardErrorFile(QProcess::nullDevice());
      probe.start(QStringLiteral("pactl"), {QStringLiteral("info")});
      return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    }, 10s)) << log().toStdString();
  }
  void stop() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }
  QByteArray log() { return daemon_.readAll(); }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QByteArray previous_;
  bool hadPrevious_;
};

TEST(AudioRecorderSession, TheConnectionComesBackWhenTheSoundServerRestarts) {
  PrivateSoundServer server;
  server.start();
  PulseAudioInput input;
  ASSERT_TRUE(input.waitUntilKnown(10s));
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return !input.knownDefaultSource().isEmpty(); }, 5s));
  EXPECT_TRUE(records(input));
  EXPECT_EQ(input.deviceId(), QByteArray("private_mic"));

  // The server goes away in the middle of a take: the take ends, nothing hangs, and
  // a start says there is no sound server.
  std::atomic<int> bytes{0};
  input.prepare(AudioRecorder::targetFormat);
  input.start(AudioRecorder::kFramesPerBuffer, [&](const tovrin::platform::AudioBuffer& b) { bytes += int(b.bytes); });
  server.stop();
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return input.knownDefaultSource().isEmpty(); }, 5s));
  input.stop();
  try {
    input.prepare(AudioRecorder::targetFormat);
    ADD_FAILURE() << "prepare did not throw";
  } catch (const tovrin::platform::AudioInputError& e) {
    EXPECT_EQ(e.text(), QStringLiteral("无法连接声音服务"));
  }

  // Back again: found without anyone asking, and it records.
  server.start();
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return !input.knownDefaultSource().isEmpty(); }, 15s))
      << server.log().toStdString();
  EXPECT_TRUE(records(input));
}

// Wall and CPU time of start() and stop() once the recorder has met the sound
// server: what a key press and a key release cost the main thread. Measured, never
// asserted.
TEST(AudioRecorderSession, MeasuresStartAndStopTimes) {
  auto threadCpuNs = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
  };
  auto processCpuNs = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
  };
  AudioRecorder recorder;
  recorder.start();  // the first start may wait for the server's first answer
  tovrin::test::spin(100ms);
  recorder.stop();

  std::vector<double> startWall, startCpu, startProcessCpu, stopWall, stopCpu;
  for (int i = 0; i < 25; ++i) {
    tovrin::test::spin(30ms);
    QElapsedTimer wall;
    double cpu = threadCpuNs(), pcpu = processCpuNs();
    wall.start();
    recorder.start();
    startWall.push_back(wall.nsecsElapsed() / 1e6);
    startCpu.push_back((threadCpuNs() - cpu) / 1e6);
    startProcessCpu.push_back((processCpuNs() - pcpu) / 1e6);
    tovrin::test::spin(60ms);
    cpu = threadCpuNs();
    wall.restart();
    recorder.stop();
    stopWall.push_back(wall.nsecsElapsed() / 1e6);
    stopCpu.push_back((threadCpuNs() - cpu) / 1e6);
  }
  auto describe = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return QString::asprintf("median %.2f ms, max %.2f ms", v[v.size() / 2], v.back()).toStdString();
  };
  std::cout << "start wall: " << describe(startWall) << "; calling thread CPU: " << describe(startCpu)
            << "; process CPU: " << describe(startProcessCpu) << "\n"
            << "stop wall: " << describe(stopWall) << "; calling thread CPU: " << describe(stopCpu) << "\n";
}

}  // namespace
