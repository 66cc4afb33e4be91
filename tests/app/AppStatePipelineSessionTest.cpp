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
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/AppState.h"
#include "app/PipelineTestTexts.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/LoopbackRealtimeServer.h"
#include "clients/NetworkMonitor.h"
#include "core/Uuid.h"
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

  Desktop() {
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
    for (int i = 0; recording && i < 5; ++i) {
      audio->push(tone(1600));  // 100 ms of speech
      test::spin(60ms);
    }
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
  {
    ChildEditor editor;
    ASSERT_NE(editor.window, 0u);
    ASSERT_TRUE(d.focus(editor.window));
    ASSERT_TRUE(waitUntil([&] { return d.app->lastForeignWindow().has_value(); }, 15s));
  }  // closed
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

TEST(PipelineSession, EscapeAnswersTheSnippetQuestionAndNothingIsPasted) {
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
  test::spin(500ms);
  EXPECT_FALSE(d.app->injector().lastTimings().chordStarted) << "no paste chord went out";
  EXPECT_TRUE(d.llmService.requests().isEmpty());
  EXPECT_TRUE(d.mousepadText().isEmpty());
}

}  // namespace
}  // namespace tovrin::app
