// One-shot recognition of the whole take, the late selection of a command, and what each
// recognition failure means: the message, the saved take, the streak and the health.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <mutex>

#include "app/AppTestRig.h"
#include "core/GlossaryBuilder.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using desktop::HotkeyEvent;
using test::AppTestRig;
using test::FakeASROutcome;

const QByteArray kTake = AppTestRig::tone(16000, 3000);  // 1 s

// A rig with streaming off, so every take goes one-shot.
struct OneShotRig : AppTestRig {
  AppState& start(bool privacyExcluded = false) {
    windows->front = test::windowOf("Mousepad", 1);
    AppState& a = ready();
    editSettings([&](SettingsSnapshot& s) {
      s.streamingEnabled = false;
      if (privacyExcluded) s.privacyExcludedBundleIDs = {"Mousepad"};
    });
    return a;
  }
  // One dictation to its end (failed, or on to cleaning).
  void dictateAndWait(const QByteArray& take = kTake) {
    dictate(take);
    driveUntil([&] { return !app->machine().is<DictationState::Processing>(); });
  }
};

// ---- The failure table

struct ErrorCase {
  const char* name;
  FakeASROutcome reply;
  QString message;
  bool saved;
  int streak;
  std::optional<ProviderHealth> health;  // after one failure
};

class AppStateRecognitionError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(AppStateRecognitionError, IsWordedSavedAndCounted) {
  const ErrorCase& c = GetParam();
  for (bool privacy : {false, true}) {
    OneShotRig rig;
    rig.recognition.oneShotReplies.push_back(c.reply);
    AppState& app = rig.start(privacy);
    rig.dictateAndWait();
    const bool saves = c.saved && !privacy;
    // An excluded app keeps nothing, and the message says so instead of offering a retry.
    QString expected = c.message;
    if (c.saved && privacy) expected = c.message.left(c.message.indexOf(QStringLiteral("已保存录音"))) +
                                       QStringLiteral("隐私模式，未保留录音");
    EXPECT_EQ(app.lastOutcome(), expected) << privacy;
    EXPECT_EQ(app.phase(), Phase::failed(expected));
    EXPECT_EQ(app.rescue().items().size(), saves ? 1u : 0u);
    EXPECT_EQ(app.rescueCount(), saves ? 1 : 0);
    EXPECT_EQ(app.authFailureStreak(), c.streak);
    if (c.health && c.health->asBackoff()) {
      // A minute from the failure, whatever wait the service suggested.
      const auto* failed = app.machine().as<DictationState::Failed>();
      ASSERT_NE(failed, nullptr);
      ASSERT_NE(app.providerHealth().asBackoff(), nullptr);
      EXPECT_EQ(app.providerHealth().asBackoff()->until, failed->until - DictationReducer::failedLinger + 60s);
    } else {
      EXPECT_EQ(app.providerHealth(), c.health.value_or(ProviderHealth::ok()));
    }
    if (saves) {
      const auto items = app.rescue().items();
      QFile wav(items.front().path);
      ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
      EXPECT_EQ(wav.readAll().mid(RescueStore::kHeaderBytes), kTake);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AppStateRecognitionError,
    ::testing::Values(
        ErrorCase{"AccountIssue", FakeASROutcome::error(ASRError::accountIssue("Arrearage")),
                  "账号欠费/额度用尽，已保存录音", true, 1, std::nullopt},
        ErrorCase{"Unauthorized", FakeASROutcome::error(ASRError::unauthorized()), "API key 无效，已保存录音", true, 1,
                  std::nullopt},
        ErrorCase{"RateLimited", FakeASROutcome::error(ASRError::rateLimited(5)), "请求过于频繁，已保存录音", true, 0,
                  ProviderHealth::backoff({})},
        ErrorCase{"AudioTooLong", FakeASROutcome::error(ASRError::audioTooLong(180)), "录音超过 180 秒上限", false, 0,
                  std::nullopt},
        ErrorCase{"TaskFailed", FakeASROutcome::error(ASRError::taskFailed("InternalError", "x")),
                  "转写失败，已保存录音可重试", true, 0, std::nullopt},
        ErrorCase{"Network", FakeASROutcome::error(ASRError::network("reset")), "转写失败，已保存录音可重试", true, 0,
                  std::nullopt},
        ErrorCase{"Timeout", FakeASROutcome::error(ASRError::timeout()), "转写失败，已保存录音可重试", true, 0,
                  std::nullopt},
        ErrorCase{"NotJSON", FakeASROutcome::other("not JSON"), "转写失败，已保存录音可重试", true, 0, std::nullopt}),
    test::CaseName());

TEST(AppStateOneShot, AMissingKeyFailsAsATransientFailureWithTheTakeSaved) {
  OneShotRig rig;
  rig.secrets = std::make_shared<FakeSecretStore>();
  AppState& app = rig.start();
  rig.dictateAndWait();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("转写失败，已保存录音可重试"));
  EXPECT_EQ(app.rescueCount(), 1);
  EXPECT_TRUE(rig.recognition.oneShot.empty());
}

// ---- The streak and the health over several dictations

struct StreakCase {
  const char* name;
  std::vector<FakeASROutcome> replies;
  ProviderHealth health;
  int streak;
};

class AppStateRecognitionStreak : public ::testing::TestWithParam<StreakCase> {};

TEST_P(AppStateRecognitionStreak, MarksTheAccountAfterTwoInARow) {
  const StreakCase& c = GetParam();
  OneShotRig rig;
  for (const auto& r : c.replies) rig.recognition.oneShotReplies.push_back(r);
  AppState& app = rig.start();
  for (std::size_t i = 0; i < c.replies.size(); ++i) {
    rig.dictateAndWait();
    rig.advance(3s, 100ms);
  }
  EXPECT_EQ(app.providerHealth(), c.health);
  EXPECT_EQ(app.authFailureStreak(), c.streak);
}

const FakeASROutcome kUnauthorized = FakeASROutcome::error(ASRError::unauthorized());
const FakeASROutcome kArrears = FakeASROutcome::error(ASRError::accountIssue("Arrearage"));
const FakeASROutcome kFine = FakeASROutcome::text("好");

INSTANTIATE_TEST_SUITE_P(
    Sequences, AppStateRecognitionStreak,
    ::testing::Values(
        StreakCase{"TwoUnauthorized", {kUnauthorized, kUnauthorized}, ProviderHealth::accountIssue("invalid_api_key"), 2},
        StreakCase{"SuccessBetween", {kUnauthorized, kFine, kUnauthorized}, ProviderHealth::ok(), 1},
        StreakCase{"TwoArrears", {kArrears, kArrears}, ProviderHealth::accountIssue("Arrearage"), 2},
        StreakCase{"SuccessKeepsTheHealth", {kArrears, kArrears, kFine}, ProviderHealth::accountIssue("Arrearage"), 0}),
    test::CaseName());

// ---- Offline and saving

TEST(AppStateOneShot, OfflineSavesTheTakeWithoutARequest) {
  struct Case {
    bool privacy;
    bool empty;
    bool unwritable;
    QString message;
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {false, false, false, "当前离线，已保存录音，联网后可重试", 1},
      {true, false, false, "当前离线，隐私模式，未保留录音", 0},
      {false, true, false, "没有录到声音", 0},
      {false, false, true, "当前离线，录音未能保存", 0},
  };
  for (const auto& c : cases) {
    OneShotRig rig;
    AppState& app = rig.start(c.privacy);
    rig.reachability->set(platform::Reachability::State::Disconnected);
    if (c.unwritable) {
      QDir(app.rescue().directory()).removeRecursively();
      QFile blocker(app.rescue().directory());
      ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    rig.dictateAndWait(c.empty ? QByteArray() : kTake);
    EXPECT_EQ(app.lastOutcome(), c.message);
    EXPECT_TRUE(rig.recognition.oneShot.empty());
    EXPECT_EQ(app.rescue().items().size(), c.files);
    EXPECT_EQ(app.rescueCount(), static_cast<int>(c.files));
  }
}

TEST(AppStateOneShot, AFailedSaveSaysSoForEveryMessage) {
  OneShotRig rig;
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::error(ASRError::unauthorized()));
  AppState& app = rig.start();
  QDir(app.rescue().directory()).removeRecursively();
  QFile blocker(app.rescue().directory());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  rig.dictateAndWait();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("API key 无效，录音未能保存"));
}

// ---- Results

TEST(AppStateOneShot, ABlankResultFailsWithoutASave) {
  OneShotRig rig;
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(" \n "));
  AppState& app = rig.start();
  rig.dictateAndWait();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("没有识别到内容"));
  EXPECT_EQ(app.session().raw, " \n ");
  EXPECT_TRUE(app.rescue().items().empty());
}

TEST(AppStateOneShot, ASuccessHandsTheUntrimmedTextOnWithItsTime) {
  OneShotRig rig;
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  AppState& app = rig.start();
  rig.dictate(kTake);
  ASSERT_TRUE(rig.driveUntil([&] { return rig.recognition.lastOneShot() != nullptr; }));
  test::FakeASRSession* s = rig.recognition.lastOneShot();
  ASSERT_TRUE(rig.driveUntil([&] { return s->finishCount == 1; }));
  rig.advance(340ms);
  rig.effects.clear();
  s->heldFinish.resolve(ASRResult{" 你好 ", 1});
  rig.settle();
  EXPECT_EQ(app.session().raw, " 你好 ");
  EXPECT_EQ(app.session().asrMS, 340);
  ASSERT_FALSE(rig.effects.isEmpty());
  EXPECT_EQ(rig.effects.first(), "runCleanup");
  EXPECT_EQ(s->calls, (QStringList{"send:32000", "finish"}));
}

TEST(AppStateOneShot, AStaleReplyChangesNothing) {
  for (bool fails : {false, true}) {
    OneShotRig rig;
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
    AppState& app = rig.start();
    rig.dictate(kTake);
    test::FakeASRSession* s = nullptr;
    ASSERT_TRUE(rig.driveUntil([&] { return (s = rig.recognition.lastOneShot()) && s->finishCount == 1; }));
    rig.push(HotkeyEvent::cancelRequested());
    rig.effects.clear();
    if (fails) s->heldFinish.reject(ASRException(ASRError::unauthorized()));
    else s->heldFinish.resolve(ASRResult{"迟到", 1});
    rig.advance(3s, 100ms);
    EXPECT_TRUE(rig.effects.isEmpty());
    EXPECT_TRUE(app.machine().is<DictationState::Idle>());
    EXPECT_TRUE(app.rescue().items().empty());
    EXPECT_EQ(app.authFailureStreak(), 0);
    EXPECT_TRUE(app.providerHealth().isOk());
  }
}

// ---- Where the request goes

TEST(AppStateOneShot, ResolvesEndpointModelAccountAndOptions) {
  {
    // No configuration at all: the built-in DashScope service.
    OneShotRig rig;
    rig.writeProviders(ProviderPayload{});
    rig.start();
    rig.editSettings([](SettingsSnapshot& s) {
      s.languageHints = {"en"};
      s.enableITN = false;
    });
    rig.dictateAndWait();
    ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
    const auto& call = rig.recognition.oneShot.front();
    EXPECT_EQ(call.baseURL, ProviderPresets::kDashScopeCNBaseURL);
    EXPECT_EQ(call.model, "qwen3-asr-flash");
    EXPECT_EQ(call.apiKey, "sk-test");
    EXPECT_EQ(call.config, (ASRSessionConfig{{"en"}, std::nullopt, false}));
  }
  {
    // A recognition configuration, and hot words for the context.
    OneShotRig rig;
    ProviderPayload p;
    p.llm.push_back(ProviderPresets::makeDefaultLLM("llm-account"));
    ASRProviderConfig asr;
    asr.id = Uuid::random();
    asr.baseURL = "https://asr.example/v1";
    asr.model = "asr-model";
    asr.keychainAccount = "asr-account";
    p.asr.push_back(asr);
    rig.writeProviders(p);
    rig.secrets->put(Keychain::kService, "asr-account", "sk-asr");
    AppState& app = rig.start();
    DictionaryEntry e;
    e.id = Uuid::random();
    e.canonical = "Tovrin";
    app.dictionaryStore().addEntry(e);
    rig.dictateAndWait();
    ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
    const auto& call = rig.recognition.oneShot.front();
    EXPECT_EQ(call.baseURL, "https://asr.example/v1");
    EXPECT_EQ(call.model, "asr-model");
    EXPECT_EQ(call.apiKey, "sk-asr");
    ASSERT_TRUE(call.config.has_value());
    EXPECT_EQ(call.config->contextText, GlossaryBuilder::asrContext(app.dictionaryStore().payload().entries));
    EXPECT_TRUE(call.config->contextText.has_value());
  }
}

// ---- A command whose selection could not be read at the key press

struct LateSelectionCase {
  const char* name;
  std::optional<QString> copied;  // what the app puts on the clipboard for the copy chord
  bool escapeDuringCopy;
};

class AppStateLateSelection : public ::testing::TestWithParam<LateSelectionCase> {};

TEST_P(AppStateLateSelection, IsReadByCopyingBeforeTheRequest) {
  const LateSelectionCase& c = GetParam();
  OneShotRig rig;
  AppState& app = rig.start();
  if (c.copied) {
    rig.keys->onPost = [&](platform::KeyChord) { rig.clipboard->setForeignText(*c.copied); };
  }
  rig.keyDown(true);
  rig.speak(kTake);
  rig.advance(500ms);
  ASSERT_TRUE(app.session().selectionPending);
  rig.keyUp();
  if (c.escapeDuringCopy) {
    rig.settle();
    rig.push(HotkeyEvent::cancelRequested());
  }
  rig.driveUntil([&] { return !app.machine().is<DictationState::Processing>(); }, 3s);
  rig.advance(1s, 100ms);
  if (c.escapeDuringCopy) {
    EXPECT_TRUE(rig.recognition.oneShot.empty());
    EXPECT_TRUE(app.machine().is<DictationState::Idle>());
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("—"));
  } else if (!c.copied) {
    EXPECT_TRUE(rig.recognition.oneShot.empty());
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("未选中文本"));
    EXPECT_TRUE(app.recorder().stop().isEmpty());
  } else {
    ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
    EXPECT_EQ(app.session().selection, c.copied);
    EXPECT_TRUE(rig.effects.contains("runCleanup"));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, AppStateLateSelection,
                         ::testing::Values(LateSelectionCase{"NothingCopied", std::nullopt, false},
                                           LateSelectionCase{"Copied", QStringLiteral("abc"), false},
                                           LateSelectionCase{"EscapeDuringCopy", std::nullopt, true}),
                         test::CaseName());

// A primary selection whose owner answers only when the test lets it.
class SlowPrimary final : public platform::PrimarySelection {
 public:
  explicit SlowPrimary(std::shared_ptr<platform::FakePrimarySelection> inner) : inner_(std::move(inner)) {}
  test::DeferredVoid answer;
  QCoro::Task<platform::PrimaryContents> read(std::chrono::milliseconds limit) override {
    test::DeferredVoid gate = answer;
    co_await gate.wait();
    co_return co_await inner_->read(limit);
  }
  platform::Clipboard& buffer() override { return inner_->buffer(); }

 private:
  std::shared_ptr<platform::FakePrimarySelection> inner_;
};

TEST(AppStateOneShot, ASelectionReadThatAnswersAfterTheReleaseStillDecides) {
  for (const QString& selected : {QString(), QStringLiteral("abc")}) {
    OneShotRig rig;
    const auto front = test::windowOf("Mousepad", 1);
    rig.windows->front = front;
    rig.primary->setForeignSelection(front.client, selected);
    auto slow = std::make_shared<SlowPrimary>(rig.primary);
    AppServices s = rig.services();
    s.primary = slow;
    AppState& app = rig.build(std::move(s));
    app.bootstrap();
    rig.editSettings([](SettingsSnapshot& st) { st.streamingEnabled = false; });
    rig.keyDown(true);
    rig.speak(kTake);
    rig.advance(500ms);
    rig.keyUp();
    ASSERT_EQ(app.machine(), DictationState::processing(SessionMode::command, ProcessingPhase::transcribing));
    slow->answer.resolve(test::Done{});
    rig.driveUntil([&] { return !app.machine().is<DictationState::Processing>(); }, 3s);
    if (selected.isEmpty()) {
      // Nothing to rewrite: the instruction is not sent for recognition.
      EXPECT_TRUE(rig.recognition.oneShot.empty());
      EXPECT_EQ(app.lastOutcome(), QStringLiteral("未选中文本"));
      EXPECT_TRUE(app.rescue().items().empty());
    } else {
      ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
      EXPECT_EQ(app.session().selection, selected);
    }
  }
}

// ---- Privacy in the log

TEST(AppStateOneShot, ATakesTextIsLoggedOnlyOnceItsDestinationIsKnownAndNeverForAnExcludedApp) {
  static QStringList logged;
  static std::mutex guard;  // other threads log too
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
        std::lock_guard l(guard);
        logged << msg;
      });
  QLoggingCategory::setFilterRules(QStringLiteral("com.tovrin.app.*=true"));
  // Recognized one-shot and by the stream, for an ordinary app and an excluded one.
  for (bool streaming : {false, true}) {
    for (bool privacy : {false, true}) {
      SCOPED_TRACE(testing::Message() << (streaming ? "streaming" : "one-shot") << (privacy ? ", excluded" : ""));
      {
        std::lock_guard l(guard);
        logged.clear();
      }
      OneShotRig rig;
      rig.recognition.oneShotReplies.push_back(FakeASROutcome::text("秘密口令"));
      rig.recognition.realtimeFinishes.push_back(FakeASROutcome::text("秘密口令"));
      rig.start(privacy);
      rig.editSettings([&](SettingsSnapshot& s) { s.streamingEnabled = streaming; });
      rig.dictateAndWait();
      ASSERT_TRUE(rig.driveUntil([&] { return rig.app->machine().is<DictationState::Idle>(); }));
      EXPECT_EQ(rig.recognition.realtime.size(), streaming ? 1u : 0u);
      EXPECT_EQ(rig.recognition.oneShot.size(), streaming ? 0u : 1u);
      rig.app.reset();  // its threads log no more
      qsizetype pasted = -1;
      for (qsizetype i = 0; i < logged.size() && pasted < 0; ++i)
        if (logged[i].startsWith(QStringLiteral("注入结果"))) pasted = i;
      ASSERT_GE(pasted, 0) << logged.join('\n').toStdString();
      const QStringList withText = logged.filter(QStringLiteral("秘密口令"));
      if (privacy) {
        EXPECT_TRUE(withText.isEmpty()) << withText.join('\n').toStdString();
      } else {
        ASSERT_EQ(withText.size(), 1) << withText.join('\n').toStdString();
        EXPECT_GT(logged.indexOf(withText.front()), pasted) << "not before the paste";
      }
      // Before the paste the log has the length alone, in either case.
      EXPECT_FALSE(logged.filter(QStringLiteral("：4 字")).isEmpty()) << logged.join('\n').toStdString();
    }
  }
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules(QString());
}

// ---- What a failed take leaves behind

struct FailedTakeCase {
  const char* name;
  std::function<void(OneShotRig&)> setUp;
  QByteArray take;
  QString message;
  bool answered;  // the service received the audio and answered
  bool kept;      // saved for a retry
};

class AppStateFailedTake : public ::testing::TestWithParam<FailedTakeCase> {};

TEST_P(AppStateFailedTake, LeavesNoHistoryLineAndCostsOnlyWhatTheServiceAnswered) {
  const FailedTakeCase& c = GetParam();
  OneShotRig rig;
  AppState& app = rig.start();
  c.setUp(rig);
  rig.dictateAndWait(c.take);
  EXPECT_EQ(app.lastOutcome(), c.message);
  EXPECT_TRUE(app.history().readAll().empty()) << "no blank line for a take without text";
  EXPECT_EQ(app.usage().dictationCount, c.answered ? 1 : 0);
  EXPECT_DOUBLE_EQ(app.usage().totalAudioSeconds, c.answered ? 1.0 : 0.0);
  EXPECT_EQ(app.usage().totalLLMInputTokens, 0);
  ASSERT_EQ(app.rescue().items().size(), c.kept ? 1u : 0u);
  if (!c.kept) return;

  // Retried once the service answers: the line and the audio are counted then, once.
  rig.reachability->set(platform::Reachability::State::Online);
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::text("你好世界"));
  rig.advance(3s);
  app.retryLatestRescue();
  ASSERT_TRUE(rig.driveUntil([&] { return !app.retryRunning(); }));
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("重试成功"));
  ASSERT_EQ(app.history().readAll().size(), 1u);
  EXPECT_EQ(app.history().readAll().front().raw, "你好世界");
  EXPECT_EQ(app.usage().dictationCount, 1);
  EXPECT_DOUBLE_EQ(app.usage().totalAudioSeconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Takes, AppStateFailedTake,
    ::testing::Values(
        FailedTakeCase{"Offline",
                       [](OneShotRig& r) { r.reachability->set(platform::Reachability::State::Disconnected); }, kTake,
                       "当前离线，已保存录音，联网后可重试", false, true},
        FailedTakeCase{"RecognitionFailed",
                       [](OneShotRig& r) {
                         r.recognition.oneShotReplies.push_back(FakeASROutcome::error(ASRError::network("down")));
                       },
                       kTake, "转写失败，已保存录音可重试", false, true},
        FailedTakeCase{"Refused",
                       [](OneShotRig& r) {
                         r.recognition.oneShotReplies.push_back(FakeASROutcome::error(ASRError::unauthorized()));
                       },
                       kTake, "API key 无效，已保存录音", false, true},
        FailedTakeCase{"Silent", [](OneShotRig&) {}, AppTestRig::tone(16000, 50), "没有录到声音（麦克风无输入）",
                       false, false},
        FailedTakeCase{"NothingRecognized",
                       [](OneShotRig& r) { r.recognition.oneShotReplies.push_back(FakeASROutcome::text("  ")); },
                       kTake, "没有识别到内容", true, false}),
    test::CaseName());

}  // namespace
}  // namespace tovrin::app
