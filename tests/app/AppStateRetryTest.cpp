// Retrying a kept recording: which file, refusals, the recognition inputs, success with
// its bookkeeping, and the failures that keep the file.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include "app/AppTestRig.h"
#include "app/PipelineTestTexts.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/OneShotASRSession.h"
#include "core/Uuid.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using test::AppTestRig;
using test::FakeASROutcome;
using test::kCleaned;
using test::kSpoken;
using test::windowOf;

struct RetryRig : AppTestRig {
  AppState& app;
  explicit RetryRig(std::function<void(AppTestRig&)> before = {}) : app((before ? before(*this) : void(), build())) {
    windows->front = windowOf("Mousepad", 1);
    recognition.oneShotReplies.push_back(FakeASROutcome::text(kSpoken));
    llm->setFallback({LLMReply{kCleaned, "stop"}});
  }
  // A recording of `pcmBytes` bytes after the header, dated `date`.
  RescueStore::Item keep(int pcmBytes, QDateTime date) {
    auto item = app.rescue().save(tone(pcmBytes / 2, 3000));
    EXPECT_TRUE(item);
    QFile f(item->path);
    EXPECT_TRUE(f.open(QIODevice::ReadWrite));
    EXPECT_TRUE(f.setFileTime(date, QFileDevice::FileModificationTime));
    return *item;
  }
  QString retry() {
    app.setLastOutcome("—");
    app.retryLatestRescue();
    driveUntil([&] { return app.lastOutcome() != QStringLiteral("—") && !app.retryInFlight(); });
    return app.lastOutcome();
  }
  QStringList wavs() const {
    return QDir(app.rescue().directory()).entryList({"*.wav"}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
  }
};

QDateTime at(int minute) { return QDateTime(QDate(2026, 1, 4), QTime(8, minute, 0), Qt::UTC); }

TEST(Retry, TakesTheNewestUsableRecording) {
  // None at all.
  {
    RetryRig rig;
    EXPECT_EQ(rig.retry(), QStringLiteral("没有可重试的录音"));
    EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::hidden());
    EXPECT_TRUE(rig.recognition.oneShot.empty());
  }
  // The newest is unreadable (a folder by that name) or holds no audio: the older one is used.
  {
    RetryRig rig;
    rig.keep(2, at(1));
    ASSERT_TRUE(QDir(rig.app.rescue().directory()).mkdir(QString::fromStdString(Uuid::random().toString()) + ".wav"));
    QFile empty(rig.app.rescue().directory() + "/" + QString::fromStdString(Uuid::random().toString()) + ".wav");
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.write(QByteArray(44, '\0'));
    empty.close();
    EXPECT_EQ(rig.retry(), QStringLiteral("重试成功"));
    ASSERT_EQ(rig.recognition.oneShot.size(), 1u);
    EXPECT_EQ(rig.recognition.lastOneShot()->allAudio().size(), 2) << "exactly the bytes after the header";
  }
}

TEST(Retry, RefusesOfflineAndWithoutAKey) {
  {
    RetryRig rig;
    rig.keep(3200, at(1));
    rig.reachability->set(platform::Reachability::State::Disconnected);
    rig.app.setRescueCount(1);
    EXPECT_EQ(rig.retry(), QStringLiteral("仍然离线，无法重试"));
    EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::hidden());
    EXPECT_EQ(rig.wavs().size(), 1);
    EXPECT_EQ(rig.app.rescueCount(), 1);
    EXPECT_TRUE(rig.recognition.oneShot.empty());
  }
  {
    RetryRig rig;
    rig.keep(3200, at(1));
    rig.secrets->setFailure(9);  // the keyring refuses
    rig.app.retryLatestRescue();
    EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::processing("重试转写…"));
    rig.driveUntil([&] { return !rig.app.retryInFlight(); });
    EXPECT_EQ(rig.app.lastOutcome(), QStringLiteral("重试失败，录音仍保留"));
    EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::hidden());
    EXPECT_TRUE(rig.recognition.oneShot.empty());
    EXPECT_EQ(rig.wavs().size(), 1);
  }
}

TEST(Retry, ResolvesTheRecognitionFromTheDefaults) {
  const char* llmOnly = R"({"llm":[{"id":"6F1C2D8E-1111-4222-8333-444455556666","displayName":"L",
    "baseURL":"http://127.0.0.1:9/v1","keychainAccount":"llm-acct","model":"m","extraHeaders":{},
    "providerKind":"custom"}],"asr":[]})";
  struct Row {
    const char* name;
    const char* providers;  // null: the seed
    std::string account, baseURL, model;
  };
  const std::vector<Row> rows = {
      {"both defaults", nullptr, "dashscope", "", ""},
      {"language model only", llmOnly, "llm-acct", "http://127.0.0.1:9/v1", "qwen3-asr-flash"},
      {"none", R"({"llm":[],"asr":[]})", "dashscope", ProviderPresets::kDashScopeCNBaseURL, "qwen3-asr-flash"},
  };
  for (const Row& row : rows) {
    RetryRig rig([&](AppTestRig& r) {
      if (!row.providers) return;
      QFile f(r.root() + "/providers.json");
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(row.providers);
    });
    rig.secrets->put(Keychain::kService, "llm-acct", "sk-llm");
    rig.keep(3200, at(1));
    rig.retry();
    ASSERT_EQ(rig.recognition.oneShot.size(), 1u) << row.name;
    const auto& call = rig.recognition.oneShot[0];
    if (auto asr = rig.app.providerStore().defaultASR()) {
      EXPECT_EQ(call.baseURL, asr->baseURL) << row.name;
      EXPECT_EQ(call.model, asr->model) << row.name;
      EXPECT_EQ(call.apiKey, "sk-test") << row.name;
    } else {
      EXPECT_EQ(call.baseURL, row.baseURL) << row.name;
      EXPECT_EQ(call.model, row.model) << row.name;
      EXPECT_EQ(call.apiKey, row.account == "llm-acct" ? "sk-llm" : "sk-test") << row.name;
    }
    ASSERT_TRUE(call.config) << row.name;
    EXPECT_EQ(call.config->languageHints, (std::vector<std::string>{"zh", "en"})) << row.name;
    EXPECT_FALSE(call.config->contextText) << row.name;
  }
}

TEST(Retry, SuccessPastesCountsWritesHistoryAndDeletesTheFile) {
  RetryRig rig;
  rig.keep(64000, at(7));
  EXPECT_EQ(rig.retry(), QStringLiteral("重试成功"));
  EXPECT_EQ(rig.clipboard->writes.back().begin()->second, QByteArray::fromStdString(kCleaned));
  EXPECT_TRUE(rig.wavs().isEmpty());
  EXPECT_EQ(rig.app.rescueCount(), 0);
  EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::hidden());
  UsageTally expected;
  expected.add(2.0, static_cast<std::int64_t>(23 + 700), 21);
  EXPECT_EQ(rig.app.usage(), expected);
  ASSERT_EQ(rig.app.history().tail().size(), 1u);
  const TranscriptRecord& r = rig.app.history().tail().back();
  EXPECT_EQ(r.date, std::chrono::system_clock::time_point(std::chrono::seconds(at(7).toSecsSinceEpoch())));
  EXPECT_EQ(r.raw, kSpoken);
  EXPECT_EQ(r.final, kCleaned);
  EXPECT_EQ(r.provenance, CleanupProvenance::cleaned());
  EXPECT_EQ(r.asrProviderID, "qwen3-asr-flash");
  EXPECT_EQ(r.timings, (StageTimings{2000, 0, std::nullopt, 0}));
  EXPECT_EQ(rig.llm->calls().size(), 1u);
  EXPECT_TRUE(rig.app.providerHealth().isOk());
}

TEST(Retry, ClipboardOnlyCountsAsSuccessButNoHistoryWhenItIsOffOrTheAppExcluded) {
  struct Row {
    const char* name;
    std::function<void(RetryRig&)> setUp;
    bool historyLine;
    QString outcome = QStringLiteral("重试成功");
  };
  const std::vector<Row> rows = {
      {"left on the clipboard", [](RetryRig& r) { r.keys->available = false; }, true,
       QStringLiteral("重试成功，已复制到剪贴板")},
      {"history off", [](RetryRig& r) { r.editSettings([](SettingsSnapshot& s) { s.historyEnabled = false; }); },
       false},
      {"pasted into an excluded app",
       [](RetryRig& r) {
         r.editSettings([](SettingsSnapshot& s) { s.privacyExcludedBundleIDs = {"KeePassXC"}; });
         r.windows->front = windowOf("KeePassXC", 4);
       },
       false},
  };
  for (const Row& row : rows) {
    RetryRig rig;
    rig.keep(3200, at(1));
    row.setUp(rig);
    EXPECT_EQ(rig.retry(), row.outcome) << row.name;
    EXPECT_TRUE(rig.wavs().isEmpty()) << row.name;
    EXPECT_EQ(rig.app.usage().dictationCount, 1) << row.name;
    EXPECT_EQ(rig.app.history().tail().size(), row.historyLine ? 1u : 0u) << row.name;
  }
}

TEST(Retry, FailuresKeepTheFile) {
  struct Row {
    const char* name;
    std::function<void(RetryRig&)> setUp;
    QString outcome;
    bool answered = true;  // recognition answered: its audio counts, whatever came after
  };
  const std::vector<Row> rows = {
      {"recognition error",
       [](RetryRig& r) {
         r.recognition.oneShotReplies.clear();
         r.recognition.oneShotReplies.push_back(FakeASROutcome::error(ASRError::unauthorized()));
       },
       "重试失败，录音仍保留", false},
      {"secure input", [](RetryRig& r) { r.secureInput->active = true; }, "重试注入失败，录音仍保留"},
      {"terminal question cancelled",
       [](RetryRig& r) {
         // A raw fallback keeps the lines, so the terminal asks first.
         r.windows->front = windowOf("Lxterminal", 2);
         r.recognition.oneShotReplies.clear();
         r.recognition.oneShotReplies.push_back(FakeASROutcome::text("嗯那个第一行\n然后第二行也要"));
         r.llm->fail(LLMError::timeout());
       },
       "重试注入失败，录音仍保留"},
      {"clipboard unavailable", [](RetryRig& r) { r.clipboard->failWrites = true; }, "写入剪贴板失败，录音仍保留"},
  };
  for (const Row& row : rows) {
    RetryRig rig;
    rig.keep(3200, at(1));
    rig.app.setRescueCount(1);
    row.setUp(rig);
    EXPECT_EQ(rig.retry(), row.outcome) << row.name;
    EXPECT_EQ(rig.wavs().size(), 1) << row.name;
    EXPECT_EQ(rig.app.rescueCount(), 1) << row.name;
    EXPECT_EQ(rig.app.usage().dictationCount, row.answered ? 1 : 0) << row.name;
    EXPECT_DOUBLE_EQ(rig.app.usage().totalAudioSeconds, row.answered ? 0.1 : 0.0) << row.name;
    EXPECT_TRUE(rig.app.history().tail().empty()) << row.name;
    EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::hidden()) << row.name;
    EXPECT_TRUE(rig.app.providerHealth().isOk()) << row.name;
  }
}

TEST(Retry, TwoQuickClicksRetryOnce) {
  RetryRig rig;
  rig.keep(3200, at(1));
  rig.app.retryLatestRescue();
  rig.app.retryLatestRescue();
  rig.driveUntil([&] { return !rig.app.retryInFlight(); });
  EXPECT_EQ(rig.app.lastOutcome(), QStringLiteral("重试成功"));
  EXPECT_EQ(rig.recognition.oneShot.size(), 1u);
  EXPECT_EQ(rig.keys->posted.size(), 1u);
  EXPECT_EQ(rig.app.usage().dictationCount, 1);
  // Once it is over, the next click retries again.
  EXPECT_EQ(rig.retry(), QStringLiteral("没有可重试的录音"));
}

TEST(Retry, NothingRecognizedDropsTheRecordingWithoutAskingTheModel) {
  RetryRig rig;
  rig.keep(3200, at(2));
  rig.keep(3200, at(1));
  rig.recognition.oneShotReplies.clear();
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::text("  "));
  EXPECT_EQ(rig.retry(), QStringLiteral("重试未识别到内容，已丢弃录音"));
  EXPECT_TRUE(rig.llm->calls().empty());
  EXPECT_TRUE(rig.keys->posted.empty());
  EXPECT_EQ(rig.wavs().size(), 1) << "the older recording is next";
  EXPECT_EQ(rig.app.rescueCount(), 1);
  EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::hidden());
}

TEST(Retry, CleansForATerminalWhenATerminalIsInFront) {
  // The model answers on two lines: for a terminal the text is made one line, so it is
  // pasted without the terminal's question.
  const std::string twoLines = "我们明天下午三点开会\n讨论一下预算的问题吧。";
  RetryRig rig;
  rig.keep(3200, at(1));
  rig.windows->front = windowOf("Lxterminal", 2);
  rig.llm->setFallback({LLMReply{twoLines, "stop"}});
  EXPECT_EQ(rig.retry(), QStringLiteral("重试成功"));
  EXPECT_TRUE(rig.terminalAlert->previews.isEmpty());
  EXPECT_EQ(rig.clipboard->writes.back().begin()->second.count('\n'), 0);
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

// ---- Retrying from one of our own windows

using test::ownWindow;

TEST(Retry, FromOurOwnWindowThePasteGoesToTheAppTheUserWasLastIn) {
  RetryRig rig;
  const platform::WindowInfo editor = windowOf("Mousepad", 1);
  rig.windows->running = {editor};
  rig.app.bootstrap();
  rig.settle();
  rig.windows->makeActive(ownWindow(3));  // the menu's own window (no tray) or the settings
  rig.keep(3200, at(1));
  EXPECT_EQ(rig.retry(), QStringLiteral("重试成功"));
  EXPECT_EQ(rig.windows->activations, (std::vector<std::uint64_t>{editor.window}));
  ASSERT_EQ(rig.keys->posted.size(), 1u);
  EXPECT_TRUE(rig.wavs().isEmpty());
  EXPECT_EQ(rig.app.history().tail().size(), 1u);
}

TEST(Retry, WithoutAnAppToGoToTheTextWaitsOnTheClipboardAndTheUserIsTold) {
  RetryRig rig;
  rig.windows->front = ownWindow(3);
  rig.app.bootstrap();
  rig.settle();
  rig.keep(3200, at(1));
  rig.app.setRescueCount(1);
  EXPECT_EQ(rig.retry(), QStringLiteral("重试成功，已复制到剪贴板"));
  EXPECT_TRUE(rig.keys->posted.empty()) << "nothing is pasted into our own window";
  EXPECT_EQ(rig.clipboard->currentText(), QString::fromStdString(kCleaned));
  EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::flash("已复制到剪贴板"));
  EXPECT_TRUE(rig.wavs().isEmpty()) << "the text reached the clipboard and the user was told";
  EXPECT_EQ(rig.app.rescueCount(), 0);
  EXPECT_EQ(rig.app.usage().dictationCount, 1);
  EXPECT_EQ(rig.app.history().tail().size(), 1u);
}

TEST(Retry, ASecondClickWhileOneRunsIsToldAndTheRowStaysDisabledUntilItEnds) {
  RetryRig rig;
  rig.recognition.oneShotReplies.clear();
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  rig.keep(3200, at(1));
  QList<bool> running;
  QObject::connect(&rig.app, &AppState::retryRunningChanged, [&] { running << rig.app.retryRunning(); });
  rig.app.retryLatestRescue();
  rig.settle();
  EXPECT_TRUE(rig.app.retryRunning());
  rig.app.retryLatestRescue();
  EXPECT_EQ(rig.app.lastOutcome(), QStringLiteral("重试进行中…"));
  ASSERT_TRUE(rig.driveUntil([&] { return rig.recognition.lastOneShot() != nullptr; }));
  rig.recognition.lastOneShot()->heldFinish.resolve(ASRResult{kSpoken, 0.1});
  ASSERT_TRUE(rig.driveUntil([&] { return !rig.app.retryRunning(); }));
  EXPECT_EQ(rig.app.lastOutcome(), QStringLiteral("重试成功"));
  EXPECT_EQ(running, (QList<bool>{true, false}));
  EXPECT_EQ(rig.recognition.oneShot.size(), 1u);
}

TEST(Retry, AServerThatNeverAnswersEndsWithTheRequestsTimeOutAndKeepsTheFile) {
  test::LoopbackHttpServer server;
  server.reply(test::ScriptedReply::hang());
  constexpr std::chrono::milliseconds kLimit{1500};
  AppTestRig rig;
  app::AppServices services = rig.services();
  // The real one-shot client, with a short inactivity limit in place of the 60 s one.
  services.recognition.makeOneShot = [&server, kLimit](std::string, std::string model, std::string key) {
    return std::static_pointer_cast<clients::ASRProvider>(std::make_shared<clients::QwenASRFlashProvider>(
        "qwen3-asr-flash", "通义千问 ASR Flash", ASRCapabilities{}, server.url("/v1").toString().toStdString(),
        std::move(model), std::move(key), nullptr, kLimit));
  };
  AppState& app = rig.build(std::move(services));
  rig.windows->front = windowOf("Mousepad", 1);
  ASSERT_TRUE(app.rescue().save(AppTestRig::tone(1600, 3000)));
  app.setRescueCount(1);
  QElapsedTimer wall;
  wall.start();
  app.retryLatestRescue();
  // The socket runs in real time.
  while (app.retryRunning() && wall.elapsed() < 20000) {
    rig.settle(3);
    QThread::msleep(5);
  }
  EXPECT_FALSE(app.retryRunning());
  EXPECT_GE(wall.elapsed(), kLimit.count());
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("重试失败，录音仍保留"));
  EXPECT_EQ(app.rescue().items().size(), 1u);
  EXPECT_EQ(app.rescueCount(), 1);
  EXPECT_EQ(server.requests().size(), 1);
  EXPECT_TRUE(test::waitUntil([&] { return server.clientDropsWhileHeld() == 1; }));
}

}  // namespace
}  // namespace tovrin::app
