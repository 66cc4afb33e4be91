#pragma once
// An AppState built from fakes, for the coordinator's tests and the windows' tests
// (include "app/AppTestRig.h"): a temporary data folder, a ManualClock with a wall
// clock that moves with it, the platform fakes, a fake secret store, FakeLLMProvider,
// fake recognition and a network monitor over a fake reachability source.
//
// Nothing here opens X11, PulseAudio, the Secret Service or the network. The HUD is a
// real widget (tests run on the offscreen platform).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/AppState.h"
#include "app/FakeRecognition.h"
#include "async/Async.h"
#include "clients/FakeLLMProvider.h"
#include "clients/NetworkMonitor.h"
#include "desktop/InjectionFakesFixture.h"
#include "platform/FakeAudioInput.h"
#include "platform/FakeClipboard.h"
#include "platform/FakeKeyEventSource.h"
#include "platform/FakeKeyboardLayout.h"
#include "platform/FakeKeySynthesizer.h"
#include "platform/FakePrimarySelection.h"
#include "platform/FakeReachability.h"
#include "platform/FakeSecretStore.h"
#include "platform/FakeSecureInputProbe.h"
#include "platform/FakeSoundPlayer.h"
#include "platform/FakeTrust.h"
#include "platform/FakeWindowSystem.h"
#include <nlohmann/json.hpp>

#include "stores/JSONFileStore.h"
#include "support/Deferred.h"

// Readable texts in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tovrin::test {

// Names value-parameterised cases by their `name` member.
struct CaseName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return info.param.name;
  }
};

// Answers snippet confirmations from a queue (insert when empty) and records the asks.
class FakeSnippetConfirmation final : public app::SnippetConfirmation {
 public:
  std::deque<bool> answers;
  std::vector<Snippet> asked;
  QCoro::Task<bool> confirm(Snippet snippet) override {
    asked.push_back(snippet);
    if (answers.empty()) co_return true;
    const bool a = answers.front();
    answers.pop_front();
    co_return a;
  }
};

// A window of this process (the menu's own window without a tray, the settings window).
inline platform::WindowInfo ownWindow(std::uint64_t n) {
  platform::WindowInfo w = windowOf(QStringLiteral("TovrinWindow"), n);
  w.pid = QCoreApplication::applicationPid();
  return w;
}

struct AppTestRig {
  // 2026-01-05 09:00:00 UTC: a fixed wall clock start.
  static constexpr std::chrono::seconds kWallStart{1767603600};

  QTemporaryDir dir;
  async::ManualClock clock;
  std::chrono::system_clock::time_point wallStart{kWallStart};
  async::Clock::TimePoint steadyStart = clock.now();

  platform::FakeKeyEventSource* keySource = nullptr;  // owned by the coordinator's HotkeyManager
  std::shared_ptr<platform::FakeTrust> trust = std::make_shared<platform::FakeTrust>(true);
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<platform::FakePrimarySelection> primary = std::make_shared<platform::FakePrimarySelection>();
  std::shared_ptr<platform::FakeWindowSystem> windows = std::make_shared<platform::FakeWindowSystem>();
  std::shared_ptr<platform::FakeKeySynthesizer> keys = std::make_shared<platform::FakeKeySynthesizer>();
  std::shared_ptr<platform::FakeSecureInputProbe> secureInput = std::make_shared<platform::FakeSecureInputProbe>();
  std::shared_ptr<platform::FakeSoundPlayer> sounds = std::make_shared<platform::FakeSoundPlayer>();
  // A US keymap: no AltGr.
  std::shared_ptr<platform::FakeKeyboardLayout> keyboardLayout = std::make_shared<platform::FakeKeyboardLayout>();
  std::shared_ptr<platform::FakeAudioInput> audio = std::make_shared<platform::FakeAudioInput>();
  std::shared_ptr<FakeTerminalAlert> terminalAlert = std::make_shared<FakeTerminalAlert>();
  std::shared_ptr<FakeSnippetConfirmation> snippets = std::make_shared<FakeSnippetConfirmation>();
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  std::shared_ptr<clients::FakeLLMProvider> llm = std::make_shared<clients::FakeLLMProvider>(clock);
  FakeRecognition recognition;
  platform::FakeReachability* reachability = nullptr;  // owned by `network`
  std::unique_ptr<clients::NetworkMonitor> network;

  // The microphone as the fake desktop keeps it.
  app::MicStatus micStatus = app::MicStatus::authorized;
  bool micAnswer = true;
  int micRequests = 0;
  int micSettingsOpened = 0;
  int accessibilityHelpShown = 0;

  std::unique_ptr<app::AppState> app;

  // What the coordinator did, in order: every effect performed ("startAudio",
  // "flashHUD(\"…\")"), every HUD look ("recording", "recording(command)",
  // "processing:<text>", "flash:<text>", "hidden") and every sound ("Tink", …).
  QStringList effects;
  QStringList hudLooks;
  QStringList soundNames() const {
    QStringList out;
    for (auto cue : sounds->played) out << platform::soundCueName(cue);
    return out;
  }
  static QString describe(const desktop::HUDMode& m) {
    switch (m.kind()) {
      case desktop::HUDMode::Kind::hidden: return QStringLiteral("hidden");
      case desktop::HUDMode::Kind::recording:
        return m.command() ? QStringLiteral("recording(command)") : QStringLiteral("recording");
      case desktop::HUDMode::Kind::processing: return QStringLiteral("processing:") + m.text();
      case desktop::HUDMode::Kind::flash: return QStringLiteral("flash:") + m.text();
    }
    return {};
  }

  AppTestRig() {
    if (!dir.isValid()) throw std::runtime_error("no temporary folder");
    auto reach = std::make_unique<platform::FakeReachability>();
    reachability = reach.get();
    network = std::make_unique<clients::NetworkMonitor>(std::move(reach));
    // The API key most tests want.
    secrets->put(Keychain::kService, QStringLiteral("dashscope"), "sk-test");
  }
  ~AppTestRig() { app.reset(); }
  AppTestRig(const AppTestRig&) = delete;
  AppTestRig& operator=(const AppTestRig&) = delete;

  QString root() const { return dir.path(); }

  // The wall-clock time that moves with `clock`.
  std::chrono::system_clock::time_point wallNow() const {
    return wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.now() - steadyStart);
  }

  // The bundle over the fakes; `build()` uses it, a test may change it first.
  app::AppServices services() {
    app::AppServices s;
    s.dataRoot = root();
    auto source = std::make_unique<platform::FakeKeyEventSource>();
    keySource = source.get();
    s.keySource = std::move(source);
    s.trust = trust;
    s.clipboard = clipboard;
    s.primary = primary;
    s.windows = windows;
    s.keys = keys;
    s.secureInput = secureInput;
    s.sounds = sounds;
    s.keyboardLayout = keyboardLayout;
    s.audioInput = audio;
    s.terminalAlert = terminalAlert;
    s.snippetConfirmation = snippets;
    s.secrets = secrets;
    s.llm = llm;
    s.recognition = recognition.factories();
    s.networkMonitor = network.get();
    s.hudScreenArea = [] { return std::optional<QRect>(QRect(0, 0, 1280, 770)); };
    s.clock = &clock;
    s.wallClock = [this] { return wallNow(); };
    s.mic.status = [this] { return micStatus; };
    // Not a coroutine itself: a capturing lambda's captures die at its first suspension.
    s.mic.request = [this] {
      ++micRequests;
      return answered(micAnswer);
    };
    s.mic.openSettings = [this] { ++micSettingsOpened; };
    s.openAccessibilityHelp = [this] { ++accessibilityHelpShown; };
    return s;
  }

  static QCoro::Task<bool> answered(bool answer) { co_return answer; }

  app::AppState& build() { return build(services()); }
  app::AppState& build(app::AppServices s) {
    app = std::make_unique<app::AppState>(std::move(s));
    app->setEffectObserver([this](const DictationEffect& e) {
      std::ostringstream os;
      os << e;
      effects << QString::fromStdString(os.str());
    });
    desktop::HUDModel* model = app->hud().model();
    QObject::connect(model, &desktop::HUDModel::modeChanged, model,
                     [this, model] { hudLooks << describe(model->mode()); });
    return *app;
  }
  // Built and bootstrapped, with the tasks bootstrap launched run.
  app::AppState& ready() {
    build();
    app->bootstrap();
    settle();
    return *app;
  }

  // Writes "providers.json" (before `build`).
  void writeProviders(const ProviderPayload& payload) { JSONFileStore(root()).save(ProviderStore::kFileName, payload.toJson()); }

  // Changes the settings as the General screen would (copy, change, assign, save).
  void editSettings(const std::function<void(SettingsSnapshot&)>& change) {
    auto s = app->settingsStore().settings();
    change(s);
    app->settingsStore().setSettings(s);
    app->settingsStore().save();
  }

  // Built, bootstrapped and recording with the key down, its stream connected and that
  // stream's finish held until the test settles it; null when it never connected.
  FakeASRSession* recordWithHeldStream() {
    recognition.realtimeFinishes.push_back(FakeASROutcome::hold());
    ready();
    keyDown();
    if (!driveUntil([&] { return app->hasStreamingSession(); })) return nullptr;
    return recognition.lastRealtime();
  }

  // Lets queued work (launched tasks, channel wakes) run without moving the clock.
  void settle(int turns = 20) {
    for (int i = 0; i < turns; ++i) QCoreApplication::processEvents();
    // A take's copy is written on the rescue store's own thread: its end, and what waits
    // for it, count as queued work too.
    if (!app || app->rescue().writesPending() == 0) return;
    QElapsedTimer waited;
    waited.start();
    while (app->rescue().writesPending() > 0 && waited.elapsed() < 10000) {
      QThread::msleep(1);
      QCoreApplication::processEvents();
    }
    for (int i = 0; i < turns; ++i) QCoreApplication::processEvents();
  }
  // Moves both clocks on in steps of at most `step`, letting work run in between.
  void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    settle();
    while (by > std::chrono::milliseconds::zero()) {
      const auto d = std::min(by, step);
      clock.advance(d);
      by -= d;
      settle(3);
    }
    settle();
  }
  // Settles and moves time on until `done` holds or `limit` of fake time passed.
  bool driveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto spent = std::chrono::milliseconds(0); spent <= limit; spent += std::chrono::milliseconds(10)) {
      settle(3);
      if (done()) return true;
      clock.advance(std::chrono::milliseconds(10));
    }
    return done();
  }

  // ---- Audio: takes as the fake microphone delivers them (16 kHz mono s16le).
  static QByteArray tone(int samples, qint16 amplitude) {
    QByteArray b(samples * 2, '\0');
    for (int i = 0; i < samples; ++i) {
      const qint16 v = (i % 2) ? amplitude : static_cast<qint16>(-amplitude);
      b[2 * i] = static_cast<char>(v & 0xFF);
      b[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return b;
  }
  // Pushes `bytes` as one captured buffer (false when the fake is not capturing).
  bool speak(const QByteArray& bytes) { return audio->push(bytes); }

  // ---- Hotkey events as the listener would hand them over.
  void push(const desktop::HotkeyEvent& e) {
    if (e.kind() == desktop::HotkeyEvent::Kind::hotkeyDown) pressedAt = clock.now();
    app->hotkeys().events().push(e);
    settle();
  }
  void keyDown(bool shift = false) { push(desktop::HotkeyEvent::hotkeyDown(shift)); }
  // The release, with the time held since the last press as the listener measures it.
  void keyUp() { push(desktop::HotkeyEvent::hotkeyUp(std::chrono::duration<double>(clock.now() - pressedAt).count())); }
  async::Clock::TimePoint pressedAt = clock.now();
  // Down, some speech, hold for `held`, up.
  void dictate(const QByteArray& speech, std::chrono::milliseconds held = std::chrono::milliseconds(600),
               bool shift = false) {
    keyDown(shift);
    if (!speech.isEmpty()) speak(speech);
    advance(held);
    keyUp();
  }
};

}  // namespace tovrin::test
