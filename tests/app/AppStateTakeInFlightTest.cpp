// A take between its release and the delivery of its text: its recording on disk the
// whole time (not counted as waiting), gone once the take ended well, kept when its
// recognition failed or the app went away; its usage counted once, when recognition
// answered; and a transcript its audio cannot carry taken as a failed recognition.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <mutex>

#include "app/AppTestRig.h"
#include "app/PipelineTestTexts.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/OneShotASRSession.h"
#include "support/TestSupport.h"
#include "core/Text.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using desktop::HotkeyEvent;
using test::AppTestRig;
using test::FakeASROutcome;

const QByteArray kTake = AppTestRig::tone(16000, 3000);  // 1 s

// A snippet question that stays open (once `hold` is set) until the dictation is gone.
struct HeldQuestion final : SnippetConfirmation {
  bool hold = false;
  test::Deferred<bool> answer;
  QCoro::Task<bool> confirm(Snippet) override {
    if (!hold) co_return true;
    test::Deferred<bool> a = answer;
    co_return co_await a.wait();
  }
};

struct InFlightRig : AppTestRig {
  std::shared_ptr<HeldQuestion> question = std::make_shared<HeldQuestion>();

  AppState& start(bool streaming = false, bool privacyExcluded = false) {
    windows->front = test::windowOf("Mousepad", 1);
    app::AppServices s = services();
    s.snippetConfirmation = question;
    AppState& a = build(std::move(s));
    a.bootstrap();
    settle();
    editSettings([&](SettingsSnapshot& s) {
      s.streamingEnabled = streaming;
      if (privacyExcluded) s.privacyExcludedBundleIDs = {"Mousepad"};
    });
    return a;
  }
  bool ended() const {
    return app->machine().is<DictationState::Idle>() || app->machine().is<DictationState::Failed>();
  }
  bool processing() const { return app->machine().is<DictationState::Processing>(); }
  // Dictates `take` with the one-shot reply held; returns once the request is out.
  test::FakeASRSession* dictateHeld(const QByteArray& take = kTake) {
    recognition.oneShotReplies.push_back(FakeASROutcome::hold());
    dictate(take);
    if (!driveUntil([&] { return recognition.lastOneShot() && recognition.lastOneShot()->finishCount == 1; }))
      return nullptr;
    return recognition.lastOneShot();
  }
  QByteArray fileAudio(const RescueStore::Item& item) const {
    QFile wav(item.path);
    if (!wav.open(QIODevice::ReadOnly)) return {};
    return wav.readAll().mid(RescueStore::kHeaderBytes);
  }
};

// ---- The recording on disk

TEST(TakeInFlight, ADeliveredTakeLeavesNothingBehindOnEitherPath) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "one-shot");
    InFlightRig rig;
    AppState& app = rig.start(streaming);
    rig.llm->reply(test::kCleaned);
    rig.dictate(kTake);
    ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("已注入 → Mousepad"));
    EXPECT_EQ(app.history().readAll().size(), 1u);
    EXPECT_TRUE(app.rescue().items().empty());
    EXPECT_FALSE(app.takeInFlight());
    EXPECT_EQ(app.rescueCount(), 0);
  }
}

TEST(TakeInFlight, IsOnDiskButNotWaitingAndNotRetriedWhileRecognized) {
  InFlightRig rig;
  AppState& app = rig.start();
  int countChanges = 0;
  QObject::connect(&app, &AppState::rescueCountChanged, [&] { ++countChanges; });
  test::FakeASRSession* held = rig.dictateHeld();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(rig.processing());

  const auto items = app.rescue().items();
  ASSERT_EQ(items.size(), 1u) << "written before the request went out";
  EXPECT_EQ(rig.fileAudio(items.front()), kTake);
  ASSERT_TRUE(app.takeInFlight());
  EXPECT_EQ(app.takeInFlight()->id, items.front().id);
  EXPECT_EQ(app.rescueCount(), 0);
  EXPECT_EQ(countChanges, 0);
  app.retryLatestRescue();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("没有可重试的录音")) << "the take's own recording is not a retry";
  EXPECT_EQ(rig.recognition.oneShot.size(), 1u);

  // The recognition fails: the same file is the kept take, now counted as waiting.
  held->heldFinish.reject(ASRException(ASRError::network("reset")));
  ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("转写失败，已保存录音可重试"));
  ASSERT_EQ(app.rescue().items().size(), 1u);
  EXPECT_EQ(app.rescue().items().front().id, items.front().id);
  EXPECT_EQ(app.rescueCount(), 1);
  EXPECT_FALSE(app.takeInFlight());
}

TEST(TakeInFlight, EveryOtherEndRemovesIt) {
  struct Row {
    const char* name;
    std::function<void(InFlightRig&, test::FakeASRSession&)> end;
    bool failed;
  };
  const std::vector<Row> rows = {
      {"recognized and pasted",
       [](InFlightRig& r, test::FakeASRSession& s) {
         r.llm->reply(test::kCleaned);
         s.heldFinish.resolve(ASRResult::forAudio(test::kSpoken, kTake.size()));
       },
       false},
      {"nothing recognized",
       [](InFlightRig&, test::FakeASRSession& s) { s.heldFinish.resolve(ASRResult::forAudio(" ", kTake.size())); },
       true},
      {"escape", [](InFlightRig& r, test::FakeASRSession&) { r.push(HotkeyEvent::cancelRequested()); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InFlightRig rig;
    AppState& app = rig.start();
    test::FakeASRSession* held = rig.dictateHeld();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(app.rescue().items().size(), 1u);
    row.end(rig, *held);
    ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
    EXPECT_EQ(app.machine().is<DictationState::Failed>(), row.failed);
    EXPECT_TRUE(app.rescue().items().empty());
    EXPECT_EQ(app.rescueCount(), 0);
  }
}

// The take ends while its copy is on disk but before the writer's end has reached the
// app (the app busy meanwhile): the copy is counted as waiting for a moment, and the
// count comes down again once the copy is gone.
TEST(TakeInFlight, ACopyWrittenAsTheTakeEndsIsNotLeftCountedAsWaiting) {
  InFlightRig rig;
  AppState& app = rig.start();
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  rig.keyDown();
  rig.speak(kTake);
  rig.advance(600ms);
  // The release, with only the app's own queued work let through until the copy starts.
  app.hotkeys().events().push(HotkeyEvent::hotkeyUp(0.6));
  QElapsedTimer waited;
  waited.start();
  while (!app.takeInFlight() && waited.elapsed() < 10000) QCoreApplication::processEvents();
  ASSERT_TRUE(app.takeInFlight());
  // On disk, its end not yet handled: nothing runs on this thread meanwhile.
  while (!QFile::exists(app.takeInFlight()->path) && waited.elapsed() < 10000) QThread::msleep(1);
  ASSERT_TRUE(QFile::exists(app.takeInFlight()->path));
  // Not even for the moment until its writer's end is handled (a menu opened then would
  // show a retry row).
  int mostWaiting = 0;
  QObject::connect(&app, &AppState::rescueCountChanged, [&] { mostWaiting = std::max(mostWaiting, app.rescueCount()); });
  app.send(DictationEvent::escape());
  rig.settle();
  EXPECT_TRUE(app.rescue().items().empty());
  EXPECT_EQ(app.rescueCount(), 0) << "a discarded copy left counted as waiting";
  EXPECT_EQ(mostWaiting, 0) << "a discarded copy counted as waiting for a while";
}

TEST(TakeInFlight, APrivacyExcludedAppKeepsNothing) {
  InFlightRig rig;
  AppState& app = rig.start(false, /*privacyExcluded=*/true);
  test::FakeASRSession* held = rig.dictateHeld();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(app.rescue().items().empty());
  EXPECT_FALSE(app.takeInFlight());
  held->heldFinish.reject(ASRException(ASRError::network("reset")));
  ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
  EXPECT_TRUE(app.rescue().items().empty());
}

TEST(TakeInFlight, AnAppThatGoesAwayMidRecognitionLeavesItForTheNextStart) {
  InFlightRig rig;
  rig.start();
  ASSERT_NE(rig.dictateHeld(), nullptr);
  rig.app.reset();  // the quit: the coordinator goes with the request still out
  rig.settle();

  rig.build(rig.services());
  rig.app->bootstrap();
  rig.settle();
  AppState& next = *rig.app;
  ASSERT_EQ(next.rescue().items().size(), 1u);
  EXPECT_EQ(rig.fileAudio(next.rescue().items().front()), kTake);
  EXPECT_EQ(next.rescueCount(), 1) << "offered like any kept take";

  rig.llm->reply(test::kCleaned);
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(test::kSpoken));
  next.retryLatestRescue();
  ASSERT_TRUE(rig.driveUntil([&] { return !next.retryRunning(); }));
  EXPECT_EQ(next.lastOutcome(), QStringLiteral("重试成功"));
  EXPECT_TRUE(next.rescue().items().empty());
}

// ---- Usage: counted when recognition answers, once

TEST(TakeUsage, IsCountedOnceWhenRecognitionAnswersWhateverFollows) {
  struct Row {
    const char* name;
    std::function<void(InFlightRig&)> setUp;
    std::function<void(InFlightRig&)> whileCleaning;  // after recognition answered
    bool modelAnswered;  // with a text it wrote: its tokens count too
  };
  const std::vector<Row> rows = {
      {"pasted", [](InFlightRig& r) { r.llm->reply(test::kCleaned); }, [](InFlightRig&) {}, true},
      {"the model failed", [](InFlightRig& r) { r.llm->fail(LLMFailure(LLMError::network("reset"))); },
       [](InFlightRig&) {}, false},
      {"escape while the model works",
       [](InFlightRig& r) { r.llm->reply(test::kCleaned, "stop", 1000ms); },
       [](InFlightRig& r) {
         r.advance(100ms);
         r.push(HotkeyEvent::cancelRequested());
       },
       true},
      {"escape at the snippet question",
       [](InFlightRig& r) {
         r.app->dictionaryStore().upsertSnippet(test::makeSnippet("addr", "我的地址", "北京", true));
         r.question->hold = true;
       },
       [](InFlightRig& r) { r.push(HotkeyEvent::cancelRequested()); }, false},
      {"paste failed",
       [](InFlightRig& r) {
         r.llm->reply(test::kCleaned);
         r.clipboard->failWrites = true;
       },
       [](InFlightRig&) {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InFlightRig rig;
    AppState& app = rig.start();
    row.setUp(rig);
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(test::kSpoken + "我的地址"));
    rig.dictate(kTake);
    ASSERT_TRUE(rig.driveUntil([&] { return !rig.processing() || rig.app->session().recognized; }));
    row.whileCleaning(rig);
    rig.advance(3s);
    EXPECT_EQ(app.usage().dictationCount, 1);
    EXPECT_DOUBLE_EQ(app.usage().totalAudioSeconds, 1.0);
    const std::string spoken = test::kSpoken + "我的地址";
    EXPECT_EQ(app.usage().totalLLMInputTokens,
              row.modelAnswered ? static_cast<std::int64_t>(text::graphemeCount(spoken)) + 700 : 0);
    EXPECT_EQ(app.usage().totalLLMOutputTokens,
              row.modelAnswered ? static_cast<std::int64_t>(text::graphemeCount(test::kCleaned)) : 0);
    EXPECT_EQ(app.usageStore().tally(), app.usage()) << "written to usage.json too";
  }
}

TEST(TakeUsage, ATakeThatSentNoAudioIsNotCounted) {
  for (bool streaming : {false, true}) {
    for (const QByteArray& take : {QByteArray(), AppTestRig::tone(5000, 40)}) {
      SCOPED_TRACE(testing::Message() << (streaming ? "streaming " : "one-shot ") << take.size() << " bytes");
      InFlightRig rig;
      AppState& app = rig.start(streaming);
      for (int i = 0; i < 3; ++i) {
        rig.recognition.realtimeFinishes.push_back(FakeASROutcome::text(""));
        rig.dictate(take, 400ms);
        ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
        EXPECT_TRUE(app.lastOutcome().startsWith(QStringLiteral("没有录到声音"))) << app.lastOutcome().toStdString();
        rig.advance(3s);
      }
      EXPECT_EQ(app.usage().dictationCount, 0);
      EXPECT_DOUBLE_EQ(app.usage().totalAudioSeconds, 0.0);
      EXPECT_TRUE(rig.recognition.oneShot.empty());
      EXPECT_TRUE(app.rescue().items().empty());
    }
  }
}

// ---- A transcript its audio cannot carry

TEST(TakeTranscriptBound, AFarTooLongTextIsAFailedRecognitionKeptForRetry) {
  static QStringList logged;
  static std::mutex guard;  // other threads log too
  logged.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
        std::lock_guard l(guard);
        logged << msg;
      });
  QLoggingCategory::setFilterRules(QStringLiteral("com.tovrin.app.*=true"));

  // 1 s of audio carries at most 300 code points: 301 fail, 300 pass.
  const std::string absurd(10 * 1024 * 1024, 'a');
  const std::string justOver = std::string(301, 'b');
  const std::string atTheBound = std::string(300, 'c');
  for (const std::string* text : {&absurd, &justOver}) {
    SCOPED_TRACE(text->size());
    InFlightRig rig;
    AppState& app = rig.start();
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(*text));
    rig.dictate(kTake);
    ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
    EXPECT_EQ(app.phase(), Phase::failed(QStringLiteral("转写结果异常，已保存录音可重试")));
    EXPECT_TRUE(rig.clipboard->writes.empty()) << "nothing pasted";
    EXPECT_TRUE(app.history().readAll().empty());
    EXPECT_TRUE(app.session().raw.empty());
    EXPECT_TRUE(rig.llm->calls().empty());
    EXPECT_EQ(app.rescueCount(), 1);
    EXPECT_EQ(app.usage().dictationCount, 1) << "refused here, but the service heard and billed the audio";
    EXPECT_DOUBLE_EQ(app.usage().totalAudioSeconds, 1.0);

    // A retry that gets the same answer keeps the recording; it was billed again.
    rig.advance(3s);
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(*text));
    app.retryLatestRescue();
    ASSERT_TRUE(rig.driveUntil([&] { return !app.retryRunning(); }));
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("重试失败，录音仍保留"));
    EXPECT_EQ(app.rescueCount(), 1);
    EXPECT_TRUE(rig.clipboard->writes.empty());
    EXPECT_EQ(app.usage().dictationCount, 2);
    EXPECT_DOUBLE_EQ(app.usage().totalAudioSeconds, 2.0);
  }
  {
    InFlightRig rig;
    AppState& app = rig.start();
    rig.llm->reply(atTheBound);
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(atTheBound));
    rig.dictate(kTake);
    ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
    EXPECT_EQ(app.session().raw, atTheBound);
    EXPECT_EQ(app.rescueCount(), 0);
  }
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules(QString());
  for (const QString& line : logged) EXPECT_LT(line.size(), 400) << line.left(200).toStdString();
  EXPECT_FALSE(logged.filter(QStringLiteral("识别结果过长")).isEmpty());
}

// ---- The real one-shot client against a loopback server

// The take and its retry through the real client, with short limits in place of the
// 60 s inactivity and 90 s deadline; the socket runs in real time.
struct RealClientRig : InFlightRig {
  test::LoopbackHttpServer server;
  static constexpr std::chrono::milliseconds kIdle{1000};
  static constexpr std::chrono::milliseconds kDeadline{2000};

  AppState& startReal() {
    windows->front = test::windowOf("Mousepad", 1);
    app::AppServices s = services();
    s.recognition.makeOneShot = [this](std::string, std::string model, std::string key) {
      return std::static_pointer_cast<clients::ASRProvider>(std::make_shared<clients::QwenASRFlashProvider>(
          "qwen3-asr-flash", "通义千问 ASR Flash", ASRCapabilities{}, server.url("/v1").toString().toStdString(),
          std::move(model), std::move(key), nullptr, kIdle, kDeadline));
    };
    AppState& a = build(std::move(s));
    a.bootstrap();
    settle();
    editSettings([](SettingsSnapshot& st) { st.streamingEnabled = false; });
    return a;
  }
  // Lets real time pass until `done` (a generous limit for a busy machine), asleep in the
  // event loop until the socket, a timer or a posted event has something to do.
  bool waitReal(const std::function<bool()>& done, int limitMs = 30000) {
    QDeadlineTimer limit(limitMs);
    QTimer wake;  // the loop's sleep ends at the limit at the latest
    wake.setSingleShot(true);
    wake.start(limitMs);
    while (!done() && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
  }
};

TEST(TakeDeadline, AReplyThatTricklesForEverFailsTheTakeAndItsRetryAtTheDeadline) {
  RealClientRig rig;
  rig.server.reply(test::ScriptedReply::trickle(200));
  AppState& app = rig.startReal();
  QElapsedTimer wall;
  rig.dictate(kTake);
  wall.start();
  ASSERT_TRUE(rig.waitReal([&] { return rig.ended(); }));
  const qint64 dictationMs = wall.elapsed();
  EXPECT_EQ(app.phase(), Phase::failed(QStringLiteral("转写失败，已保存录音可重试")));
  EXPECT_EQ(app.rescueCount(), 1);
  EXPECT_GE(dictationMs, RealClientRig::kDeadline.count() - 100);

  wall.restart();
  app.retryLatestRescue();
  ASSERT_TRUE(rig.waitReal([&] { return !app.retryRunning(); }));
  const qint64 retryMs = wall.elapsed();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("重试失败，录音仍保留"));
  EXPECT_EQ(app.rescueCount(), 1);
  EXPECT_GE(retryMs, RealClientRig::kDeadline.count());
  std::printf("[deadline] %lld ms deadline: the take failed after %lld ms, its retry after %lld ms\n",
              static_cast<long long>(RealClientRig::kDeadline.count()), static_cast<long long>(dictationMs),
              static_cast<long long>(retryMs));
  EXPECT_EQ(rig.server.requests().size(), 2);
  EXPECT_TRUE(test::waitUntil([&] { return rig.server.clientDropsWhileHeld() == 2; }));
}

// The resident memory of this process, in kilobytes.
long residentKB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

TEST(TakeTranscriptBound, ATenMegabyteReplyIsRefusedAndItsMemoryGivenBack) {
  RealClientRig rig;
  const QByteArray huge(10 * 1024 * 1024, 'a');
  rig.server.reply(test::ScriptedReply::json(
      200, R"({"choices":[{"message":{"role":"assistant","content":")" + huge + R"("}}]})"));
  AppState& app = rig.startReal();
  const long atStart = residentKB();
  // Two such takes first: the allocator's first growths (a second arena among them, some
  // 20 MB once) are then in the baseline.
  for (int i = 0; i < 2; ++i) {
    rig.dictate(kTake);
    ASSERT_TRUE(rig.waitReal([&] { return rig.ended(); }));
    rig.advance(3s);
  }
  const long before = residentKB();
  for (int i = 0; i < 5; ++i) {
    rig.dictate(kTake);
    ASSERT_TRUE(rig.waitReal([&] { return rig.ended(); }));
    EXPECT_EQ(app.phase(), Phase::failed(QStringLiteral("转写结果异常，已保存录音可重试")));
    rig.advance(3s);
  }
  const long after = residentKB();
  std::printf("[memory] resident at start %ld kB; after two 10 MB replies %ld kB; after five more %ld kB\n",
              atStart, before, after);
  // Loosely: kept, five more such replies (each read whole, then refused) would add 50 MB
  // and more. On a loaded machine the allocator may still open its second arena (some
  // 20 MB, once) after the first two, so the bound leaves room for that and no more.
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 30 * 1024) << "the replies' memory was kept";
  EXPECT_EQ(app.rescueCount(), 7);
  EXPECT_TRUE(rig.clipboard->writes.empty());
  EXPECT_TRUE(app.history().readAll().empty());
}

}  // namespace
}  // namespace tovrin::app
