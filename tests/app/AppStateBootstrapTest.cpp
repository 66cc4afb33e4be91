// Bootstrap, the ready toast, the Accessibility wait and the hotkey pump's mapping.
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <limits>

#include "app/AppTestRig.h"
#include "desktop/HUDView.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using desktop::HotkeyEvent;
using test::AppTestRig;

TEST(AppStateBootstrap, WithoutTrustOnlyAsksForPermission) {
  AppTestRig rig;
  rig.trust->setTrusted(false);
  AppState& app = rig.build();
  app.bootstrap();
  rig.advance(2s);
  EXPECT_EQ(app.phase(), Phase::needsPermission());
  EXPECT_EQ(rig.keySource->openCount(), 0);
  EXPECT_EQ(rig.micRequests, 0);
  EXPECT_FALSE(app.report().has_value());

  app.showReadyToast();
  EXPECT_EQ(app.hud().model()->mode(), desktop::HUDMode::flash("Tovrin 已在菜单栏运行 — 还需授权辅助功能"));
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("—"));
}

TEST(AppStateBootstrap, AListenerThatCannotStartFailsAndARetryRecovers) {
  AppTestRig rig;
  AppState& app = rig.build();
  rig.keySource->failOpen("no XInput");
  app.bootstrap();
  rig.settle();
  EXPECT_EQ(app.phase(), Phase::failed(desktop::HotkeyManager::StartError(
                                           desktop::HotkeyManager::StartError::Kind::tapCreationFailed)
                                           .localizedDescription()));
  EXPECT_TRUE(app.machine().is<DictationState::Idle>());

  rig.keySource->failOpen("");
  app.bootstrap();
  rig.settle();
  EXPECT_EQ(app.phase(), Phase::idle());
  // One pump: one key hold is one recording.
  rig.dictate(AppTestRig::tone(1600, 3000));
  EXPECT_EQ(rig.audio->startCount(), 1);
}

TEST(AppStateBootstrap, CopiesTheSettingsPublishesCountsAndRunsItsTasks) {
  AppTestRig rig;
  AppState& app = rig.build();
  rig.editSettings([](SettingsSnapshot& s) {
    s.hotkeyKeyCode = 54;
    s.hotkeyDeviceMask = 0x10;
    s.soundCuesEnabled = false;
    s.historyEnabled = false;
  });
  app.rescue().save(AppTestRig::tone(3200, 500));
  app.rescue().save(AppTestRig::tone(3200, 500));
  app.usageStore().tally().add(3.0, 710, 5);
  rig.micAnswer = false;

  app.bootstrap();
  rig.settle();
  // The echo travels through the listener's own thread in real time: let fake time
  // creep (1 ms per turn) so the self-test's 1 s deadline outlasts a loaded machine.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        rig.clock.advance(1ms);
        return app.report().has_value();
      },
      20s));
  EXPECT_EQ(app.phase(), Phase::idle());
  EXPECT_EQ(app.hotkeys().chord(), (desktop::HotkeyChord{54, 0x10, false}));
  EXPECT_FALSE(app.history().historyEnabled());
  EXPECT_FALSE(app.soundCuesEnabled());
  EXPECT_EQ(app.rescueCount(), 2);
  EXPECT_EQ(app.usage(), app.usageStore().tally());
  EXPECT_EQ(rig.micRequests, 1);
  EXPECT_FALSE(app.micAuthorized());
  ASSERT_TRUE(app.report().has_value());
  EXPECT_TRUE(app.report()->axTrusted);
  EXPECT_TRUE(app.report()->tapEnabled);
  EXPECT_TRUE(app.report()->echoPassed);
}

// Retention: (stored days, records left of one 10 days old and one 1 day old).
struct RetentionCase {
  std::optional<std::int64_t> days;
  std::size_t left;
};
class AppStateRetention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(AppStateRetention, PrunesOnlyWithAPositiveRetention) {
  AppTestRig rig;
  AppState& app = rig.build();
  for (int daysAgo : {10, 1}) {
    TranscriptRecord r;
    r.id = Uuid::random();
    r.date = rig.wallNow() - std::chrono::hours(24 * daysAgo);
    r.raw = r.final = "x";
    app.history().append(r);
  }
  rig.editSettings([&](SettingsSnapshot& s) { s.historyRetentionDays = GetParam().days; });
  app.bootstrap();
  EXPECT_EQ(app.history().readAll().size(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Days, AppStateRetention,
                         ::testing::Values(RetentionCase{std::nullopt, 2}, RetentionCase{7, 1},
                                           RetentionCase{0, 2}, RetentionCase{-3, 2},
                                           RetentionCase{std::numeric_limits<std::int64_t>::max(), 2}));

TEST(AppStateBootstrap, TwiceKeepsOnePumpAndOneRecordingPerHold) {
  AppTestRig rig;
  AppState& app = rig.ready();
  app.bootstrap();
  rig.settle();
  rig.keyDown();
  rig.speak(AppTestRig::tone(16000, 3000));
  rig.advance(600ms);
  rig.keyUp();
  rig.settle();
  EXPECT_EQ(rig.audio->startCount(), 1);
  EXPECT_EQ(std::count(rig.effects.begin(), rig.effects.end(), "stopAudioAndTranscribe"), 1);
}

TEST(AppStateBootstrap, RetryDuringAFailureDisplayKeepsThePhaseOfTheMachine) {
  AppTestRig rig;
  AppState& app = rig.ready();
  rig.audio->failNextPrepare("设备忙");
  rig.keyDown();
  ASSERT_TRUE(app.machine().is<DictationState::Failed>());
  app.bootstrap();
  EXPECT_TRUE(app.phase().isFailed());
}

TEST(AppStateBootstrap, ReadyToastNamesThePhysicalKey) {
  const std::vector<std::pair<qint64, QString>> cases = {
      {61, "右 Alt"}, {54, "右 Super"}, {58, "左 Alt"}, {55, "左 Super"}, {62, "右 Ctrl"}, {50, "热键"}, {-1, "热键"}};
  for (const auto& [code, name] : cases) {
    AppTestRig rig;
    AppState& app = rig.ready();
    rig.editSettings([code = code](SettingsSnapshot& s) { s.hotkeyKeyCode = code; });
    app.showReadyToast();
    EXPECT_EQ(app.hud().model()->mode(), desktop::HUDMode::flash("Tovrin 已就绪 — 按住" + name + " 开始听写")) << code;
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("—"));
    EXPECT_EQ(AppState::keyName(code), name);
  }
}

TEST(AppStateBootstrap, AnAltGrKeyIsWarnedFromBootstrapOnAndFollowsTheKeymapWithoutTouchingTheSetting) {
  AppTestRig rig;
  rig.keyboardLayout->switchTo({61});  // a German or French keymap: right Alt is AltGr
  AppState& app = rig.build();
  int changes = 0;
  QObject::connect(&app, &AppState::hotkeyWarningChanged, [&] { ++changes; });
  EXPECT_FALSE(rig.keyboardLayout->watched()) << "an inert coordinator reads no keymap";
  app.bootstrap();
  rig.settle();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(app.hotkeyWarning(),
            QStringLiteral("右 Alt 是当前键盘布局的 AltGr，输入 @ € [ ] 等字符时会误触听写 — 请在 设置 › 通用 改用右 Super"));
  app.showReadyToast();
  EXPECT_EQ(app.hud().model()->mode(), desktop::HUDMode::flash("热键是 AltGr，请在 通用 改用右 Super"));
  EXPECT_EQ(rig.app->settingsStore().settings().hotkeyKeyCode, 61) << "the setting is the user's";

  rig.keyboardLayout->switchTo({});  // `setxkbmap us`
  EXPECT_TRUE(app.hotkeyWarning().isEmpty());
  EXPECT_EQ(changes, 2);
  app.showReadyToast();
  EXPECT_EQ(app.hud().model()->mode(), desktop::HUDMode::flash("Tovrin 已就绪 — 按住右 Alt 开始听写"));

  rig.keyboardLayout->switchTo({61});
  EXPECT_FALSE(app.hotkeyWarning().isEmpty());
  app.setHotkey(54, 0x10);  // the advice taken
  EXPECT_TRUE(app.hotkeyWarning().isEmpty());
  rig.keyboardLayout->switchTo({54});  // a keymap that makes right Super the AltGr
  EXPECT_TRUE(app.hotkeyWarning().endsWith(QStringLiteral("改用右 Ctrl"))) << app.hotkeyWarning().toStdString();
  rig.keyboardLayout->setReadable(false);
  rig.keyboardLayout->switchTo({54});
  EXPECT_TRUE(app.hotkeyWarning().isEmpty()) << "an unreadable keymap warns of nothing";
}

TEST(AppStateBootstrap, TheAltGrToastFitsTheHUDOnOneLine) {
  for (const qint64 key : {61, 54, 58, 55, 62, 59}) {
    AppTestRig rig;
    rig.keyboardLayout->switchTo({key});
    AppState& app = rig.ready();
    rig.editSettings([key](SettingsSnapshot& s) { s.hotkeyKeyCode = key; });
    ASSERT_FALSE(app.hotkeyWarning().isEmpty()) << key;
    app.showReadyToast();
    const desktop::HUDMode toast = app.hud().model()->mode();
    EXPECT_EQ(desktop::hud::layout(toast, desktop::hud::textFont()).shownText, toast.text()) << "cut: " << key;
  }
}

// The Accessibility wait: trust arriving at `trustAfter`; whether bootstrap ran.
class AppStateAccessibilityWait : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(AppStateAccessibilityWait, BootstrapsOnlyWhenTrustArrivesWithin120s) {
  const auto [trustAfterSeconds, bootstraps] = GetParam();
  AppTestRig rig;
  AppState& app = rig.build();
  rig.trust->setTrusted(false);
  app.bootstrap();
  const auto asked = rig.clock.now();
  rig.trust->setScript([&rig, asked, s = trustAfterSeconds](int) {
    return rig.clock.now() - asked >= std::chrono::seconds(s);
  });
  app.requestAccessibility();
  app.requestAccessibility();  // a second click while waiting changes nothing
  rig.advance(140s, 500ms);
  EXPECT_EQ(rig.accessibilityHelpShown, 1);
  EXPECT_EQ(rig.micRequests, bootstraps ? 2 : 1);
  EXPECT_EQ(rig.keySource->openCount(), bootstraps ? 1 : 0);
  EXPECT_EQ(app.phase(), bootstraps ? Phase::idle() : Phase::needsPermission());

  // The wait is over: the next click asks again.
  app.requestAccessibility();
  EXPECT_EQ(rig.accessibilityHelpShown, 2);
}

INSTANTIATE_TEST_SUITE_P(Timing, AppStateAccessibilityWait,
                         ::testing::Values(std::make_pair(119, true), std::make_pair(130, false)));

// The pump: (event, command switch, machine before) → what follows.
TEST(AppStatePump, MapsShiftToCommandModeOnlyWhenTheSwitchIsOn) {
  for (bool shift : {false, true}) {
    for (bool commandOn : {false, true}) {
      AppTestRig rig;
      AppState& app = rig.ready();
      rig.editSettings([&](SettingsSnapshot& s) { s.commandModeEnabled = commandOn; });
      rig.keyDown(shift);
      const auto* rec = app.machine().as<DictationState::Recording>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->mode, shift && commandOn ? SessionMode::command : SessionMode::dictation)
          << shift << commandOn;
    }
  }
}

TEST(AppStatePump, CommandUpgradeWithTheSwitchOffChangesNothing) {
  AppTestRig rig;
  AppState& app = rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.commandModeEnabled = false; });
  rig.keyDown();
  const DictationState before = app.machine();
  rig.push(HotkeyEvent::commandUpgrade());
  EXPECT_EQ(app.machine(), before);
  EXPECT_EQ(app.session().mode, SessionMode::dictation);
}

TEST(AppStatePump, ADirtyPressCancelsOnlyARecording) {
  {
    AppTestRig rig;
    AppState& app = rig.ready();
    rig.keyDown();
    rig.push(HotkeyEvent::aborted());
    EXPECT_TRUE(app.machine().is<DictationState::Idle>());
    EXPECT_EQ(rig.soundNames(), (QStringList{"Tink", "Bottle"}));
  }
  {
    // A dictation being recognized is not cancelled by a shortcut typed afterwards.
    AppTestRig rig;
    rig.recognition.oneShotReplies.push_back(test::FakeASROutcome::hold());
    AppState& app = rig.ready();
    rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
    rig.dictate(AppTestRig::tone(16000, 3000));
    ASSERT_EQ(app.machine(), DictationState::processing(SessionMode::dictation, ProcessingPhase::transcribing));
    rig.keyDown();  // only flashes "上一条还在处理中…"
    rig.push(HotkeyEvent::aborted());
    rig.push(HotkeyEvent::aborted());
    EXPECT_EQ(app.machine(), DictationState::processing(SessionMode::dictation, ProcessingPhase::transcribing));
    EXPECT_EQ(app.generation(), 0u);
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("上一条还在处理中…"));
  }
}

TEST(AppStatePump, EscapeWhileTranscribingCancelsWithTheCancelSound) {
  AppTestRig rig;
  rig.recognition.oneShotReplies.push_back(test::FakeASROutcome::hold());
  AppState& app = rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  rig.dictate(AppTestRig::tone(16000, 3000));
  rig.sounds->played.clear();
  rig.push(HotkeyEvent::cancelRequested());
  EXPECT_TRUE(app.machine().is<DictationState::Idle>());
  EXPECT_EQ(app.generation(), 1u);
  EXPECT_EQ(rig.soundNames(), QStringList{"Bottle"});
  EXPECT_EQ(app.phase(), Phase::idle());
  EXPECT_FALSE(app.hotkeys().sessionActive());
}

TEST(AppStatePump, TapInterruptedEndsTheRecordingLikeARelease) {
  AppTestRig rig;
  rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  rig.keyDown();
  rig.speak(AppTestRig::tone(16000, 3000));
  rig.advance(500ms);
  rig.push(HotkeyEvent::tapInterrupted());
  EXPECT_TRUE(rig.driveUntil([&] { return !rig.recognition.oneShot.empty(); }));
  EXPECT_EQ(rig.recognition.lastOneShot()->allAudio().size(), 32000);
}

// ---- A key store that is away or locked at the start

TEST(AppStateKeyStore, AStoreThatCannotAnswerIsSaidTheKeyIsListenedToAndItIsReadAgainWhenItComesUp) {
  AppTestRig rig;
  rig.secrets->setFailure(-1, QStringLiteral("org.freedesktop.secrets was not provided"));
  AppState& app = rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  EXPECT_EQ(app.phase(), Phase::idle());
  EXPECT_TRUE(app.hotkeys().isListening()) << "the key is listened to";
  EXPECT_TRUE(app.keyStoreWarning().contains(QStringLiteral("系统钥匙串不可用"))) << app.keyStoreWarning().toStdString();
  EXPECT_TRUE(rig.secrets->watched());
  app.showReadyToast();
  EXPECT_EQ(app.hud().model()->mode(),
            desktop::HUDMode::flash(QStringLiteral("Tovrin 已就绪 — 但系统钥匙串不可用，暂时读不到 API Key")));

  // A take that still cannot read its key: said, kept, and no request goes out.
  rig.dictate(AppTestRig::tone(8000, 3000));
  ASSERT_TRUE(rig.driveUntil([&] { return app.phase().isFailed(); }));
  EXPECT_EQ(app.phase(), Phase::failed(QStringLiteral("系统钥匙串不可用，已保存录音可重试")));
  EXPECT_EQ(app.rescueCount(), 1);
  EXPECT_TRUE(rig.recognition.oneShot.empty()) << "no request without the key";
  ASSERT_TRUE(rig.driveUntil([&] { return app.phase() == Phase::idle(); }));

  // The store comes up: the bus says so, the key is read, the warning goes.
  rig.secrets->setFailure(std::nullopt);
  const auto readsBefore = rig.secrets->calls().size();
  rig.secrets->appear();
  rig.settle();
  EXPECT_GT(rig.secrets->calls().size(), readsBefore);
  EXPECT_TRUE(app.keyStoreWarning().isEmpty());
  app.showReadyToast();
  EXPECT_EQ(app.hud().model()->mode(), desktop::HUDMode::flash(QStringLiteral("Tovrin 已就绪 — 按住右 Alt 开始听写")));

  // A dictation works without a restart, with the key.
  rig.dictate(AppTestRig::tone(8000, 3000));
  ASSERT_TRUE(rig.driveUntil([&] { return app.machine().is<DictationState::Idle>(); }));
  ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
  EXPECT_EQ(rig.recognition.oneShot.back().apiKey, "sk-test");
  EXPECT_TRUE(app.lastOutcome().startsWith(QStringLiteral("已注入"))) << app.lastOutcome().toStdString();
}

TEST(AppStateKeyStore, TheNextTakeReadsTheKeyAgainAndNoSuchKeyIsNoWarning) {
  AppTestRig rig;
  rig.secrets->setFailure(SecretResult::kTimedOut);  // a locked collection nobody unlocks
  AppState& app = rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  ASSERT_FALSE(app.keyStoreWarning().isEmpty());
  // Unlocked meanwhile: no name appears on the bus, but the next take reads the key.
  rig.secrets->setFailure(std::nullopt);
  rig.dictate(AppTestRig::tone(8000, 3000));
  ASSERT_TRUE(rig.driveUntil([&] { return app.machine().is<DictationState::Idle>(); }));
  EXPECT_TRUE(app.keyStoreWarning().isEmpty());
  ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
  EXPECT_EQ(rig.recognition.oneShot.back().apiKey, "sk-test");

  // A store that answers "no such key" is there: no warning.
  AppTestRig empty;
  empty.secrets = std::make_shared<FakeSecretStore>();
  AppState& other = empty.ready();
  EXPECT_TRUE(other.keyStoreWarning().isEmpty());
}

// The launch's read of the key, held up by a slow store until it times out, ends after a
// later read (here bootstrap's own; a take's does the same) found the store working: the
// older answer says nothing about the store now and brings no warning back.
TEST(AppStateKeyStore, AnOlderReadThatTimesOutAfterANewerOneAnsweredBringsNoWarning) {
  AppTestRig rig;
  AppState& app = rig.build();
  rig.secrets->setHold(true);
  std::optional<KeychainError> launchFailure;
  bool launchEnded = false;
  QCoro::Task<void> launchRead = [](AppState& a, std::optional<KeychainError>& failure, bool& ended) -> QCoro::Task<void> {
    try {
      co_await a.keychain().load(QStringLiteral("dashscope"));
    } catch (const KeychainError& e) {
      failure = e;
    }
    a.noteKeyStoreAnswer(failure);
    ended = true;
  }(app, launchFailure, launchEnded);
  rig.secrets->setHold(false);
  app.bootstrap();
  rig.settle();
  ASSERT_TRUE(app.keyStoreWarning().isEmpty());

  rig.advance(21s);  // the held read gives up
  ASSERT_TRUE(launchEnded);
  ASSERT_TRUE(launchFailure);
  EXPECT_EQ(launchFailure->kind(), KeychainError::Kind::UnexpectedStatus);
  EXPECT_TRUE(app.keyStoreWarning().isEmpty()) << app.keyStoreWarning().toStdString();
  rig.secrets->releaseHeld();
  rig.settle();

  // A store that fails now is still said, however old the answer it overtakes.
  rig.secrets->setFailure(SecretResult::kLocked);
  rig.secrets->appear();
  rig.settle();
  EXPECT_EQ(app.keyStoreWarning(), AppState::keyStoreWarningFor(SecretResult::kLocked));
}

// The menu's row says what is wrong in words; the status number is for the log only.
TEST(AppStateKeyStore, TheWarningNamesNoStatusNumber) {
  for (const int status : {SecretResult::kLocked, SecretResult::kTimedOut, 7, 5}) {
    SCOPED_TRACE(status);
    const QString warning = AppState::keyStoreWarningFor(status);
    EXPECT_TRUE(warning.startsWith(QStringLiteral("系统钥匙串不可用"))) << warning.toStdString();
    EXPECT_FALSE(warning.contains(QRegularExpression(QStringLiteral("[0-9]")))) << warning.toStdString();
  }
}

// Bootstrap runs again (trust granted later, the menu's "重试") while a take is being
// recognized: that take's recording is on disk, but it is not waiting for a retry.
TEST(AppStateBootstrap, AgainDuringATakeDoesNotCountTheTakeAsWaiting) {
  AppTestRig rig;
  rig.recognition.oneShotReplies.push_back(test::FakeASROutcome::hold());
  AppState& app = rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  rig.dictate(AppTestRig::tone(16000, 3000));
  ASSERT_TRUE(rig.driveUntil([&] { return app.takeInFlight().has_value(); }));
  ASSERT_EQ(app.rescueCount(), 0);
  app.bootstrap();
  rig.settle();
  EXPECT_EQ(app.rescueCount(), 0) << "the take in flight was counted as waiting";
}

}  // namespace
}  // namespace tovrin::app
