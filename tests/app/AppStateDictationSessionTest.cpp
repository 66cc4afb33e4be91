// One real dictation on the headless desktop: right Alt held through XTest, speech from
// espeak-ng played into the null sink that is the session's microphone, streamed to a
// loopback realtime service; the release hands the service's transcript on to cleaning.
// Also measures the two latencies the user feels at the key: press → recording (audio
// running, HUD shown) and release → the take stopped and handed to recognition.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include "app/AppTestRig.h"
#include "clients/LoopbackRealtimeServer.h"
#include "desktop/XTestKeysFixture.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::int64_t peakOf(const QByteArray& pcm) { return AppState::pcmPeak(pcm); }

struct Latency {
  double wallMs = 0;       // from the key event to the step being done
  double mainCpuMs = 0;    // main-thread CPU spent handling it
  double processCpuMs = 0; // whole-process CPU over the same stretch
};

struct Measured {
  std::vector<Latency> press, release;
  std::vector<Latency> pressToPump;  // the key event reaching the coordinator
  std::vector<Latency> snapshot, audioStart, hudShow;  // the key-down effects, each
};

void report(const char* what, const std::vector<Latency>& v) {
  if (v.empty()) return;
  std::vector<double> wall, cpu, proc;
  for (const auto& l : v) {
    wall.push_back(l.wallMs);
    cpu.push_back(l.mainCpuMs);
    proc.push_back(l.processCpuMs);
  }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  std::printf("[perf] %s: n=%zu wall median %.2f ms (max %.2f), main-thread CPU median %.2f ms, process CPU median %.2f ms\n",
              what, v.size(), median(wall), *std::max_element(wall.begin(), wall.end()), median(cpu), median(proc));
  ::testing::Test::RecordProperty(std::string(what) + "_wall_median_ms", std::to_string(median(wall)));
  ::testing::Test::RecordProperty(std::string(what) + "_cpu_median_ms", std::to_string(median(cpu)));
}

class AppStateDictationSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.ok());
    ralt = keys.keycodeAt("RALT");
    ASSERT_NE(ralt, 0u);
    ASSERT_TRUE(dir.isValid());
    // The service: accepts, shows running text, and answers the end with its transcript.
    server.onFrame = [this](test::RealtimeConnection& c, const QJsonObject& e) {
      test::LoopbackRealtimeServer::acceptOnUpdate(c, e);
      const QString type = e.value("type").toString();
      if (type == "input_audio_buffer.append") {
        received += QByteArray::fromBase64(e.value("audio").toString().toLatin1());
        if (++appends == 5)
          c.send(QJsonObject{{"type", "conversation.item.input_audio_transcription.text"}, {"text", "testing"}});
      } else if (type == "session.finish") {
        c.send(QJsonObject{{"type", "conversation.item.input_audio_transcription.completed"},
                           {"transcript", kTranscript}});
        c.send(QJsonObject{{"type", "session.finished"}});
      }
    };
  }

  // The desktop's own services, with the secrets, model, network flag and realtime
  // endpoint of the test.
  AppServices realServices() {
    AppServices s = AppServices::forDesktop();
    s.dataRoot = dir.path();
    s.sounds = sounds;
    s.terminalAlert = std::make_shared<test::FakeTerminalAlert>();
    secrets->put(Keychain::kService, "dashscope", "sk-loopback");
    s.secrets = secrets;
    s.llm = std::make_shared<clients::FakeLLMProvider>();
    s.networkMonitor = &network;
    s.realtimeEndpoint = server.url().adjusted(QUrl::RemoveQuery);
    s.captureStallLimit = {};
    return s;
  }

  static inline const QString kTranscript = QStringLiteral("Testing one two three.");

  QTemporaryDir dir;
  test::XTestKeys keys;
  unsigned ralt = 0;
  test::LoopbackRealtimeServer server;
  QByteArray received;
  int appends = 0;
  std::shared_ptr<platform::FakeSoundPlayer> sounds = std::make_shared<platform::FakeSoundPlayer>();
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  clients::NetworkMonitor network{std::make_unique<platform::FakeReachability>()};
};

TEST_F(AppStateDictationSession, RightAltSpeechAndReleaseReachCleaningWithTheTranscript) {
  // The speech, as a file the sound server plays into the null sink.
  const QString wav = dir.filePath("speech.wav");
  ASSERT_EQ(QProcess::execute("espeak-ng", {"-w", wav, "testing one two three"}), 0);

  AppState app(realServices());
  Measured m;
  // Timestamps of the steps, taken on the main thread.
  Steady::time_point handled{}, shown{}, stopped{};
  double cpuAtHandled = 0, cpuAtShown = 0, cpuAtStop = 0, cpuAtStopped = 0;
  std::optional<std::string> rawAtCleaning;
  std::optional<DictationState> machineAtCleaning;
  app.setEffectObserver([&](const DictationEffect& e) {
    if (e.is<DictationEffect::SnapshotFrontmostApp>()) {
      handled = Steady::now();
      cpuAtHandled = threadCpuMs();
    } else if (e.is<DictationEffect::StopAudioAndTranscribe>()) {
      cpuAtStop = threadCpuMs();
    } else if (e.is<DictationEffect::RunCleanup>()) {
      rawAtCleaning = app.session().raw;
      machineAtCleaning = app.machine();
    }
  });
  Steady::time_point snapshotDone{}, audioDone{};
  app.setEffectDoneObserver([&](const DictationEffect& e) {
    if (e.is<DictationEffect::SnapshotFrontmostApp>()) {
      snapshotDone = Steady::now();
    } else if (e.is<DictationEffect::StartAudio>()) {
      audioDone = Steady::now();
    } else if (e.is<DictationEffect::ShowHUD>()) {
      shown = Steady::now();
      cpuAtShown = threadCpuMs();
    } else if (e.is<DictationEffect::StopAudioAndTranscribe>()) {
      stopped = Steady::now();
      cpuAtStopped = threadCpuMs();
    }
  });

  app.bootstrap();
  ASSERT_EQ(app.phase(), Phase::idle());
  ASSERT_TRUE(test::waitUntil([&] { return app.report().has_value(); }, 5s));
  EXPECT_TRUE(app.report()->echoPassed);

  // Holds right Alt for `hold` while `during` runs; records both latencies.
  auto holdKey = [&](std::chrono::milliseconds hold, const std::function<void()>& during) {
    shown = stopped = Steady::time_point{};
    const double procBefore = processCpuMs();
    const Steady::time_point pressed = keys.pressAndStamp(ralt);
    EXPECT_TRUE(test::waitUntil([&] { return shown != Steady::time_point{}; }, 15s)) << "no recording look";
    const double procAtShown = processCpuMs();
    m.press.push_back({ms(shown - pressed), cpuAtShown - cpuAtHandled, procAtShown - procBefore});
    m.pressToPump.push_back({ms(handled - pressed), 0, 0});
    m.snapshot.push_back({ms(snapshotDone - handled), 0, 0});
    m.audioStart.push_back({ms(audioDone - snapshotDone), 0, 0});
    m.hudShow.push_back({ms(shown - audioDone), 0, 0});
    EXPECT_TRUE(app.recorder().running()) << "hold " << m.press.size() << ": " << app.lastOutcome().toStdString()
                                          << " machine " << ::testing::PrintToString(app.machine());
    QElapsedTimer held;
    held.start();
    if (during) during();
    if (held.elapsed() < hold.count()) test::spin(std::chrono::milliseconds(hold.count() - held.elapsed()));
    const double procAtRelease = processCpuMs();
    const Steady::time_point released = Steady::now();
    keys.release(ralt);
    EXPECT_TRUE(test::waitUntil([&] { return stopped != Steady::time_point{}; }, 15s)) << "the take never stopped";
    m.release.push_back({ms(stopped - released), cpuAtStopped - cpuAtStop, processCpuMs() - procAtRelease});
  };

  auto speak = [&](const QString& file) {
    return [&, file] {
      // The sink's monitor needs a moment before it delivers in small pieces.
      test::spin(300ms);
      QProcess play;
      play.start("paplay", {"--device=tovrin_null", file});
      ASSERT_TRUE(play.waitForStarted(5000));
      ASSERT_TRUE(test::waitUntil([&] { return play.state() == QProcess::NotRunning; }, 15s));
      ASSERT_EQ(play.exitCode(), 0) << play.readAllStandardError().toStdString();
      test::spin(300ms);
    };
  };
  holdKey(500ms, speak(wav));
  ASSERT_TRUE(test::waitUntil([&] { return rawAtCleaning.has_value(); }, 10s))
      << "last outcome: " << app.lastOutcome().toStdString();
  EXPECT_EQ(*rawAtCleaning, kTranscript.toStdString());
  EXPECT_EQ(*machineAtCleaning, DictationState::processing(SessionMode::dictation, ProcessingPhase::cleaning));
  // The take's own recording is kept only until its text is delivered, never as waiting.
  EXPECT_EQ(app.rescueCount(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return app.rescue().items().empty(); }, 10s));
  // The service heard the speech, all of it: what it got is the take.
  ASSERT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(server.last()->types().filter("session.finish").size(), 1);
  EXPECT_EQ(server.last()->header("Authorization"), QByteArray("Bearer sk-loopback"));
  EXPECT_GT(peakOf(received), 2000);
  EXPECT_EQ(received.size(), app.session().pcm.size());
  EXPECT_GT(app.session().audioSeconds, 1.0);
  EXPECT_EQ(sounds->played.front(), platform::SoundCue::Tink);
  // The text is pasted before the next press counts (a press while injecting is ignored).
  ASSERT_TRUE(test::waitUntil([&] { return app.machine().is<DictationState::Idle>(); }, 10s));

  // More dictations for the latency figures.
  const QString shortWav = dir.filePath("short.wav");
  ASSERT_EQ(QProcess::execute("espeak-ng", {"-w", shortWav, "one two"}), 0);
  for (int i = 0; i < 5; ++i) {
    rawAtCleaning.reset();
    holdKey(400ms, speak(shortWav));
    ASSERT_TRUE(test::waitUntil([&] { return rawAtCleaning.has_value(); }, 10s))
        << "dictation " << i << ": " << app.lastOutcome().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return app.machine().is<DictationState::Idle>(); }, 10s));
  }
  EXPECT_EQ(server.connections().size(), 6u);
  report("key press -> coordinator has the event", m.pressToPump);
  report("  of which snapshotFrontmostApp", m.snapshot);
  report("  of which startAudio", m.audioStart);
  report("  of which showHUD", m.hudShow);
  report("key press -> recording started", m.press);
  report("key release -> stopAudioAndTranscribe done", m.release);
}

// The main thread is busy while right Alt goes down and, 1.05 s later, up again: the key
// listener sees both on time, and the coordinator, once free, handles them in order. The
// take ends at once (the key was held long enough) and nothing records on.
TEST_F(AppStateDictationSession, APressAndReleaseWhileTheMainThreadIsBusyEndTheTake) {
  AppState app(realServices());
  QStringList effects;
  app.setEffectObserver([&](const DictationEffect& e) {
    std::ostringstream os;
    os << e;
    effects << QString::fromStdString(os.str());
  });
  app.bootstrap();
  ASSERT_EQ(app.phase(), Phase::idle());
  ASSERT_TRUE(test::waitUntil([&] { return app.hotkeys().isListening(); }, 5s));

  // From here until both events wait in the queue, the main thread runs no events.
  auto queued = [&](std::size_t n) {
    const auto deadline = Steady::now() + 10s;  // generous: a busy machine
    while (app.hotkeys().events().size() < n) {
      if (Steady::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  keys.press(ralt);
  ASSERT_TRUE(queued(1)) << "the listener never saw the press";
  std::this_thread::sleep_for(1050ms);  // the user's hold, while we are busy
  keys.release(ralt);
  ASSERT_TRUE(queued(2)) << "the listener never saw the release";
  ASSERT_TRUE(app.machine().is<DictationState::Idle>()) << "nothing handled while busy";

  // Free again: the press starts the take and the queued release ends it.
  ASSERT_TRUE(test::waitUntil([&] { return !app.machine().is<DictationState::Idle>(); }, 5s));
  EXPECT_FALSE(app.machine().is<DictationState::Recording>()) << "the recording outlived its key";
  EXPECT_FALSE(app.recorder().running());
  EXPECT_TRUE(effects.contains("stopAudioAndTranscribe")) << effects.join(", ").toStdString();
  EXPECT_FALSE(effects.contains("cancelAudio")) << "held 1.05 s: not a tap";
}

}  // namespace
}  // namespace tovrin::app
