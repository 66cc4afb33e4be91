// Event dispatch and the recording effects: failed starts, silent takes, the recording
// limit and the failure display, the upgrade to command mode and the bookkeeping.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using desktop::HotkeyEvent;
using test::AppTestRig;
using test::FakeASROutcome;

QByteArray samples(std::initializer_list<int> values) {
  QByteArray b;
  for (int v : values) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    b.append(static_cast<char>(u & 0xFF));
    b.append(static_cast<char>(u >> 8));
  }
  return b;
}

// ---- A key press whose recording cannot start

struct FailedStartCase {
  const char* name;
  bool micDenied;
  bool command;
  bool sounds;
};

class AppStateFailedStart : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(AppStateFailedStart, ShowsOnlyTheFailureThenExpires) {
  const FailedStartCase& c = GetParam();
  AppTestRig rig;
  rig.micStatus = c.micDenied ? MicStatus::denied : MicStatus::authorized;
  rig.micAnswer = false;
  AppState& app = rig.ready();
  rig.editSettings([&](SettingsSnapshot& s) { s.soundCuesEnabled = c.sounds; });
  app.setSoundCuesEnabled(c.sounds);
  if (!c.micDenied) rig.audio->failNextStart("设备忙");
  const QString message = c.micDenied ? QStringLiteral("需要麦克风权限") : QStringLiteral("录音引擎启动失败：设备忙");
  rig.effects.clear();
  rig.hudLooks.clear();
  rig.micRequests = 0;

  rig.keyDown(c.command);
  const QStringList expected = {"snapshotFrontmostApp",
                                "startAudio",
                                "cancelAudio",
                                "flashHUD(\"" + message + "\")",
                                "playSound(error)",
                                "scheduleFailedExpiry(2500ms)"};
  EXPECT_EQ(rig.effects, expected);
  EXPECT_EQ(rig.hudLooks, QStringList{"flash:" + message});
  EXPECT_EQ(rig.soundNames(), c.sounds ? QStringList{"Basso"} : QStringList{});
  EXPECT_EQ(app.lastOutcome(), message);
  EXPECT_EQ(app.phase(), Phase::failed(message));
  EXPECT_FALSE(rig.audio->isCapturing());
  EXPECT_FALSE(app.hotkeys().sessionActive());
  if (c.micDenied) {
    EXPECT_EQ(rig.micRequests, 1);
    EXPECT_EQ(rig.micSettingsOpened, 1);
    EXPECT_FALSE(app.micAuthorized());
  }

  rig.advance(2400ms);
  EXPECT_TRUE(app.machine().is<DictationState::Failed>());
  rig.advance(200ms);
  EXPECT_TRUE(app.machine().is<DictationState::Idle>());
  EXPECT_EQ(rig.hudLooks.last(), "hidden");
  EXPECT_EQ(app.phase(), Phase::idle());
}

INSTANTIATE_TEST_SUITE_P(Cases, AppStateFailedStart,
                         ::testing::Values(FailedStartCase{"MicDeniedDictation", true, false, true},
                                           FailedStartCase{"MicDeniedCommand", true, true, true},
                                           FailedStartCase{"RecorderThrowsDictation", false, false, true},
                                           FailedStartCase{"RecorderThrowsCommand", false, true, true},
                                           FailedStartCase{"SoundsOff", false, false, false}),
                         test::CaseName());

TEST(AppStateDispatch, AGoodKeyPressRecordsWithTheRecordingLook) {
  AppTestRig rig;
  rig.windows->front = test::windowOf("Mousepad", 1);
  AppState& app = rig.ready();
  rig.effects.clear();
  rig.keyDown();
  EXPECT_EQ(rig.effects, (QStringList{"snapshotFrontmostApp", "startAudio", "showHUD", "playSound(start)"}));
  EXPECT_EQ(rig.hudLooks.last(), "recording");
  EXPECT_TRUE(rig.audio->isCapturing());
  EXPECT_EQ(app.phase(), Phase::recording());
  EXPECT_TRUE(app.hotkeys().sessionActive());
  EXPECT_EQ(app.session().targetBundleID, QStringLiteral("Mousepad"));
  EXPECT_EQ(app.session().recordStart, app.machine().as<DictationState::Recording>()->startedAt);
}

// ---- Ways out of a streaming recording: (event, hold) → what follows

struct EndCase {
  const char* name;
  HotkeyEvent event;
  std::chrono::milliseconds held;
  bool transcribes;
  QStringList effects;  // performed for the event
  QStringList sounds;   // after the start cue
};

class AppStateRecordingEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(AppStateRecordingEnd, TranscribesOrCancelsAndTearsTheStreamDown) {
  const EndCase& c = GetParam();
  AppTestRig rig;
  const auto pressed = rig.clock.now();  // nothing moves the clock before the key goes down
  test::FakeASRSession* stream = rig.recordWithHeldStream();
  ASSERT_NE(stream, nullptr);
  AppState& app = *rig.app;
  rig.speak(AppTestRig::tone(1600, 3000));
  rig.advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.held - (rig.clock.now() - pressed)));
  rig.effects.clear();
  rig.sounds->played.clear();
  rig.push(c.event);
  rig.settle();
  EXPECT_EQ(rig.effects, c.effects);
  EXPECT_EQ(rig.soundNames(), c.sounds);
  EXPECT_TRUE(rig.recognition.oneShot.empty());
  EXPECT_FALSE(rig.audio->isCapturing());
  if (c.transcribes) {
    EXPECT_EQ(app.machine(), DictationState::processing(SessionMode::dictation, ProcessingPhase::transcribing));
    EXPECT_EQ(stream->finishCount, 1);
    EXPECT_EQ(stream->cancelCount, 0);
    EXPECT_EQ(app.session().pcm.size(), 3200);
  } else {
    EXPECT_TRUE(app.machine().is<DictationState::Idle>());
    EXPECT_EQ(rig.hudLooks.last(), "hidden");
    EXPECT_EQ(stream->finishCount, 0);
    EXPECT_EQ(stream->cancelCount, 1);
    EXPECT_FALSE(app.hasStreamingSession());
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("—"));
    EXPECT_TRUE(app.recorder().stop().isEmpty());  // the take was discarded
  }
}

const QStringList kSilentCancel = {"cancelAudio", "hideHUD"};

INSTANTIATE_TEST_SUITE_P(
    Ends, AppStateRecordingEnd,
    ::testing::Values(
        EndCase{"ReleaseUnderTheThreshold", HotkeyEvent::hotkeyUp(0.29), 290ms, false, kSilentCancel, {}},
        EndCase{"ReleaseAtTheThreshold", HotkeyEvent::hotkeyUp(0.3), 300ms, true, {"stopAudioAndTranscribe"}, {}},
        EndCase{"TapInterruptedUnderTheThreshold", HotkeyEvent::tapInterrupted(), 290ms, false, kSilentCancel, {}},
        EndCase{"TapInterruptedAtTheThreshold", HotkeyEvent::tapInterrupted(), 300ms, true,
                {"stopAudioAndTranscribe"}, {}},
        EndCase{"Escape", HotkeyEvent::cancelRequested(), 1000ms, false,
                {"cancelAudio", "hideHUD", "playSound(cancel)"}, {"Bottle"}},
        EndCase{"DirtyPress", HotkeyEvent::aborted(), 100ms, false, {"cancelAudio", "hideHUD", "playSound(cancel)"},
                {"Bottle"}}),
    test::CaseName());

// ---- The context of a new recording

TEST(AppStateDispatch, SnapshotsTheFrontmostAppAndItsPrivacy) {
  struct Case {
    std::optional<platform::WindowInfo> front;
    bool excluded;
    bool allowPersist;
    bool skipLLM;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, true, false},
      {test::windowOf("Mousepad", 1), false, true, false},
      {test::windowOf("KeePassXC", 2), true, false, false},
      {test::windowOf("XTerm", 3), false, true, true},
  };
  for (const auto& c : cases) {
    AppTestRig rig;
    rig.windows->front = c.front;
    AppState& app = rig.ready();
    if (c.excluded) {
      rig.editSettings([&](SettingsSnapshot& s) { s.privacyExcludedBundleIDs = {c.front->appID.toStdString()}; });
    }
    rig.keyDown();
    EXPECT_EQ(app.session().allowPersist, c.allowPersist);
    EXPECT_EQ(app.session().targetBundleID.has_value(), c.front.has_value());
    ASSERT_TRUE(app.session().styleRule.has_value());
    EXPECT_EQ(app.session().styleRule->skipLLM, c.skipLLM);
  }
}

// ---- A press and its release that wait together behind a busy main thread

// The listener sees both on time while the main thread does not run (nothing is settled
// between them, and the clocks stand still): the release still ends the take by the time
// the key was really held.
TEST(AppStateDispatch, APressAndItsReleaseQueuedTogetherAreHandledInOrderByTheHeldTime) {
  struct Case {
    const char* name;
    double held;  // seconds between the listener's press and release
    bool transcribes;
  };
  for (const Case& c : {Case{"held 1.05 s", 1.05, true}, Case{"held 0.2 s", 0.2, false}}) {
    SCOPED_TRACE(c.name);
    AppTestRig rig;
    rig.windows->front = test::windowOf("Mousepad", 1);
    AppState& app = rig.ready();
    rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
    rig.effects.clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto rightAlt = [&](double at, bool down) {
      platform::KeyEvent e;
      e.type = platform::KeyEvent::Type::FlagsChanged;
      e.keyCode = platform::KeyCodes::kOptionRight;
      e.down = down;
      e.flags = down ? platform::withIndependentFlags(platform::KeyFlags::kOptionRight) : 0;
      e.at = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(at));
      return e;
    };
    ASSERT_TRUE(rig.keySource->deliver(rightAlt(0, true)));
    ASSERT_TRUE(rig.keySource->deliver(rightAlt(c.held, false)));
    ASSERT_EQ(app.hotkeys().events().size(), 2u) << "both wait in the queue";
    ASSERT_TRUE(app.machine().is<DictationState::Idle>()) << "nothing was handled yet";

    rig.settle();
    EXPECT_FALSE(rig.audio->isCapturing()) << "no recording outlives its key";
    EXPECT_FALSE(app.recorder().running());
    EXPECT_TRUE(rig.effects.startsWith("snapshotFrontmostApp")) << rig.effects.join(", ").toStdString();
    if (c.transcribes) {
      // Ended as a take (nothing was captured while we were busy, which it then says).
      EXPECT_TRUE(rig.effects.contains("stopAudioAndTranscribe")) << rig.effects.join(", ").toStdString();
      EXPECT_FALSE(rig.effects.contains("cancelAudio"));
      EXPECT_FALSE(app.machine().is<DictationState::Recording>());
    } else {
      EXPECT_TRUE(rig.effects.contains("cancelAudio")) << rig.effects.join(", ").toStdString();
      EXPECT_TRUE(app.machine().is<DictationState::Idle>());
    }
  }
}

// ---- Peak and the silent take

TEST(AppStateDispatch, PeakOfATake) {
  EXPECT_EQ(AppState::pcmPeak({}), 0);
  EXPECT_EQ(AppState::pcmPeak(QByteArray(1, '\x7f')), 0);
  EXPECT_EQ(AppState::pcmPeak(samples({0, 0, 0})), 0);
  EXPECT_EQ(AppState::pcmPeak(samples({3, -99, 12})), 99);
  EXPECT_EQ(AppState::pcmPeak(samples({-32768})), 32767);
  EXPECT_EQ(AppState::pcmPeak(samples({32767, -5}) + QByteArray(1, '\x7f')), 32767);
}

struct TakeCase {
  const char* name;
  QByteArray take;
  bool silent;  // fails as silent before recognition
};

class AppStateSilentTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(AppStateSilentTake, DecidesWhetherRecognitionRuns) {
  const TakeCase& c = GetParam();
  AppTestRig rig;
  AppState& app = rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  rig.keyDown();
  if (!c.take.isEmpty()) {
    ASSERT_TRUE(rig.speak(c.take));
  }
  rig.advance(500ms);
  rig.keyUp();
  rig.driveUntil([&] { return !app.machine().is<DictationState::Processing>(); });
  if (c.silent) {
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("没有录到声音（麦克风无输入）"));
    EXPECT_TRUE(rig.recognition.oneShot.empty());
  } else if (c.take.isEmpty()) {
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("没有录到声音"));
    EXPECT_TRUE(rig.recognition.oneShot.empty());
  } else {
    ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
    EXPECT_EQ(rig.recognition.lastOneShot()->allAudio(), c.take);
  }
  EXPECT_TRUE(app.rescue().items().empty());
}

INSTANTIATE_TEST_SUITE_P(Takes, AppStateSilentTake,
                         ::testing::Values(TakeCase{"Empty", {}, false},
                                           TakeCase{"Peak99", samples({10, -99, 40, 0}), true},
                                           TakeCase{"Zeros", samples({0, 0, 0, 0}), true},
                                           TakeCase{"Peak100", samples({10, -100, 40, 0}), false},
                                           TakeCase{"AllMinimum", samples({-32768, -32768}), false}),
                         test::CaseName());

// ---- The recording limit

struct LimitCase {
  bool streaming;
  bool command;
  std::chrono::seconds limit;
};

class AppStateRecordingLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AppStateRecordingLimit, EndsTheRecordingAtTheLimitAndIgnoresTheLaterRelease) {
  const LimitCase& c = GetParam();
  AppTestRig rig;
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  rig.recognition.realtimeFinishes.push_back(FakeASROutcome::hold());
  const auto front = test::windowOf("Mousepad", 1);
  rig.windows->front = front;
  rig.primary->setForeignSelection(front.client, "abc");
  AppState& app = rig.ready();
  rig.editSettings([&](SettingsSnapshot& s) { s.streamingEnabled = c.streaming; });
  rig.keyDown(c.command);
  rig.speak(AppTestRig::tone(1600, 3000));
  rig.advance(c.limit - 1s, 1s);
  ASSERT_TRUE(app.machine().is<DictationState::Recording>());
  rig.advance(2s, 100ms);
  const DictationState transcribing =
      DictationState::processing(c.command ? SessionMode::command : SessionMode::dictation,
                                 ProcessingPhase::transcribing);
  EXPECT_EQ(app.machine(), transcribing);
  EXPECT_FALSE(rig.audio->isCapturing());
  rig.keyUp();
  EXPECT_EQ(app.machine(), transcribing);
  EXPECT_EQ(std::count(rig.effects.begin(), rig.effects.end(), "stopAudioAndTranscribe"), 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, AppStateRecordingLimit,
                         ::testing::Values(LimitCase{true, false, 1200s}, LimitCase{true, true, 1200s},
                                           LimitCase{false, false, 120s}, LimitCase{false, true, 120s}));

TEST(AppStateDispatch, AnEarlierRecordingsTimerNeverEndsTheNextOne) {
  AppTestRig rig;
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  AppState& app = rig.ready();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  rig.keyDown();
  rig.advance(100ms);
  // Release and press again, handled in one turn.
  app.hotkeys().events().push(HotkeyEvent::hotkeyUp(0.1));
  app.hotkeys().events().push(HotkeyEvent::hotkeyDown(false));
  rig.settle();
  const auto* second = app.machine().as<DictationState::Recording>();
  ASSERT_NE(second, nullptr);
  const WallTime startedAt = second->startedAt;
  rig.speak(AppTestRig::tone(1600, 3000));
  rig.advance(2s);
  ASSERT_TRUE(app.machine().is<DictationState::Recording>());
  EXPECT_EQ(app.machine().as<DictationState::Recording>()->startedAt, startedAt);
  // Its own timer still ends it.
  rig.advance(119s, 1s);
  EXPECT_TRUE(app.machine().is<DictationState::Processing>());
}

TEST(AppStateDispatch, AnEarlierFailuresExpiryDoesNotCutALaterFailureShort) {
  AppTestRig rig;
  rig.micStatus = MicStatus::denied;
  AppState& app = rig.ready();
  rig.keyDown();  // failure A, shown until +2.5 s
  rig.keyUp();
  rig.advance(1500ms);
  rig.keyDown();  // failure B at +1.5 s, shown until +4.0 s
  rig.keyUp();
  rig.advance(1500ms);  // +3.0 s: A's expiry has passed
  EXPECT_TRUE(app.machine().is<DictationState::Failed>());
  rig.advance(1100ms);  // +4.1 s
  EXPECT_TRUE(app.machine().is<DictationState::Idle>());
}

TEST(AppStateDispatch, ADeviceThatStopsDeliveringEndsTheTakeAsAtARelease) {
  AppTestRig rig;
  AppServices s = rig.services();
  s.captureStallLimit = 2s;
  AppState& app = rig.build(std::move(s));
  app.bootstrap();
  rig.editSettings([](SettingsSnapshot& st) { st.streamingEnabled = false; });
  rig.keyDown();
  for (int i = 0; i < 10; ++i) {
    rig.speak(AppTestRig::tone(1600, 3000));
    rig.advance(100ms);
  }
  ASSERT_TRUE(app.machine().is<DictationState::Recording>());
  rig.advance(3s, 100ms);  // nothing more arrives
  ASSERT_TRUE(rig.driveUntil([&] { return !rig.recognition.oneShot.empty(); }));
  EXPECT_EQ(rig.recognition.lastOneShot()->allAudio().size(), 10 * 3200);
}

TEST(AppStateDispatch, ADeviceThatHasNotStartedDeliveringIsNotTakenForStopped) {
  AppTestRig rig;
  AppServices s = rig.services();
  s.captureStallLimit = 2s;
  AppState& app = rig.build(std::move(s));
  app.bootstrap();
  rig.keyDown();
  rig.advance(5s, 100ms);  // a slow headset: nothing yet
  ASSERT_TRUE(app.machine().is<DictationState::Recording>());
  rig.speak(AppTestRig::tone(1600, 3000));
  rig.advance(1s, 100ms);
  EXPECT_TRUE(app.machine().is<DictationState::Recording>());
}

// ---- The upgrade to command mode

struct SelectionCase {
  const char* name;
  std::optional<QString> primaryText;  // selected by the frontmost window's client; none: nobody
  bool expectIdle;
  std::optional<QString> selection;
  bool pending;
};

class AppStateUpgrade : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(AppStateUpgrade, SwitchesToCommandAndReadsTheSelection) {
  const SelectionCase& c = GetParam();
  AppTestRig rig;
  const auto front = test::windowOf("Mousepad", 1);
  rig.windows->front = front;
  if (c.primaryText) rig.primary->setForeignSelection(front.client, *c.primaryText);
  AppState& app = rig.ready();
  rig.keyDown();
  const WallTime startedAt = app.machine().as<DictationState::Recording>()->startedAt;
  rig.hudLooks.clear();
  rig.push(HotkeyEvent::commandUpgrade());
  rig.settle();
  if (c.expectIdle) {
    EXPECT_TRUE(app.machine().is<DictationState::Idle>());
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("未选中文本 — 先选中文本再按命令键"));
    return;
  }
  EXPECT_EQ(app.machine(), DictationState::recording(SessionMode::command, startedAt));
  EXPECT_EQ(app.session().mode, SessionMode::command);
  EXPECT_EQ(app.phase(), Phase::recording());
  EXPECT_EQ(rig.hudLooks.first(), "recording(command)");
  EXPECT_EQ(app.session().selection, c.selection);
  EXPECT_EQ(app.session().selectionPending, c.pending);
}

INSTANTIATE_TEST_SUITE_P(Selections, AppStateUpgrade,
                         ::testing::Values(SelectionCase{"Text", QStringLiteral("abc"), false, QStringLiteral("abc"), false},
                                           SelectionCase{"Empty", QString(), true, std::nullopt, false},
                                           SelectionCase{"Unavailable", std::nullopt, false, std::nullopt, true}),
                         test::CaseName());

TEST(AppStateDispatch, UpgradeOutsideADictationRecordingChangesNothing) {
  AppTestRig rig;
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  AppState& app = rig.ready();
  // Idle.
  rig.push(HotkeyEvent::commandUpgrade());
  EXPECT_TRUE(app.machine().is<DictationState::Idle>());
  // Already a command.
  rig.keyDown(true);
  const DictationState command = app.machine();
  rig.push(HotkeyEvent::commandUpgrade());
  EXPECT_EQ(app.machine(), command);
  // Processing.
  rig.speak(AppTestRig::tone(16000, 3000));
  rig.advance(500ms);
  rig.keyUp();
  const DictationState processing = app.machine();
  ASSERT_TRUE(processing.is<DictationState::Processing>());
  rig.push(HotkeyEvent::commandUpgrade());
  EXPECT_EQ(app.machine(), processing);
}

TEST(AppStateDispatch, AnUpgradedDictationDropsItsStreamAndGoesOneShot) {
  AppTestRig rig;
  const auto front = test::windowOf("Mousepad", 1);
  rig.windows->front = front;
  rig.primary->setForeignSelection(front.client, "abc");
  AppState& app = rig.ready();
  rig.keyDown();
  rig.speak(AppTestRig::tone(1600, 3000));
  ASSERT_TRUE(rig.driveUntil([&] { return app.hasStreamingSession(); }));
  test::FakeASRSession* stream = rig.recognition.lastRealtime();
  rig.push(HotkeyEvent::commandUpgrade());
  // At once, not at the release: its running text would paint over the command look.
  EXPECT_FALSE(app.hasStreamingSession());
  EXPECT_EQ(stream->cancelCount, 1);
  rig.hudLooks.clear();
  stream->emitPartial("还在说");
  rig.settle();
  EXPECT_TRUE(rig.hudLooks.isEmpty()) << rig.hudLooks.join(",").toStdString();
  rig.speak(AppTestRig::tone(1600, 3000));
  rig.advance(500ms);
  rig.keyUp();
  ASSERT_TRUE(rig.driveUntil([&] { return !rig.recognition.oneShot.empty(); }));
  EXPECT_EQ(stream->cancelCount, 1);
  EXPECT_EQ(stream->finishCount, 0);
  EXPECT_EQ(rig.recognition.lastOneShot()->allAudio().size(), 2 * 3200);
}

// ---- Bookkeeping: usage and history

struct RecordCase {
  const char* name;
  CleanupProvenance provenance;
  bool modelCalled;
  bool allowPersist;
  bool historyOn;
  std::size_t lines;
};

class AppStateRecordHistory : public ::testing::TestWithParam<RecordCase> {};

TEST_P(AppStateRecordHistory, WritesTheLineItMayAndCountsNothingItself) {
  const RecordCase& c = GetParam();
  AppTestRig rig;
  // A recognition that fails without a save, so the dictation is recorded from the
  // failure; the observer stages the context the table describes.
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::error(ASRError::audioTooLong(180)));
  const auto front = test::windowOf("Mousepad", 1);
  rig.windows->front = front;
  AppState& app = rig.ready();
  rig.editSettings([&](SettingsSnapshot& s) {
    s.streamingEnabled = false;
    s.historyEnabled = c.historyOn;
    if (!c.allowPersist) s.privacyExcludedBundleIDs = {"Mousepad"};
  });
  app.setEffectObserver([&](const DictationEffect& e) {
    if (!e.is<DictationEffect::RecordHistory>()) return;
    SessionContext& s = app.sessionForTesting();
    s.recognized = true;
    s.raw = "你好世界";
    s.cleaned = "你好，世界。";
    s.provenance = c.provenance;
    if (c.modelCalled) s.llmMS = 420;
  });
  rig.keyDown();
  rig.speak(AppTestRig::tone(32000, 3000));  // 64000 bytes
  rig.advance(2s, 100ms);
  rig.keyUp();
  ASSERT_TRUE(rig.driveUntil([&] { return app.machine().is<DictationState::Failed>(); }));
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("录音超过 180 秒上限"));
  // Usage is counted where recognition and the model answered, never by the line.
  EXPECT_EQ(app.usage(), UsageTally{});
  EXPECT_EQ(UsageStore(rig.root()).tally(), UsageTally{});
  const auto lines = app.history().readAll();
  ASSERT_EQ(lines.size(), c.lines);
  if (c.lines) {
    const TranscriptRecord& r = lines.front();
    EXPECT_EQ(r.provenance, c.provenance);
    EXPECT_EQ(r.asrProviderID, "qwen3-asr-flash");
    EXPECT_EQ(r.timings.recordMS, 2000);
    EXPECT_EQ(r.appBundleID, std::optional<std::string>("Mousepad"));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r.date.time_since_epoch()),
              std::chrono::duration_cast<std::chrono::seconds>(AppTestRig::kWallStart));
    EXPECT_EQ(r.timings.llmMS.has_value(), c.modelCalled);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Provenance, AppStateRecordHistory,
    ::testing::Values(
        RecordCase{"Cleaned", CleanupProvenance::cleaned(), true, true, true, 1},
        RecordCase{"CleanedWithoutACall", CleanupProvenance::cleaned(), false, true, true, 1},
        RecordCase{"SkippedHeuristic", CleanupProvenance::skippedHeuristic(), false, true, true, 1},
        RecordCase{"SkippedAppRule", CleanupProvenance::skippedAppRule(), false, true, true, 1},
        RecordCase{"Disabled", CleanupProvenance::disabled(), false, true, true, 1},
        RecordCase{"Noop", CleanupProvenance::noop(), true, true, true, 1},
        RecordCase{"RawFallback", CleanupProvenance::rawFallback(FallbackReason::timeout()), true, true, true, 1},
        RecordCase{"PrivacyExcluded", CleanupProvenance::cleaned(), true, false, true, 0},
        RecordCase{"HistoryOff", CleanupProvenance::cleaned(), true, true, false, 0}),
    test::CaseName());


// ---- The window of the key press, when the text is ready

// The target is told from a later window by more than its id: the server hands a freed id
// to the next client, whose window is another app's (or the same app's, started again).
// A target that still exists but was put aside is not called closed.
TEST(TargetWindow, ANewWindowUnderTheOldIdGetsNothingAndAHiddenOneIsNotCalledClosed) {
  const platform::WindowInfo target{0x40001a, 0x400000, QStringLiteral("Mousepad"), QStringLiteral("Mousepad"), 4100};
  struct Row {
    const char* name;
    std::function<void(platform::FakeWindowSystem&)> meanwhile;
    bool pasted;
    QString outcome;
  };
  auto reopened = [&](QString appID, std::int64_t pid) {
    return [target, appID, pid](platform::FakeWindowSystem& w) {
      w.close(target.window);
      platform::WindowInfo other = target;  // the same id and client slot
      other.appID = other.appName = appID;
      other.pid = pid;
      w.makeActive(other);
    };
  };
  const std::vector<Row> rows = {
      {"stays in front", [](platform::FakeWindowSystem&) {}, true, QStringLiteral("已注入 → Mousepad")},
      {"closed, another app's window takes its id", reopened(QStringLiteral("Gedit"), 4200), false,
       QStringLiteral("目标窗口已关闭，已复制到剪贴板")},
      {"closed, the same app started again takes its id", reopened(QStringLiteral("Mousepad"), 4300), false,
       QStringLiteral("目标窗口已关闭，已复制到剪贴板")},
      {"minimised or moved to another desktop", [target](platform::FakeWindowSystem& w) { w.hide(target.window); },
       false, QStringLiteral("目标窗口不在前台，已复制到剪贴板")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppTestRig rig;
    rig.ready();
    rig.editSettings([](SettingsSnapshot& s) {
      s.streamingEnabled = false;
      s.cleanupEnabled = false;
    });
    rig.windows->front = target;
    rig.windows->running = {target};
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text("明天开会"));
    rig.app->setEffectObserver([&](const DictationEffect& e) {
      if (e.is<DictationEffect::RunCleanup>()) row.meanwhile(*rig.windows);
    });
    rig.dictate(AppTestRig::tone(8000, 3000));
    ASSERT_TRUE(rig.driveUntil([&] { return rig.app->machine().is<DictationState::Idle>(); }));
    EXPECT_EQ(!rig.keys->posted.empty(), row.pasted) << "a paste chord went out";
    EXPECT_EQ(rig.app->lastOutcome(), row.outcome);
  }
}

}  // namespace
}  // namespace tovrin::app
