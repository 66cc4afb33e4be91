// Whole dictations on the headless desktop: right Alt held through XTest, the real X11
// platform, loopback recognition and language-model services, and text arriving in
// mousepad and lxterminal. Also the latency of our own work from the key release to the
// text in the target app.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app/AppState.h"
#include "app/PipelineTestTexts.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/LoopbackRealtimeServer.h"
#include "clients/NetworkMonitor.h"
#include "clients/QwenRealtimeWSSession.h"
#include "clients/URLSessionLLMClient.h"
#include "core/Uuid.h"
#include "desktop/ForeignWindowFixture.h"
#include "desktop/WindowFocusFixture.h"
#include "desktop/XTestKeysFixture.h"
#include "platform/FakeAudioInput.h"
#include "platform/FakeReachability.h"
#include "platform/FakeSecretStore.h"
#include "platform/FakeSoundPlayer.h"
#include "platform/ToolRunnerFixture.h"
#include "platform/X11WindowSystem.h"
#include "stores/Keychain.h"
#include "support/ChildRole.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using SteadyTime = std::chrono::steady_clock::time_point;

const QString kSpoken = QString::fromStdString(test::kSpoken);
const QString kCleaned = QString::fromStdString(test::kCleaned);

QByteArray chatReply(const QString& content) {
  const QJsonObject message{{"role", "assistant"}, {"content", content}};
  const QJsonObject choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  return QJsonDocument(QJsonObject{{"choices", QJsonArray{choice}}}).toJson(QJsonDocument::Compact);
}

QByteArray tone(int samples) {
  QByteArray b(samples * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    const qint16 v = (i % 2) ? 3000 : -3000;
    b[2 * i] = static_cast<char>(v & 0xFF);
    b[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return b;
}

// The moments of one dictation, on the steady clock.
struct Stamps {
  SteadyTime released, stopped, recognized, cleaned;
  std::optional<SteadyTime> llmRequestIn;
};

struct Desktop {
  QTemporaryDir dir;
  test::LoopbackHttpServer asrService, llmService;
  test::LoopbackRealtimeServer realtime;
  std::shared_ptr<platform::FakeAudioInput> audio = std::make_shared<platform::FakeAudioInput>();
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  platform::FakeReachability* reachability = nullptr;
  std::unique_ptr<clients::NetworkMonitor> network;
  std::shared_ptr<platform::WindowSystem> windows;
  std::unique_ptr<AppState> app;
  test::XTestKeys keys;
  QString heard = kSpoken;                       // what recognition hears
  std::function<QString(const QByteArray&)> model = [](const QByteArray&) { return kCleaned; };
  Stamps stamps;
  std::vector<std::unique_ptr<QProcess>> apps;  // killed when the test ends

  // `adjust` changes the desktop's services before the coordinator is built from them.
  explicit Desktop(const std::function<void(AppServices&)>& adjust = {}) {
    QFile f(dir.filePath("providers.json"));
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("providers.json");
    f.write(QStringLiteral(
                R"({"llm":[{"id":"6F1C2D8E-1111-4222-8333-444455556666","displayName":"L","baseURL":"%1",)"
                R"("keychainAccount":"dashscope","model":"m","extraHeaders":{},"providerKind":"custom"}],)"
                R"("asr":[{"id":"7A1C2D8E-1111-4222-8333-444455556666","displayName":"A","kind":"qwenASRFlash",)"
                R"("baseURL":"%2","model":"qwen3-asr-flash","keychainAccount":"dashscope","languageHints":[]}],)"
                R"("defaultLLMID":"6F1C2D8E-1111-4222-8333-444455556666",)"
                R"("defaultASRID":"7A1C2D8E-1111-4222-8333-444455556666"})")
                .arg(llmService.url("/v1").toString(), asrService.url("/v1").toString())
                .toUtf8());
    f.close();
    asrService.handle([this](const test::RecordedRequest&) { return test::ScriptedReply::json(200, chatReply(heard)); });
    llmService.handle([this](const test::RecordedRequest& r) {
      stamps.llmRequestIn = std::chrono::steady_clock::now();
      return test::ScriptedReply::json(200, chatReply(model(r.body)));
    });
    realtime.onFrame = [this](test::RealtimeConnection& c, const QJsonObject& e) {
      test::LoopbackRealtimeServer::acceptOnUpdate(c, e);
      if (e.value("type").toString() == "session.finish")
        c.send(QJsonObject{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", heard}});
      test::LoopbackRealtimeServer::finishOnFinish(c, e);
    };
    secrets->put(Keychain::kService, "dashscope", "sk-loopback");
    auto reach = std::make_unique<platform::FakeReachability>();
    reachability = reach.get();
    network = std::make_unique<clients::NetworkMonitor>(std::move(reach));

    AppServices s = AppServices::forDesktop();
    s.dataRoot = dir.path();
    s.audioInput = audio;
    s.secrets = secrets;
    s.sounds = std::make_shared<platform::FakeSoundPlayer>();
    s.networkMonitor = network.get();
    s.realtimeEndpoint = QUrl(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(realtime.url().port()));
    if (adjust) adjust(s);
    windows = s.windows;
    app = std::make_unique<AppState>(std::move(s));
    app->setEffectObserver([this](const DictationEffect& e) {
      const auto now = std::chrono::steady_clock::now();
      if (e.is<DictationEffect::StopAudioAndTranscribe>()) stamps.stopped = now;
      if (e.is<DictationEffect::RunCleanup>()) stamps.recognized = now;
      if (e.is<DictationEffect::RunInjection>()) stamps.cleaned = now;
    });
    app->bootstrap();
    waitUntil([&] { return app->phase() == Phase::idle(); }, 5s);
  }

  void setStreaming(bool on) {
    SettingsSnapshot s = app->settingsStore().settings();
    s.streamingEnabled = on;
    app->settingsStore().setSettings(s);
    app->settingsStore().save();
  }
  bool focus(std::uint64_t window) { return test::focusWindow(*windows, window); }
  ~Desktop() {
    for (auto& p : apps) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
  // Starts an app and returns its window once mapped and focused.
  std::optional<platform::WindowInfo> open(const QString& program, const QStringList& args, const QString& appID) {
    apps.push_back(std::make_unique<QProcess>());
    apps.back()->start(program, args);
    if (!apps.back()->waitForStarted(5000)) return std::nullopt;
    const std::optional<platform::WindowInfo> w = test::waitForApp(*windows, appID);
    if (!w || !focus(w->window)) return std::nullopt;
    return w;
  }
  std::optional<platform::WindowInfo> openMousepad() { return open("mousepad", {"--disable-server"}, "Mousepad"); }
  // lxterminal with a shell that writes the first line typed into it to `file`.
  std::optional<platform::WindowInfo> openLineReader(const QString& file) {
    const QString script = QStringLiteral("IFS= read -r line; printf %s \"$line\" > '%1'").arg(file);
    return open("lxterminal", {"--no-remote", "-e", "sh", "-c", script}, "Lxterminal");
  }
  bool finished() const {
    return app->machine().is<DictationState::Idle>() || app->machine().is<DictationState::Failed>();
  }
  // Holds right Alt (with Shift for command mode), speaking while it is down, and lets go.
  bool speakAndRelease(bool command = false) {
    stamps = {};
    const unsigned alt = keys.keycodeAt("RALT"), shift = keys.keycodeAt("LFSH");
    if (command) keys.press(shift);
    keys.press(alt);
    const bool recording = waitUntil([&] { return app->phase() == Phase::recording(); }, 15s);
    const auto recordingSeen = std::chrono::steady_clock::now();
    for (int i = 0; recording && i < 5; ++i) audio->push(tone(1600));  // 100 ms of speech each
    // Held until the speech is in the take, and longer than a tap (0.3 s) from the moment
    // the recording was seen to start, which is after the press.
    waitUntil([&] {
      std::lock_guard lock(app->recorder().lock);
      return app->recorder().pcmBuffer.size() >= 5 * 1600 * 2;
    }, 10s);
    waitUntil([&] { return std::chrono::steady_clock::now() - recordingSeen >= 350ms; });
    stamps.released = std::chrono::steady_clock::now();
    keys.release(alt);
    if (command) keys.release(shift);
    return recording;
  }
  // A whole dictation, to its end.
  bool dictate(bool command = false) { return speakAndRelease(command) && waitUntil([&] { return finished(); }, 15s); }
  // What mousepad holds: everything selected, read through PRIMARY.
  QString mousepadText() {
    test::runTool("xdotool", {"key", "--clearmodifiers", "ctrl+a"});
    QString text;
    waitUntil([&] {
      text = QString::fromUtf8(test::xclipRead("UTF8_STRING", "primary"));
      return !text.isEmpty();
    }, 3s);
    return text;
  }
};

double ms(SteadyTime from, SteadyTime to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

TEST(PipelineSession, StreamingAndOneShotDictationsReachMousepadWithTheClipboardBack) {
  Desktop d;
  const auto window = d.openMousepad();
  ASSERT_TRUE(window) << "mousepad never showed a focused window";

  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "one-shot");
    d.setStreaming(streaming);
    test::XclipOwner user("clipboard", "before 之前");
    ASSERT_TRUE(user.started());
    ASSERT_TRUE(d.focus(window->window));
    const auto historyBefore = d.app->history().tail().size();
    const auto countBefore = d.app->usage().dictationCount;
    ASSERT_TRUE(d.dictate());
    EXPECT_EQ(d.app->phase(), Phase::idle());
    EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("已注入 → Mousepad"));
    EXPECT_EQ(d.app->session().provenance, CleanupProvenance::cleaned());
    EXPECT_TRUE(waitUntil([&] { return test::xclipRead("UTF8_STRING") == QByteArray("before 之前"); }, 15s))
        << "the user's clipboard is back";
    EXPECT_EQ(d.app->history().tail().size(), historyBefore + 1);
    EXPECT_EQ(d.app->usage().dictationCount, countBefore + 1);
    EXPECT_EQ(d.mousepadText(), kCleaned) << "the text typed at the cursor";
    test::runTool("xdotool", {"key", "--clearmodifiers", "Delete"});
    test::spin(500ms);  // the next chord is not "another key within 0.3 s"
  }
  EXPECT_FALSE(d.realtime.connections().empty()) << "the streaming dictation went through the realtime service";
}

// The desktop tests' child editor: a QLineEdit in a process of its own that prints its
// window id and then every text it holds (hex-encoded).
struct ChildEditor {
  QProcess process;
  QByteArray out;
  std::uint64_t window = 0;

  ChildEditor() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOVRIN_CHILD_EDITOR", "lineedit");
    test::startChildRole(process, "PasteTargetEditor", env, QCoreApplication::applicationDirPath() + "/test_desktop_session");
    waitUntil([&] {
      out += process.readAllStandardOutput();
      const int at = out.indexOf("WID:");
      if (at >= 0 && out.indexOf('\n', at) > at) window = out.mid(at + 4, out.indexOf('\n', at) - at - 4).toULongLong();
      return window != 0;
    }, 15s);
  }
  ~ChildEditor() { close(); }
  void close() {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(3000);
  }
  // True once the field holds exactly `text`.
  bool waitForText(const QString& text) {
    const QByteArray expected = "TEXT:" + text.toUtf8().toHex() + "\n";
    return waitUntil([&] {
      out += process.readAllStandardOutput();
      return out.contains(expected);
    }, 5s);
  }
};

TEST(PipelineSession, AQtTextFieldInAnotherProcessGetsTheDictation) {
  ChildEditor editor;
  ASSERT_NE(editor.window, 0u) << "the child editor never showed its window";
  Desktop d;
  ASSERT_TRUE(d.focus(editor.window));
  ASSERT_TRUE(d.dictate());
  EXPECT_TRUE(editor.waitForText(kCleaned)) << "the field holds the cleaned text";
}

TEST(PipelineSession, CommandModeRewritesMousepadsSelection) {
  Desktop d;
  ASSERT_TRUE(d.openMousepad());
  test::runTool("xdotool", {"type", "--clearmodifiers", "hello wrld"});
  ASSERT_EQ(d.mousepadText(), QStringLiteral("hello wrld"));  // selected now
  d.heard = QString::fromUtf8("把拼写改正确");
  d.model = [](const QByteArray& body) {
    return body.contains("hello wrld") ? QStringLiteral("hello world") : QStringLiteral("?");
  };
  ASSERT_TRUE(d.dictate(true));
  EXPECT_EQ(d.app->phase(), Phase::idle());
  EXPECT_EQ(d.app->session().mode, SessionMode::command);
  EXPECT_EQ(d.mousepadText(), QStringLiteral("hello world"));
}

TEST(PipelineSession, AKeptCommandTakeIsRetriedAsARewriteOfMousepadsSelection) {
  Desktop d;
  ASSERT_TRUE(d.openMousepad());
  test::runTool("xdotool", {"type", "--clearmodifiers", "notes: hi all"});
  ASSERT_EQ(d.mousepadText(), QStringLiteral("notes: hi all"));  // selected now
  const QString rewrite = QStringLiteral("Dear all, the notes follow.");
  int asked = 0;
  // The recognition service fails the command once; later it hears the instruction.
  d.asrService.handle([&](const test::RecordedRequest&) {
    if (asked++ == 0) return test::ScriptedReply::json(500, R"({"error":{"message":"busy"}})");
    return test::ScriptedReply::json(200, chatReply(QStringLiteral("make this more formal")));
  });
  d.model = [&](const QByteArray& body) { return body.contains("notes: hi all") ? rewrite : QStringLiteral("?"); };
  ASSERT_TRUE(d.dictate(true));
  ASSERT_TRUE(d.app->phase().isFailed()) << d.app->lastOutcome().toStdString();
  ASSERT_EQ(d.app->rescue().items().size(), 1u);
  EXPECT_EQ(d.app->rescue().items().front().mode, TakeMode::command);
  EXPECT_EQ(d.mousepadText(), QStringLiteral("notes: hi all")) << "nothing typed; selected again";

  d.app->retryLatestRescue();
  ASSERT_TRUE(waitUntil([&] { return !d.app->retryRunning(); }, 15s));
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("重试成功"));
  EXPECT_EQ(d.mousepadText(), rewrite) << "the selection rewritten, the instruction not typed";
  EXPECT_TRUE(d.app->rescue().items().empty());
}

TEST(PipelineSession, LxterminalGetsTheDictationWithItsOwnPasteChord) {
  Desktop d;
  d.setStreaming(false);
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  ASSERT_TRUE(d.openLineReader(out));
  d.heard = QString::fromUtf8("echo 你好 world");
  ASSERT_TRUE(d.dictate());
  EXPECT_EQ(d.app->session().provenance, CleanupProvenance::skippedAppRule()) << "terminals skip cleanup";
  EXPECT_TRUE(d.llmService.requests().isEmpty());
  ASSERT_EQ(test::runTool("xdotool", {"key", "--clearmodifiers", "Return"}).exitCode, 0);
  QByteArray got;
  EXPECT_TRUE(waitUntil([&] {
    QFile f(out);
    if (f.open(QIODevice::ReadOnly)) got = f.readAll();
    return got == QByteArray("echo 你好 world");
  }, 5s)) << got.constData();
}

TEST(PipelineSession, AnOfflineTakeIsKeptAndRetriedIntoMousepad) {
  Desktop d;
  d.setStreaming(false);
  ASSERT_TRUE(d.openMousepad());
  d.reachability->set(platform::Reachability::State::Disconnected);
  ASSERT_TRUE(waitUntil([&] { return !d.network->isOnline(); }, 10s));
  ASSERT_TRUE(d.dictate());
  EXPECT_TRUE(d.app->phase().isFailed());
  EXPECT_EQ(d.app->rescueCount(), 1);
  EXPECT_TRUE(d.asrService.requests().isEmpty());

  d.reachability->set(platform::Reachability::State::Online);
  ASSERT_TRUE(waitUntil([&] { return d.network->isOnline(); }, 10s));
  waitUntil([&] { return d.app->phase() == Phase::idle(); }, 5s);
  d.app->retryLatestRescue();
  ASSERT_TRUE(waitUntil([&] { return !d.app->retryInFlight(); }, 15s));
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("重试成功"));
  EXPECT_EQ(d.app->rescueCount(), 0);
  EXPECT_EQ(d.mousepadText(), kCleaned);
}

// Our own time from the key release to the text in the target app: everything but the
// services' answers, which come at once from the loopback servers.
TEST(PipelineSession, LatencyFromReleaseToText) {
  Desktop d;
  ASSERT_TRUE(d.openMousepad());
  constexpr int kRuns = 9;
  for (const bool streaming : {true, false}) {
    d.setStreaming(streaming);
    std::vector<double> total, stop, recognition, cleanup, injection;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < kRuns; ++i) {
      ASSERT_TRUE(d.dictate());
      ASSERT_EQ(d.app->phase(), Phase::idle());
      const auto& t = d.app->injector().lastTimings();
      ASSERT_TRUE(t.textFetched) << "mousepad fetched the text";
      const Stamps s = d.stamps;
      total.push_back(ms(s.released, *t.textFetched));
      stop.push_back(ms(s.released, s.stopped));
      recognition.push_back(ms(s.stopped, s.recognized));
      cleanup.push_back(ms(s.recognized, s.cleaned));
      injection.push_back(ms(s.cleaned, *t.textFetched));
      test::spin(300ms);  // let the clipboard come back before the next one
    }
    getrusage(RUSAGE_SELF, &after);
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto cpu = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
    };
    std::printf(
        "[latency] %s, median of %d: release→text %.1f ms (stop %.1f, recognition %.1f, cleanup %.1f, "
        "injection %.1f); process CPU per dictation %.1f ms (incl. the loopback services and the 500 ms hold)\n",
        streaming ? "streaming" : "one-shot", kRuns, median(total), median(stop), median(recognition),
        median(cleanup), median(injection), (cpu(after) - cpu(before)) / kRuns);
    std::fflush(stdout);
  }
}

// ---- Our own share of release → text, and the main thread at a release

// Spans the services took to answer, as the coordinator waited for them.
struct ServiceSpans {
  std::vector<std::pair<SteadyTime, SteadyTime>> spans;
  double totalMs() const {
    double t = 0;
    for (const auto& [a, b] : spans) t += ms(a, b);
    return t;
  }
};

// A realtime session that times how long the service takes to answer its finish.
class TimedSession final : public clients::ASRSession {
 public:
  TimedSession(std::shared_ptr<clients::ASRSession> inner, std::shared_ptr<ServiceSpans> spans)
      : inner_(std::move(inner)), spans_(std::move(spans)) {
    QObject::connect(inner_.get(), &clients::ASRSession::partial, this, [this](const ASRPartial& p) { yieldPartial(p); });
    QObject::connect(inner_.get(), &clients::ASRSession::partialsFinished, this, [this] { finishPartials(); });
  }
  QCoro::Task<void> send(PCMChunk chunk) override {
    std::shared_ptr<clients::ASRSession> inner = inner_;
    co_await inner->send(std::move(chunk));
  }
  QCoro::Task<ASRResult> finish() override {
    std::shared_ptr<clients::ASRSession> inner = inner_;
    std::shared_ptr<ServiceSpans> spans = spans_;
    const SteadyTime asked = std::chrono::steady_clock::now();
    ASRResult r = co_await inner->finish();
    spans->spans.emplace_back(asked, std::chrono::steady_clock::now());
    co_return r;
  }
  QCoro::Task<void> cancel() override {
    std::shared_ptr<clients::ASRSession> inner = inner_;
    co_await inner->cancel();
  }

 private:
  std::shared_ptr<clients::ASRSession> inner_;
  std::shared_ptr<ServiceSpans> spans_;
};

// The chat client, timing every completion.
class TimedLLM final : public clients::LLMProviding {
 public:
  TimedLLM(std::shared_ptr<clients::LLMProviding> inner, std::shared_ptr<ServiceSpans> spans)
      : inner_(std::move(inner)), spans_(std::move(spans)) {}
  QCoro::Task<LLMReply> complete(std::vector<ChatMessage> messages, LLMProviderConfig config, std::string apiKey,
                                 double temperature, int maxTokens, std::chrono::milliseconds timeout) override {
    std::shared_ptr<clients::LLMProviding> inner = inner_;
    std::shared_ptr<ServiceSpans> spans = spans_;
    const SteadyTime asked = std::chrono::steady_clock::now();
    LLMReply r = co_await inner->complete(std::move(messages), std::move(config), std::move(apiKey), temperature,
                                          maxTokens, timeout);
    spans->spans.emplace_back(asked, std::chrono::steady_clock::now());
    co_return r;
  }
  QCoro::Task<std::vector<std::string>> listModels(LLMProviderConfig config, std::string apiKey) override {
    std::shared_ptr<clients::LLMProviding> inner = inner_;
    co_return co_await inner->listModels(std::move(config), std::move(apiKey));
  }
  QCoro::Task<ConnectivityReport> testConnectivity(LLMProviderConfig config, std::string apiKey) override {
    std::shared_ptr<clients::LLMProviding> inner = inner_;
    co_return co_await inner->testConnectivity(std::move(config), std::move(apiKey));
  }

 private:
  std::shared_ptr<clients::LLMProviding> inner_;
  std::shared_ptr<ServiceSpans> spans_;
};

QCoro::Task<std::shared_ptr<clients::ASRSession>> connectTimed(std::shared_ptr<ServiceSpans> spans, std::string key,
                                                              std::string model, ASRSessionConfig config,
                                                              QUrl endpoint, clients::RealtimeTiming timing) {
  auto session = std::make_shared<clients::QwenRealtimeWSSession>(std::move(key), std::move(model), std::move(config),
                                                                  std::move(endpoint), timing);
  co_await session->connect();
  co_return std::static_pointer_cast<clients::ASRSession>(std::make_shared<TimedSession>(session, spans));
}

// Services whose answer times are measured: the loopback realtime and chat services,
// behind the real clients.
std::function<void(AppServices&)> timedServices(std::shared_ptr<ServiceSpans> spans) {
  return [spans](AppServices& s) {
    s.llm = std::make_shared<TimedLLM>(std::make_shared<clients::URLSessionLLMClient>(), spans);
    const QUrl endpoint = s.realtimeEndpoint;
    const clients::RealtimeTiming timing = s.realtimeTiming;
    s.recognition.connectRealtime = [spans, endpoint, timing](std::string key, std::string model,
                                                              ASRSessionConfig config) {
      return connectTimed(spans, std::move(key), std::move(model), std::move(config), endpoint, timing);
    };
  };
}

// How late the main thread answers a ping sent every millisecond from another thread:
// the longest wait is the longest stall of the main thread while it watched.
class StallWatch {
 public:
  StallWatch() : thread_([this] { run(); }) {}
  ~StallWatch() {
    stop_ = true;
    thread_.join();
  }
  void reset() { longest_ = 0; }
  double longestMs() const { return longest_ / 1000.0; }
  // When the longest stall began.
  SteadyTime longestFrom() const { return SteadyTime(std::chrono::steady_clock::duration(longestFrom_.load())); }

 private:
  void run() {
    while (!stop_) {
      const auto sent = std::chrono::steady_clock::now();
      QMetaObject::invokeMethod(
          &receiver_,
          [this, sent] {
            const auto lag = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
            if (lag.count() > longest_) {
              longest_ = lag.count();
              longestFrom_ = sent.time_since_epoch().count();
            }
          },
          Qt::QueuedConnection);
      std::this_thread::sleep_for(1ms);
    }
  }
  QObject receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_{0};
  std::atomic<std::chrono::steady_clock::rep> longestFrom_{0};
  std::thread thread_;
};

// Waits for `done` with the event loop running all the time, as in the app: the test
// helpers' short sleeps between turns would add their own latency to every step measured.
bool waitLive(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QTimer tick;  // wakes the wait when `done` changes without an event of its own
  tick.start(2);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Release → text with the loopback services answering, minus the time the coordinator
// spent waiting for their answers: what Tovrin itself costs a dictation.
TEST(PipelineSession, OwnShareOfReleaseToText) {
  auto spans = std::make_shared<ServiceSpans>();
  Desktop d(timedServices(spans));
  ASSERT_TRUE(d.openMousepad());
  d.setStreaming(true);
  constexpr int kRuns = 11;
  StallWatch watch;
  std::vector<double> total, own, services, stalls, keyPath, recognition, cleanup, injection, coordinator;
  for (int i = 0; i < kRuns; ++i) {
    spans->spans.clear();
    ASSERT_TRUE(d.speakAndRelease());
    watch.reset();
    ASSERT_TRUE(waitLive([&] { return d.finished() && d.app->injector().lastTimings().textFetched; }, 15s));
    ASSERT_EQ(d.app->phase(), Phase::idle());
    ASSERT_EQ(d.app->lastOutcome(), QStringLiteral("已注入 → Mousepad"));
    const auto& t = d.app->injector().lastTimings();
    ASSERT_TRUE(t.textFetched) << "mousepad fetched the text";
    ASSERT_EQ(spans->spans.size(), 2u) << "one realtime finish and one chat completion";
    const Stamps st = d.stamps;
    total.push_back(ms(st.released, *t.textFetched));
    services.push_back(spans->totalMs());
    own.push_back(total.back() - services.back());
    stalls.push_back(watch.longestMs());
    keyPath.push_back(ms(st.released, st.stopped));
    recognition.push_back(ms(st.stopped, st.recognized) - ms(spans->spans[0].first, spans->spans[0].second));
    cleanup.push_back(ms(st.recognized, st.cleaned) - ms(spans->spans[1].first, spans->spans[1].second));
    injection.push_back(ms(st.cleaned, *t.textFetched));
    coordinator.push_back(ms(st.released, t.handedOver) - services.back());
    test::spin(300ms);  // the clipboard comes back before the next one
  }
  std::printf("[own share] streaming, median of %d: release→text %.1f ms, services' answers %.1f ms, "
              "Tovrin's own share %.1f ms (goal 5 ms): key release to stop %.1f, recognition %.1f, cleanup %.1f, "
              "paste until the app fetched the text %.1f; the coordinator's part, release until the paste is "
              "handed over, %.1f ms; longest main-thread stall after a release %.1f ms\n",
              kRuns, median(total), median(services), median(own), median(keyPath), median(recognition),
              median(cleanup), median(injection), median(coordinator), *std::max_element(stalls.begin(), stalls.end()));
  std::fflush(stdout);
}

// A twenty-minute take (38.4 MB of audio) streamed, then released: the main thread must
// keep answering (its copy for a retry is written elsewhere).
TEST(PipelineSession, MainThreadAtTheReleaseOfATwentyMinuteTake) {
  Desktop d;
  ASSERT_TRUE(d.openMousepad());
  d.setStreaming(true);
  const unsigned alt = d.keys.keycodeAt("RALT");
  d.keys.press(alt);
  ASSERT_TRUE(waitUntil([&] { return d.app->phase() == Phase::recording(); }, 15s));
  ASSERT_TRUE(waitUntil([&] { return d.app->hasStreamingSession(); }, 15s));
  constexpr int kSeconds = 20 * 60;
  const QByteArray second = tone(16000);
  for (int i = 0; i < kSeconds; ++i) {
    d.audio->push(second);
    if (i % 20 == 0) QCoreApplication::processEvents();
  }
  // All of it with the service before the release, so that what follows is the release alone.
  auto appended = [&] {
    const auto* c = d.realtime.last();
    return c ? static_cast<int>(c->frames.size()) - 1 : 0;  // after the session's update
  };
  ASSERT_TRUE(waitUntil([&] { return appended() >= kSeconds; }, 120s)) << appended() << " of " << kSeconds;
  StallWatch watch;
  waitLive([] { return false; }, 200ms);
  const double before = watch.longestMs();
  watch.reset();
  const auto released = std::chrono::steady_clock::now();
  d.keys.release(alt);
  ASSERT_TRUE(waitLive([&] { return d.finished(); }, 60s));
  const double atRelease = watch.longestMs();
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("已注入 → Mousepad"));
  EXPECT_TRUE(waitUntil([&] { return d.app->rescue().writesPending() == 0; }, 30s));
  EXPECT_TRUE(d.app->rescue().items().empty()) << "the delivered take's copy is gone";
  std::printf("[release stall] 20-minute take (%d bytes): release→text %.0f ms; longest main-thread stall "
              "from the release to the text %.1f ms, %.1f ms after the release (idle before: %.1f ms); stop at "
              "%.1f ms, recognized at %.1f, cleaned at %.1f, paste handed over at %.1f\n",
              kSeconds * 32000, ms(released, std::chrono::steady_clock::now()), atRelease,
              ms(released, watch.longestFrom()), before, ms(released, d.stamps.stopped), ms(released, d.stamps.recognized),
              ms(released, d.stamps.cleaned), ms(released, d.app->injector().lastTimings().handedOver));
  std::fflush(stdout);
}

// ---- Pastes from the menu while one of our own windows is in front

// A window of ours that takes the focus as the user clicks in it: the menu's own window
// on a desktop without a tray, or the settings window. A text field, so a paste that
// went into it would show.
struct OwnWindow {
  QLineEdit field;
  explicit OwnWindow(const QString& title) {
    field.setWindowTitle(title);
    field.resize(420, 60);
    field.show();
  }
};

TranscriptRecord lastRecord(const std::string& raw, const std::string& final) {
  TranscriptRecord r;
  r.id = Uuid::random();
  r.date = std::chrono::system_clock::now();
  r.raw = raw;
  r.final = final;
  r.asrProviderID = "qwen3-asr-flash";
  return r;
}

class MenuPasteSession : public ::testing::TestWithParam<const char*> {};

TEST_P(MenuPasteSession, PasteLastAndARetryReachTheAppTheUserWasLastIn) {
  ChildEditor editor;
  ASSERT_NE(editor.window, 0u) << "the child editor never showed its window";
  Desktop d;
  d.setStreaming(false);
  const QString first = QString::fromUtf8("上一条的文字");
  d.app->history().append(lastRecord("raw", first.toStdString()));
  ASSERT_TRUE(d.focus(editor.window));
  ASSERT_TRUE(waitUntil([&] { return d.app->lastForeignWindow() && d.app->lastForeignWindow()->window == editor.window; }, 15s))
      << "the active window is followed";

  OwnWindow ours(QString::fromUtf8(GetParam()));
  ASSERT_TRUE(d.focus(ours.field.winId()));
  d.app->pasteLastDictation();
  EXPECT_TRUE(waitUntil([&] { return d.app->lastOutcome() == QStringLiteral("已粘贴上一条"); }, 5s))
      << d.app->lastOutcome().toStdString();
  EXPECT_TRUE(editor.waitForText(first)) << "the text reached the field of the other process";

  // A kept take, retried from our window again.
  ASSERT_TRUE(d.app->rescue().save(tone(16000)));
  d.app->setRescueCount(1);
  ASSERT_TRUE(d.focus(ours.field.winId()));
  d.app->retryLatestRescue();
  ASSERT_TRUE(waitUntil([&] { return !d.app->retryRunning(); }, 15s));
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("重试成功"));
  EXPECT_TRUE(editor.waitForText(first + kCleaned));
  EXPECT_EQ(d.app->rescueCount(), 0);
  EXPECT_TRUE(ours.field.text().isEmpty()) << "nothing was pasted into our own window";
}

INSTANTIATE_TEST_SUITE_P(OurWindows, MenuPasteSession, ::testing::Values("Tovrin", "Tovrin 设置"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "MenuWindow" : "SettingsWindow");
                         });

TEST(MenuPasteSession, WithTheAppGoneTheTextWaitsOnTheClipboardAndTheRetryKeepsNothingBack) {
  Desktop d;
  d.setStreaming(false);
  std::uint64_t gone = 0;
  {
    ChildEditor editor;
    ASSERT_NE(editor.window, 0u);
    gone = editor.window;
    ASSERT_TRUE(d.focus(editor.window));
    ASSERT_TRUE(waitUntil([&] { return d.app->lastForeignWindow().has_value(); }, 15s));
  }  // closed
  // The server takes the window down when it notices the client has gone, in its own time.
  ASSERT_TRUE(waitUntil([&] { return !d.windows->isViewable(gone); }, 15s)) << "the editor's window stayed";
  OwnWindow ours(QStringLiteral("Tovrin"));
  ASSERT_TRUE(d.focus(ours.field.winId()));
  d.app->history().append(lastRecord("raw", "上一条"));
  d.app->pasteLastDictation();
  ASSERT_TRUE(waitUntil([&] { return d.app->lastOutcome() == QStringLiteral("已复制到剪贴板"); }, 5s))
      << d.app->lastOutcome().toStdString();
  EXPECT_EQ(test::xclipRead("UTF8_STRING"), QString::fromUtf8("上一条").toUtf8());

  ASSERT_TRUE(d.app->rescue().save(tone(16000)));
  d.app->setRescueCount(1);
  d.app->retryLatestRescue();
  ASSERT_TRUE(waitUntil([&] { return !d.app->retryRunning(); }, 15s));
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("重试成功，已复制到剪贴板"));
  EXPECT_EQ(test::xclipRead("UTF8_STRING"), kCleaned.toUtf8());
  test::spin(300ms);
  EXPECT_TRUE(ours.field.text().isEmpty()) << "nothing was pasted into our own window";
}

// ---- The window of the key press is closed, or left, before the paste

// Waits (blocking the main thread, as the app's own work does at this point) until the
// X server says `done`; generous, for a busy machine.
bool blockUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives `window` the focus from inside an effect, without running the event loop.
bool focusNow(platform::WindowSystem& windows, std::uint64_t window) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    windows.activate(window);
    if (blockUntil([&] {
          const auto front = windows.frontmost();
          return front && front->window == window;
        }, 3s))
      return true;
  }
  return false;
}

TEST(TargetGoneSession, AClosedTargetGetsNothingAndTheWindowBelowGetsNothingEither) {
  ChildEditor below;
  ChildEditor target;
  ASSERT_NE(below.window, 0u);
  ASSERT_NE(target.window, 0u);
  Desktop d;
  d.setStreaming(false);
  ASSERT_TRUE(d.focus(below.window));
  ASSERT_TRUE(d.focus(target.window));
  bool closed = false, belowFocused = false;
  // Once the text is ready, before the paste: the target closes and the window manager
  // hands the focus to the window below.
  d.app->setEffectObserver([&](const DictationEffect& e) {
    if (!e.is<DictationEffect::RunInjection>()) return;
    target.close();
    closed = blockUntil([&] { return !d.windows->isViewable(target.window); });
    belowFocused = focusNow(*d.windows, below.window);
  });
  test::XclipOwner user("clipboard", "before 之前");
  ASSERT_TRUE(user.started());
  ASSERT_TRUE(d.dictate());
  ASSERT_TRUE(closed) << "the target window never went away";
  ASSERT_TRUE(belowFocused);
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("目标窗口已关闭，已复制到剪贴板"));
  EXPECT_FALSE(d.app->injector().lastTimings().chordStarted) << "no paste chord went out";
  EXPECT_EQ(QString::fromUtf8(test::xclipRead("UTF8_STRING")), kCleaned) << "the text waits on the clipboard";
  ASSERT_FALSE(d.app->history().tail().empty());
  EXPECT_EQ(d.app->history().tail().back().final, test::kCleaned) << "the history keeps it";
  // The window below holds only what is typed into it now.
  test::runTool("xdotool", {"type", "--clearmodifiers", "z"});
  EXPECT_TRUE(below.waitForText(QStringLiteral("z"))) << "the window below got nothing of the dictation";
}

TEST(TargetGoneSession, AClosedTargetAboveAnXTermSendsTheXTermNoKey) {
  Desktop d;
  d.setStreaming(false);
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  const QString script = QStringLiteral("IFS= read -r line; printf %s \"$line\" > '%1'").arg(out);
  const auto xterm = d.open("xterm", {"-e", "sh", "-c", script}, "XTerm");
  ASSERT_TRUE(xterm) << "xterm never showed a focused window";
  ChildEditor target;
  ASSERT_NE(target.window, 0u);
  ASSERT_TRUE(d.focus(target.window));
  bool closed = false, xtermFocused = false;
  d.app->setEffectObserver([&](const DictationEffect& e) {
    if (!e.is<DictationEffect::RunInjection>()) return;
    target.close();
    closed = blockUntil([&] { return !d.windows->isViewable(target.window); });
    xtermFocused = focusNow(*d.windows, xterm->window);
  });
  ASSERT_TRUE(d.dictate());
  ASSERT_TRUE(closed && xtermFocused);
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("目标窗口已关闭，已复制到剪贴板"));
  EXPECT_FALSE(d.app->injector().lastTimings().chordStarted) << "no paste chord went out";
  // What the shell in the xterm reads is only what is typed now: no Ctrl+V came before it.
  ASSERT_EQ(test::runTool("xdotool", {"type", "--clearmodifiers", "z"}).exitCode, 0);
  ASSERT_EQ(test::runTool("xdotool", {"key", "--clearmodifiers", "Return"}).exitCode, 0);
  QByteArray got;
  EXPECT_TRUE(waitUntil([&] {
    QFile f(out);
    if (f.open(QIODevice::ReadOnly)) got = f.readAll();
    return !got.isEmpty();
  }, 5s));
  EXPECT_EQ(got, QByteArray("z")) << got.toHex().constData();
}

TEST(TargetGoneSession, WithTheFocusMovedToATerminalTheTerminalGetsItWithItsOwnChord) {
  Desktop d;
  d.setStreaming(false);
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  const auto terminal = d.openLineReader(out);
  ASSERT_TRUE(terminal) << "lxterminal never showed a focused window";
  ChildEditor target;
  ASSERT_NE(target.window, 0u);
  ASSERT_TRUE(d.focus(target.window));
  bool moved = false;
  d.app->setEffectObserver([&](const DictationEffect& e) {
    if (e.is<DictationEffect::RunInjection>()) moved = focusNow(*d.windows, terminal->window);
  });
  ASSERT_TRUE(d.dictate());
  ASSERT_TRUE(moved) << "the terminal never took the focus";
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("已注入 → Lxterminal"));
  ASSERT_EQ(test::runTool("xdotool", {"key", "--clearmodifiers", "Return"}).exitCode, 0);
  QByteArray got;
  EXPECT_TRUE(waitUntil([&] {
    QFile f(out);
    if (f.open(QIODevice::ReadOnly)) got = f.readAll();
    return got == kCleaned.toUtf8();
  }, 5s)) << "the terminal got \"" << got.toHex().constData() << "\" (a bare Ctrl+V would be 16)";
}

// The target closes and another program's new window gets its X id (the server gives the
// freed client slot, and so the same ids, to the next client): that window never asked
// for the text, and gets no key.
TEST(TargetGoneSession, ANewWindowUnderTheClosedTargetsIdGetsNothing) {
  Desktop d;
  d.setStreaming(false);
  auto target = std::make_unique<test::ForeignWindow>("TovrinTargetApp", 4000001);
  ASSERT_TRUE(target->ok());
  const std::uint64_t id = target->window();
  ASSERT_TRUE(d.focus(id));
  std::unique_ptr<test::ForeignWindow> newcomer;
  bool focused = false;
  d.app->setEffectObserver([&](const DictationEffect& e) {
    if (!e.is<DictationEffect::RunInjection>()) return;
    newcomer = target->closeAndReuseId("TovrinOtherApp", 4000002);
    focused = newcomer && focusNow(*d.windows, id);
  });
  ASSERT_TRUE(d.dictate());
  ASSERT_TRUE(newcomer) << "no new client got the closed window's id";
  ASSERT_TRUE(focused) << "the new window never took the focus";
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("目标窗口已关闭，已复制到剪贴板"));
  EXPECT_FALSE(d.app->injector().lastTimings().chordStarted) << "no paste chord went out";
  EXPECT_EQ(QString::fromUtf8(test::xclipRead("UTF8_STRING")), kCleaned) << "the text waits on the clipboard";
}

// A target minimised before the paste still exists: the text waits, and the user is told
// it is not in front, not that it closed.
TEST(TargetGoneSession, AMinimisedTargetIsNotCalledClosed) {
  Desktop d;
  d.setStreaming(false);
  test::ForeignWindow target("TovrinTargetApp", 4000003);
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(d.focus(target.window()));
  bool hidden = false;
  d.app->setEffectObserver([&](const DictationEffect& e) {
    if (!e.is<DictationEffect::RunInjection>()) return;
    target.minimise();
    hidden = blockUntil([&] { return !d.windows->isViewable(target.window()); });
  });
  ASSERT_TRUE(d.dictate());
  ASSERT_TRUE(hidden) << "the window manager never minimised the target";
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("目标窗口不在前台，已复制到剪贴板"));
  EXPECT_FALSE(d.app->injector().lastTimings().chordStarted) << "no paste chord went out";
  EXPECT_EQ(QString::fromUtf8(test::xclipRead("UTF8_STRING")), kCleaned) << "the text waits on the clipboard";
}

// ---- Escape while one of our questions is open, through the real key listener

QMessageBox* openQuestion() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

// Dictates until one of our questions opens, then presses Escape on the keyboard.
void escapeTheQuestion(Desktop& d) {
  ASSERT_TRUE(d.speakAndRelease());
  ASSERT_TRUE(waitUntil([&] { return openQuestion() != nullptr; }, 10s)) << "the question opened";
  // Escape goes to the window with the focus: wait for the window manager to give it the
  // question (generous: on a loaded machine it can take seconds).
  ASSERT_TRUE(waitUntil([&] { return openQuestion() && openQuestion()->isActiveWindow(); }, 30s))
      << "the question never got the focus";
  d.keys.tap(d.keys.keycodeAt("ESC"));
  EXPECT_TRUE(waitUntil([&] { return openQuestion() == nullptr; }, 5s)) << "Escape closed the question";
  EXPECT_TRUE(waitUntil([&] { return d.finished(); }, 5s));
}

TEST(PipelineSession, EscapeAnswersTheTerminalQuestionAndNothingIsPasted) {
  Desktop d;
  d.setStreaming(false);
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  ASSERT_TRUE(d.openLineReader(out));
  d.heard = QString::fromUtf8("echo one\necho two");  // two lines: the terminal question
  escapeTheQuestion(d);
  EXPECT_EQ(d.app->phase(), Phase::idle());
  EXPECT_FALSE(d.app->injector().lastTimings().chordStarted) << "no paste chord went out";
  EXPECT_FALSE(d.app->lastOutcome().startsWith(QStringLiteral("已注入")));
  EXPECT_FALSE(QFile::exists(out));
}

// The question is one of our windows: Escape there answers it with its Escape button
// ("保留原话", the words kept as spoken) and the dictation goes on.
TEST(PipelineSession, EscapeAnswersTheSnippetQuestionAndTheWordsAreKept) {
  Desktop d;
  d.setStreaming(false);
  ASSERT_TRUE(d.openMousepad());
  Snippet snippet;
  snippet.id = "snip_sign";
  snippet.trigger = "我的签名";
  snippet.body = "此致敬礼";
  snippet.requireConfirm = true;
  d.app->dictionaryStore().upsertSnippet(snippet);
  d.heard = QString::fromUtf8("最后加上我的签名");
  escapeTheQuestion(d);
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("已注入 → Mousepad"));
  // The stand-in model loses the snippet's token, so the transcript goes in as spoken.
  EXPECT_EQ(d.mousepadText(), QStringLiteral("最后加上我的签名")) << "the words kept, the snippet not inserted";
}

// ---- Escape while a take is being recognized

// The log lines of the coordinator, kept while it lives (other lines go on as before).
class StateLog {
 public:
  StateLog() {
    current_ = this;
    previous_ = qInstallMessageHandler(&StateLog::handle);
  }
  ~StateLog() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
  }
  bool contains(const QString& text) const { return lines_.join('\n').contains(text); }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (current_) current_->lines_ << message;
    if (current_ && current_->previous_) current_->previous_(type, context, message);
  }
  static inline StateLog* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  QStringList lines_;
};

// Holds the one-shot answer this long: the test's menu and window come and go meanwhile.
constexpr int kSlowRecognitionMs = 8000;

// A chat reply with `content`, held back `ms` before it is sent.
test::ScriptedReply heldChatReply(const QString& content, int ms) {
  test::ScriptedReply r = test::ScriptedReply::json(200, chatReply(content));
  r.delayMs = ms;
  return r;
}

// A tray menu of ours (the one Qt shows where the tray has no menu of its own) and the
// menu's own window (a desktop without a tray), each opened and closed with Escape while
// the take waits for its recognition: the take is delivered.
TEST(EscapeSession, OurMenuAndWindowClosedWithEscapeDuringRecognitionKeepTheTake) {
  Desktop d;
  d.setStreaming(false);
  const auto mousepad = d.openMousepad();
  ASSERT_TRUE(mousepad);
  d.asrService.handle([&d](const test::RecordedRequest&) { return heldChatReply(d.heard, kSlowRecognitionMs); });
  const unsigned escape = d.keys.keycodeAt("ESC");
  auto recognizing = [&] {
    return d.app->machine() == DictationState::processing(SessionMode::dictation, ProcessingPhase::transcribing);
  };
  ASSERT_TRUE(d.speakAndRelease());
  ASSERT_TRUE(waitUntil([&] { return !d.asrService.requests().isEmpty(); }, 10s)) << "the take was sent";

  QMenu menu;
  menu.addAction(QStringLiteral("重试上一条听写"));
  menu.addAction(QStringLiteral("退出 Tovrin"));
  menu.popup(QPoint(200, 200));
  ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == &menu; }));
  d.keys.tap(escape);
  EXPECT_TRUE(waitUntil([&] { return !menu.isVisible(); })) << "Escape closed the menu";
  EXPECT_TRUE(recognizing()) << "the menu's Escape ended the take";

  QDialog window;
  window.setWindowTitle(QStringLiteral("Tovrin"));
  window.resize(360, 240);
  window.show();
  ASSERT_TRUE(d.focus(window.winId()));
  d.keys.tap(escape);
  EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); })) << "Escape closed our window";
  ASSERT_TRUE(recognizing()) << "our window's Escape ended the take (or the answer came first: "
                             << "the menu and window took longer than " << kSlowRecognitionMs << " ms)";
  EXPECT_EQ(d.asrService.clientDropsWhileHeld(), 0);

  ASSERT_TRUE(d.focus(mousepad->window));
  ASSERT_TRUE(waitUntil([&] { return d.finished(); }, 30s));
  EXPECT_EQ(d.app->lastOutcome(), QStringLiteral("已注入 → Mousepad"));
  EXPECT_EQ(d.mousepadText(), kCleaned);
}

// Escape in another program's window still cancels: the take's request in flight is
// dropped (the service answers and bills nothing), and so is the model call of a later
// take given up while it is cleaned; the log says so.
TEST(EscapeSession, EscapeInAnotherAppCancelsAndDropsTheRequestsInFlight) {
  StateLog log;
  Desktop d;
  d.setStreaming(false);
  ASSERT_TRUE(d.openMousepad());
  const unsigned escape = d.keys.keycodeAt("ESC");
  d.asrService.handle([&d](const test::RecordedRequest&) { return heldChatReply(d.heard, 60000); });
  ASSERT_TRUE(d.speakAndRelease());
  ASSERT_TRUE(waitUntil([&] { return !d.asrService.requests().isEmpty(); }, 10s)) << "the take was sent";
  d.keys.tap(escape);
  EXPECT_TRUE(waitUntil([&] { return d.app->machine().is<DictationState::Idle>(); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return d.asrService.clientDropsWhileHeld() == 1; }, 10s))
      << "the recognition request was left running";
  EXPECT_TRUE(log.contains(QStringLiteral("听写已取消")));
  EXPECT_TRUE(d.mousepadText().isEmpty());

  // Recognized at once, then held in its cleanup. A local model's call may take a minute,
  // so the drop that follows is the Escape's, not the call's own deadline.
  std::optional<LLMProviderConfig> model = d.app->providerStore().defaultLLM();
  ASSERT_TRUE(model);
  model->providerKind = ProviderKind::ollama;
  d.app->providerStore().updateLLM(*model);
  ASSERT_TRUE(d.app->providerStore().defaultLLM()->exemptFromDeadline());
  d.asrService.handle([&d](const test::RecordedRequest&) { return test::ScriptedReply::json(200, chatReply(d.heard)); });
  d.llmService.handle([](const test::RecordedRequest&) { return heldChatReply(kCleaned, 60000); });
  ASSERT_TRUE(d.speakAndRelease());
  ASSERT_TRUE(waitUntil([&] { return !d.llmService.requests().isEmpty(); }, 10s)) << "the model was asked";
  d.keys.tap(escape);
  EXPECT_TRUE(waitUntil([&] { return d.app->machine().is<DictationState::Idle>(); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return d.llmService.clientDropsWhileHeld() == 1; }, 10s))
      << "the model call was left running";
  EXPECT_FALSE(d.app->injector().lastTimings().chordStarted) << "nothing was pasted";
}

}  // namespace
}  // namespace tovrin::app
