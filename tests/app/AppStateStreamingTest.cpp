// The realtime stream while the key is held: its setup, feed, running text, finish and
// every way back to one-shot recognition.
#include <gtest/gtest.h>

#include "app/AppTestRig.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using desktop::HotkeyEvent;
using test::AppTestRig;
using test::Done;
using test::FakeASROutcome;

const QByteArray kChunk = AppTestRig::tone(1600, 3000);  // 100 ms, 3200 bytes

TEST(AppStateStreaming, StreamsTheTakeAndHandsTheTranscriptOn) {
  AppTestRig rig;
  test::FakeASRSession* s = rig.recordWithHeldStream();
  ASSERT_NE(s, nullptr);
  AppState& app = *rig.app;
  ASSERT_EQ(rig.recognition.realtime.size(), 1u);
  const auto& call = rig.recognition.realtime.front();
  EXPECT_EQ(call.apiKey, "sk-test");
  EXPECT_EQ(call.model, "qwen3-asr-flash-realtime");
  EXPECT_EQ(call.config, (ASRSessionConfig{{"zh", "en"}, std::nullopt, true}));

  rig.speak(kChunk);
  rig.advance(500ms);
  rig.keyUp();
  ASSERT_TRUE(rig.driveUntil([&] { return s->finishCount == 1; }));
  EXPECT_EQ(rig.hudLooks.last(), "processing:转写中…");
  rig.advance(250ms);
  app.setEffectObserver([&](const DictationEffect& e) {
    if (e.is<DictationEffect::RunCleanup>()) {
      EXPECT_EQ(app.machine(), DictationState::processing(SessionMode::dictation, ProcessingPhase::cleaning));
    }
    rig.effects << QString::number(e.value.index());
  });
  s->heldFinish.resolve(ASRResult{" hi", 0.5});
  rig.settle();
  EXPECT_EQ(app.session().raw, " hi");
  EXPECT_EQ(app.session().asrMS, 250);
  EXPECT_EQ(s->calls, (QStringList{"send:3200", "finish", "cancel"}));  // torn down once finished
  EXPECT_FALSE(app.hasStreamingSession());
  EXPECT_TRUE(rig.recognition.oneShot.empty());
  EXPECT_TRUE(rig.effects.contains(QString::number(DictationEffect::runCleanup().value.index())));
}

TEST(AppStateStreaming, ChunksBeforeTheConnectionAndAtTheReleaseAreAllSentBeforeFinish) {
  AppTestRig rig;
  rig.recognition.connectReplies.push_back(FakeASROutcome::hold());
  test::DeferredVoid uplink;
  AppState& app = rig.ready();
  rig.keyDown();
  // Three chunks while the socket connects.
  rig.speak(AppTestRig::tone(1600, 3000));
  rig.speak(AppTestRig::tone(800, 3000));
  rig.speak(AppTestRig::tone(400, 3000));
  rig.advance(100ms);
  ASSERT_EQ(rig.recognition.realtime.size(), 1u);
  test::FakeASRSession* s = rig.recognition.lastRealtime();
  s->sendGate = uplink;  // a slow uplink from now on
  rig.recognition.realtime.front().connected.resolve(Done{});
  rig.settle();
  ASSERT_TRUE(app.hasStreamingSession());
  // Two more, then the release while the uplink still holds everything.
  rig.speak(AppTestRig::tone(200, 3000));
  rig.speak(AppTestRig::tone(100, 3000));
  rig.advance(300ms);
  rig.keyUp();
  rig.advance(500ms);
  EXPECT_EQ(s->finishCount, 0);
  uplink.resolve(Done{});
  ASSERT_TRUE(rig.driveUntil([&] { return s->finishCount == 1; }));
  EXPECT_EQ(s->calls, (QStringList{"send:3200", "send:1600", "send:800", "send:400", "send:200", "finish", "cancel"}));
  EXPECT_TRUE(rig.recognition.oneShot.empty());
}

TEST(AppStateStreaming, AudioHandedOverDuringStopReachesTheStreamBeforeFinish) {
  AppTestRig rig;
  test::FakeASRSession* s = rig.recordWithHeldStream();
  ASSERT_NE(s, nullptr);
  AppState& app = *rig.app;
  rig.speak(kChunk);
  rig.advance(500ms);
  // The input still holds the last words when the key comes up; it hands them over
  // while it stops.
  const QByteArray tail = AppTestRig::tone(640, 2500);
  rig.audio->holdForStop(tail);
  rig.keyUp();
  ASSERT_TRUE(rig.driveUntil([&] { return s->finishCount == 1; }));
  EXPECT_EQ(s->calls, (QStringList{"send:3200", "send:1280", "finish"}));
  EXPECT_TRUE(s->allAudio() == kChunk + tail);
  EXPECT_TRUE(app.session().pcm == kChunk + tail);
  s->heldFinish.resolve(ASRResult{"你好", 0.5});
  rig.settle();
  EXPECT_EQ(app.session().raw, "你好");
  EXPECT_TRUE(rig.recognition.oneShot.empty());
}

TEST(AppStateStreaming, AFeedThatCannotDrainFallsBackToOneShot) {
  AppTestRig rig;
  AppState& app = rig.ready();
  rig.keyDown();
  ASSERT_TRUE(rig.driveUntil([&] { return app.hasStreamingSession(); }));
  test::FakeASRSession* s = rig.recognition.lastRealtime();
  s->sendGate = test::DeferredVoid{};  // never opens
  rig.speak(kChunk);
  rig.speak(kChunk);
  rig.advance(500ms);
  rig.keyUp();
  rig.advance(1900ms, 100ms);
  EXPECT_TRUE(rig.recognition.oneShot.empty());
  rig.advance(200ms, 100ms);
  ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
  EXPECT_EQ(rig.recognition.lastOneShot()->allAudio().size(), 2 * 3200);
  EXPECT_EQ(s->finishCount, 0);
  EXPECT_EQ(s->cancelCount, 1);
}

TEST(AppStateStreaming, AReleaseBeforeTheConnectionGoesOneShotAndCancelsTheLateSession) {
  AppTestRig rig;
  rig.recognition.connectReplies.push_back(FakeASROutcome::hold());
  AppState& app = rig.ready();
  rig.keyDown();
  rig.speak(kChunk);
  rig.advance(500ms);
  rig.keyUp();
  ASSERT_TRUE(rig.driveUntil([&] { return !rig.recognition.oneShot.empty(); }));
  EXPECT_EQ(rig.recognition.lastOneShot()->allAudio(), kChunk);
  const QStringList looks = rig.hudLooks;

  rig.recognition.realtime.front().connected.resolve(Done{});
  rig.settle();
  test::FakeASRSession* late = rig.recognition.lastRealtime();
  late->emitPartial("迟到");
  rig.settle();
  EXPECT_EQ(late->cancelCount, 1);
  EXPECT_TRUE(late->chunks.empty());
  EXPECT_FALSE(app.hasStreamingSession());
  EXPECT_EQ(rig.hudLooks, looks);
}

TEST(AppStateStreaming, AStaleSetupFailureDoesNotSpoilTheNextStream) {
  AppTestRig rig;
  rig.recognition.connectReplies.push_back(FakeASROutcome::hold());  // recording A
  AppState& app = rig.ready();
  rig.dictate(kChunk);  // A: released before its connection, recognized one-shot
  ASSERT_TRUE(rig.driveUntil([&] { return rig.recognition.oneShot.size() == 1; }));
  rig.driveUntil([&] { return app.machine().is<DictationState::Idle>(); });

  rig.keyDown();  // B connects at once
  ASSERT_TRUE(rig.driveUntil([&] { return app.hasStreamingSession(); }));
  rig.recognition.realtime.front().connected.reject(ASRException(ASRError::network("refused")));
  rig.settle();
  EXPECT_FALSE(app.streamingFailed());
  rig.speak(kChunk);
  rig.advance(500ms);
  rig.keyUp();
  test::FakeASRSession* b = rig.recognition.realtime.back().session.get();
  ASSERT_TRUE(rig.driveUntil([&] { return b->finishCount == 1; }));
  rig.settle();
  EXPECT_EQ(rig.recognition.oneShot.size(), 1u);
}

// ---- The finish result

TEST(AppStateStreaming, ABlankTranscriptGoesOneShotAndStillResetsTheStreak) {
  AppTestRig rig;
  // First dictation: the stream gives nothing, the one-shot request is refused.
  rig.recognition.realtimeFinishes = {FakeASROutcome::text(""), FakeASROutcome::text("  \n")};
  rig.recognition.oneShotReplies = {FakeASROutcome::error(ASRError::unauthorized()), FakeASROutcome::hold()};
  AppState& app = rig.ready();
  rig.dictate(kChunk);
  ASSERT_TRUE(rig.driveUntil([&] { return app.machine().is<DictationState::Failed>(); }));
  ASSERT_EQ(app.authFailureStreak(), 1);
  rig.advance(3s, 100ms);

  rig.dictate(kChunk);
  ASSERT_TRUE(rig.driveUntil([&] { return rig.recognition.oneShot.size() == 2; }));
  EXPECT_EQ(app.authFailureStreak(), 0);
  EXPECT_EQ(rig.recognition.realtime.back().session->finishCount, 1);
}

TEST(AppStateStreaming, AFailedFinishFallsBackWithoutTouchingHealthOrRescue) {
  AppTestRig rig;
  rig.recognition.realtimeFinishes.push_back(FakeASROutcome::error(ASRError::taskFailed("x", "y")));
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  AppState& app = rig.ready();
  rig.dictate(kChunk);
  ASSERT_TRUE(rig.driveUntil([&] { return rig.recognition.oneShot.size() == 1; }));
  EXPECT_EQ(rig.recognition.lastOneShot()->allAudio(), kChunk);
  EXPECT_TRUE(app.providerHealth().isOk());
  EXPECT_EQ(app.authFailureStreak(), 0);
  // Only the take's own recording, in flight, not waiting for a retry.
  EXPECT_EQ(app.rescue().items().size(), 1u);
  ASSERT_TRUE(app.takeInFlight());
  EXPECT_EQ(app.rescueCount(), 0);
  EXPECT_TRUE(app.machine().is<DictationState::Processing>());
}

TEST(AppStateStreaming, AFinishAfterAnEscapeIsDropped) {
  for (bool fails : {false, true}) {
    AppTestRig rig;
    rig.recognition.realtimeFinishes.push_back(FakeASROutcome::hold());
    AppState& app = rig.ready();
    rig.dictate(kChunk);
    test::FakeASRSession* s = rig.recognition.lastRealtime();
    ASSERT_TRUE(rig.driveUntil([&] { return s->finishCount == 1; }));
    rig.push(HotkeyEvent::cancelRequested());
    ASSERT_TRUE(app.machine().is<DictationState::Idle>());
    rig.effects.clear();
    if (fails) s->heldFinish.reject(ASRException(ASRError::timeout()));
    else s->heldFinish.resolve(ASRResult{"太晚了", 1});
    rig.advance(3s, 100ms);
    EXPECT_TRUE(rig.recognition.oneShot.empty());
    EXPECT_TRUE(rig.effects.isEmpty());
    EXPECT_TRUE(app.machine().is<DictationState::Idle>());
    EXPECT_EQ(app.session().raw, "");
  }
}

// ---- Running text

TEST(AppStateStreaming, RunningTextShowsOnTheHUDUntilTheDictationEnds) {
  AppTestRig rig;
  AppState& app = rig.ready();
  rig.keyDown();
  ASSERT_TRUE(rig.driveUntil([&] { return app.hasStreamingSession(); }));
  test::FakeASRSession* s = rig.recognition.lastRealtime();
  s->emitPartial("");
  EXPECT_EQ(app.hud().model()->mode(), desktop::HUDMode::processing("聆听中…"));
  s->emitPartial("今天");
  EXPECT_EQ(app.hud().model()->mode(), desktop::HUDMode::processing("今天"));
  rig.push(HotkeyEvent::cancelRequested());
  const desktop::HUDMode after = app.hud().model()->mode();
  s->emitPartial("今天天气");
  EXPECT_EQ(app.hud().model()->mode(), after);
  EXPECT_EQ(s->cancelCount, 1);
}

// ---- The recognition key's account

struct AccountCase {
  const char* name;
  std::optional<std::string> asrAccount;
  std::optional<std::string> llmAccount;
  std::string expected;
};

class AppStateStreamingAccount : public ::testing::TestWithParam<AccountCase> {};

TEST_P(AppStateStreamingAccount, ReadsTheKeyOfTheResolvedAccount) {
  const AccountCase& c = GetParam();
  AppTestRig rig;
  ProviderPayload providers;
  if (c.llmAccount) providers.llm.push_back(ProviderPresets::makeDefaultLLM(*c.llmAccount));
  if (c.asrAccount) {
    ASRProviderConfig asr;
    asr.id = Uuid::random();
    asr.baseURL = "https://asr.example/v1";
    asr.model = "m";
    asr.keychainAccount = *c.asrAccount;
    providers.asr.push_back(asr);
  }
  rig.writeProviders(providers);
  rig.secrets->put(Keychain::kService, QString::fromStdString(c.expected), "k-" + QByteArray::fromStdString(c.expected));
  AppState& app = rig.ready();
  rig.keyDown();
  ASSERT_TRUE(rig.driveUntil([&] { return app.hasStreamingSession(); }));
  EXPECT_EQ(rig.recognition.realtime.front().apiKey, "k-" + c.expected);
}

INSTANTIATE_TEST_SUITE_P(Accounts, AppStateStreamingAccount,
                         ::testing::Values(AccountCase{"AsrFirst", "a", "b", "a"},
                                           AccountCase{"ThenLlm", std::nullopt, "b", "b"},
                                           AccountCase{"ElseDashscope", std::nullopt, std::nullopt, "dashscope"}),
                         test::CaseName());

TEST(AppStateStreaming, AMissingKeyFallsBackSilentlyAtTheRelease) {
  AppTestRig rig;
  rig.secrets = std::make_shared<FakeSecretStore>();  // no key at all
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  AppState& app = rig.ready();
  rig.keyDown();
  rig.advance(100ms);
  EXPECT_TRUE(app.streamingFailed());
  EXPECT_TRUE(rig.recognition.realtime.empty());
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("—"));
  rig.speak(kChunk);
  rig.advance(500ms);
  rig.keyUp();
  rig.settle();
  // The one-shot request reads the (missing) key itself and fails in its own words.
  EXPECT_TRUE(app.machine().is<DictationState::Failed>());
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("转写失败，已保存录音可重试"));
}

TEST(AppStateStreaming, ARecorderThatFailsToStartNeverReadsTheKey) {
  // The key read may put the keyring's unlock prompt on screen: not after a failed press.
  for (const bool prepare : {true, false}) {
    SCOPED_TRACE(prepare ? "prepare fails" : "start fails");
    AppTestRig rig;
    AppState& app = rig.ready();
    const std::size_t callsBefore = rig.secrets->calls().size();
    if (prepare) rig.audio->failNextPrepare(QStringLiteral("设备不可用"));
    else rig.audio->failNextStart(QStringLiteral("设备不可用"));
    rig.keyDown();
    rig.advance(500ms);
    EXPECT_TRUE(app.machine().is<DictationState::Failed>());
    EXPECT_EQ(rig.secrets->calls().size(), callsBefore);
    EXPECT_TRUE(rig.recognition.realtime.empty());
  }
}

}  // namespace
}  // namespace tovrin::app
