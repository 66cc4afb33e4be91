// What becomes of a take that cannot be delivered at once, and of one whose text goes
// somewhere it did not start: a command take kept and retried as a command, a rewrite
// that never follows the focus, a paste into a privacy-excluded app, a paste that fails,
// and a kept take longer than one recognition request may carry.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <mutex>

#include "app/AppTestRig.h"
#include "app/CleanupPipeline.h"
#include "app/PipelineTestTexts.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using test::AppTestRig;
using test::FakeASROutcome;
using test::kCleaned;
using test::kSpoken;
using test::windowOf;

const QByteArray kTake = AppTestRig::tone(16000, 3000);  // 1 s
const platform::WindowInfo kEditor = windowOf("Mousepad", 1);
const platform::WindowInfo kOther = windowOf("Gedit", 2);
const platform::WindowInfo kVault = windowOf("KeePassXC", 3);

// Every log line of the app while it lives.
// (Other threads log too: the handler keeps them apart.)
struct LogLines {
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  static std::mutex& guard() {
    static std::mutex m;
    return m;
  }
  QtMessageHandler previous;
  LogLines() {
    lines().clear();
    previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      std::lock_guard l(guard());
      lines() << m;
    });
    QLoggingCategory::setFilterRules(QStringLiteral("com.tovrin.app.*=true"));
  }
  ~LogLines() {
    qInstallMessageHandler(previous);
    std::lock_guard l(guard());
    QLoggingCategory::setFilterRules(QString());
  }
  QStringList all() const {
    std::lock_guard l(guard());
    return lines();
  }
  QStringList containing(const QString& text) const { return all().filter(text); }
};

struct KeptRig : AppTestRig {
  KeptRig() {
    windows->front = kEditor;
    windows->running = {kEditor, kOther, kVault};
    ready();
    editSettings([](SettingsSnapshot& s) {
      s.streamingEnabled = false;
      s.commandModeEnabled = true;
    });
  }
  bool ended() const {
    return app->machine().is<DictationState::Idle>() || app->machine().is<DictationState::Failed>();
  }
  // One dictation (or, with `command`, a command) to its end; recognition answers `reply`.
  bool take(FakeASROutcome reply, bool command = false) {
    recognition.oneShotReplies.push_back(std::move(reply));
    dictate(kTake, 600ms, command);
    return driveUntil([&] { return ended(); });
  }
  void select(const platform::WindowInfo& w, const QString& text) { primary->setForeignSelection(w.client, text); }
  // Runs `change` as the text is about to be pasted (after recognition and the model).
  void atThePaste(std::function<void()> change) {
    app->setEffectObserver([change](const DictationEffect& e) {
      if (e.is<DictationEffect::RunInjection>()) change();
    });
  }
  QString retry() {
    app->setLastOutcome("—");
    app->retryLatestRescue();
    driveUntil([&] { return app->lastOutcome() != QStringLiteral("—") && !app->retryRunning(); });
    return app->lastOutcome();
  }
  QStringList pasted() const {
    QStringList out;
    for (const auto& w : clipboard->writes) out << QString::fromUtf8(w.begin()->second);
    return out;
  }
  QByteArray keptAudio() const {
    const auto items = app->rescue().items();
    if (items.empty()) return {};
    QFile wav(items.front().path);
    if (!wav.open(QIODevice::ReadOnly)) return {};
    return wav.readAll().mid(RescueStore::kHeaderBytes);
  }
};

// ---- The take's copy, written off the main thread

TEST(TakeCopy, AFailureIsReportedOnlyOnceTheCopyIsOnDisk) {
  // Recognition fails at once, while a long take's copy may still be being written.
  KeptRig rig;
  const QByteArray take = AppTestRig::tone(60 * 16000, 3000);  // 60 s, 1.9 MB
  std::optional<std::size_t> filesAtTheReport;
  QObject::connect(rig.app.get(), &AppState::phaseChanged, [&] {
    if (rig.app->phase().isFailed() && !filesAtTheReport) filesAtTheReport = rig.app->rescue().items().size();
  });
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::error(ASRError::network("reset")));
  rig.dictate(take);
  ASSERT_TRUE(rig.driveUntil([&] { return rig.ended(); }));
  EXPECT_EQ(rig.app->phase(), Phase::failed(QStringLiteral("转写失败，已保存录音可重试")));
  ASSERT_TRUE(filesAtTheReport);
  EXPECT_EQ(*filesAtTheReport, 1u) << "the recording was there when the user was told it was kept";
  EXPECT_EQ(rig.keptAudio(), take);
}

// The waiting count follows the recordings on disk whoever changes them: a take's copy
// that lands only after its text was delivered (a slow disk on a loaded machine) is
// removed by the store once it is written, after the take has ended. A count left
// behind shows a retry row for nothing and moves every menu row under it.
TEST(TakeCopy, TheWaitingCountFollowsRecordingsTheStoreAddsOrRemovesLater) {
  KeptRig rig;
  ASSERT_EQ(rig.app->rescueCount(), 0);
  const std::optional<RescueStore::Item> item = rig.app->rescue().save(kTake, QStringLiteral("Mousepad"),
                                                                       TakeMode::dictation);
  ASSERT_TRUE(item);
  EXPECT_EQ(rig.app->rescueCount(), 1);
  rig.app->rescue().remove(*item);
  EXPECT_EQ(rig.app->rescueCount(), 0) << "a recording that is gone is still counted as waiting";
}

// ---- A command take

TEST(CommandTake, IsKeptAsACommandAndNeverRetriedAsText) {
  const std::string instruction = "make this more formal";
  const std::string rewrite = "Dear team, please find the notes below.";
  KeptRig rig;
  rig.select(kEditor, "notes: hi all");
  ASSERT_TRUE(rig.take(FakeASROutcome::error(ASRError::network("reset")), /*command=*/true));
  EXPECT_EQ(rig.app->lastOutcome(), QStringLiteral("转写失败，已保存录音可重试"));
  const auto items = rig.app->rescue().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front().mode, TakeMode::command);
  EXPECT_TRUE(QFileInfo(items.front().path).fileName().endsWith(".command.wav"));
  EXPECT_EQ(rig.keptAudio(), kTake);
  rig.advance(3s);

  // Nothing selected in the app in front now: told so, nothing sent, nothing pasted.
  rig.select(kEditor, "");
  EXPECT_EQ(rig.retry(), QStringLiteral("这是一条改写指令：请先选中要改写的文本再重试，录音仍保留"));
  EXPECT_EQ(rig.recognition.oneShot.size(), 1u) << "the instruction is not sent again for nothing";
  EXPECT_TRUE(rig.clipboard->writes.empty());
  EXPECT_EQ(rig.app->rescue().items().size(), 1u);
  EXPECT_EQ(rig.app->hud().model()->mode(), desktop::HUDMode::hidden());

  // With a selection: the selection is rewritten, the instruction never typed.
  rig.select(kEditor, "notes: hi all");
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(instruction));
  rig.llm->reply(rewrite);
  EXPECT_EQ(rig.retry(), QStringLiteral("重试成功"));
  ASSERT_EQ(rig.llm->calls().size(), 1u);
  QString prompt;
  for (const ChatMessage& m : rig.llm->calls().front().messages) prompt += QString::fromStdString(m.content);
  EXPECT_TRUE(prompt.contains("notes: hi all") && prompt.contains(QString::fromStdString(instruction)));
  EXPECT_EQ(rig.pasted(), QStringList{QString::fromStdString(rewrite)});
  EXPECT_EQ(rig.keys->posted.size(), 1u);
  EXPECT_TRUE(rig.app->rescue().items().empty());
  EXPECT_EQ(rig.app->rescueCount(), 0);
  ASSERT_EQ(rig.app->history().tail().size(), 1u) << "the retry's (the failed take had no text)";
  EXPECT_EQ(rig.app->history().tail().back().raw, instruction);
  EXPECT_EQ(rig.app->history().tail().back().final, rewrite);
}

TEST(CommandTake, AModelThatRewritesNothingKeepsTheRecording) {
  KeptRig rig;
  rig.select(kEditor, "hello world");
  ASSERT_TRUE(rig.take(FakeASROutcome::error(ASRError::timeout()), true));
  rig.advance(3s);
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::text("fix it"));
  rig.llm->reply("hello world");  // the same text: nothing was rewritten
  EXPECT_EQ(rig.retry(), QStringLiteral("重试改写失败，录音仍保留"));
  EXPECT_TRUE(rig.clipboard->writes.empty());
  EXPECT_EQ(rig.app->rescue().items().size(), 1u);
}

TEST(CommandTake, ARewriteNeverFollowsTheFocusToAnotherWindow) {
  const std::string rewrite = "Hello, world.";
  // The dictation's own rewrite: the focus moves to another app before the paste.
  {
    KeptRig rig;
    rig.select(kEditor, "hello wrld");
    rig.llm->reply(rewrite);
    rig.atThePaste([&] { rig.windows->makeActive(kOther); });
    ASSERT_TRUE(rig.take(FakeASROutcome::text("fix the spelling"), true));
    EXPECT_TRUE(rig.app->machine().is<DictationState::Idle>());
    EXPECT_TRUE(rig.keys->posted.empty()) << "no paste chord reached the other app";
    EXPECT_EQ(rig.clipboard->currentText(), QString::fromStdString(rewrite)) << "the rewrite waits on the clipboard";
    EXPECT_EQ(rig.app->lastOutcome(), QStringLiteral("原窗口已不在前台，改写结果已复制到剪贴板"));
    EXPECT_EQ(rig.app->hud().model()->mode(), desktop::HUDMode::flash("原窗口已不在前台，改写结果已复制到剪贴板"));
  }
  // A retried command: the focus moves while the model works.
  {
    KeptRig rig;
    rig.select(kEditor, "hello wrld");
    ASSERT_TRUE(rig.take(FakeASROutcome::error(ASRError::network("reset")), true));
    rig.advance(3s);
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text("fix the spelling"));
    rig.llm->reply(rewrite, "stop", 500ms);
    rig.app->retryLatestRescue();
    ASSERT_TRUE(rig.driveUntil([&] { return !rig.llm->calls().empty(); }));
    rig.windows->makeActive(kOther);
    ASSERT_TRUE(rig.driveUntil([&] { return !rig.app->retryRunning(); }));
    EXPECT_EQ(rig.app->lastOutcome(), QStringLiteral("重试成功，原窗口已不在前台，改写结果已复制到剪贴板"));
    EXPECT_TRUE(rig.keys->posted.empty());
    EXPECT_EQ(rig.clipboard->currentText(), QString::fromStdString(rewrite));
  }
}

// ---- A privacy-excluded app at the paste

TEST(PrivacyAtThePaste, TextThatEndsInAnExcludedAppLeavesNoHistoryAndNoLogLine) {
  struct Row {
    const char* name;
    bool nothingInFrontAtThePress;
    bool moveToVault;
    bool historyLine;
    QString outcome;
  };
  const std::vector<Row> rows = {
      {"stays in the editor", false, false, true, "已注入 → Mousepad"},
      {"the vault takes the focus", false, true, false, "已注入 → KeePassXC"},
      {"no window at the press, the vault at the paste", true, true, false, "已注入 → 未知"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogLines log;
    KeptRig rig;
    rig.editSettings([](SettingsSnapshot& s) { s.privacyExcludedBundleIDs = {"KeePassXC"}; });
    rig.llm->reply(kCleaned);
    if (row.nothingInFrontAtThePress) rig.windows->front.reset();
    if (row.moveToVault) rig.atThePaste([&] { rig.windows->makeActive(kVault); });
    ASSERT_TRUE(rig.take(FakeASROutcome::text(kSpoken)));
    EXPECT_EQ(rig.app->lastOutcome(), row.outcome);
    EXPECT_EQ(rig.app->history().readAll().size(), row.historyLine ? 1u : 0u);
    const QString spoken = QString::fromStdString(kSpoken), cleaned = QString::fromStdString(kCleaned);
    EXPECT_EQ(log.containing(spoken).size() + log.containing(cleaned).size(), row.historyLine ? 2 : 0)
        << log.all().join('\n').toStdString();
  }
}

// ---- A paste that fails

TEST(FailedPaste, KeepsTheTakeForARetryUnlessItsAppIsExcluded) {
  struct Row {
    const char* name;
    std::function<void(KeptRig&)> block, unblock;
    QString message;
    bool excluded = false;
  };
  const std::vector<Row> rows = {
      {"secure input", [](KeptRig& r) { r.secureInput->active = true; },
       [](KeptRig& r) { r.secureInput->active = false; }, "此处无法听写（安全输入），已保存录音可重试"},
      {"clipboard unavailable", [](KeptRig& r) { r.clipboard->failWrites = true; },
       [](KeptRig& r) { r.clipboard->failWrites = false; }, "写入剪贴板失败，未粘贴，已保存录音可重试"},
      {"secure input in an excluded app", [](KeptRig& r) { r.secureInput->active = true; },
       [](KeptRig& r) { r.secureInput->active = false; }, "此处无法听写（安全输入），隐私模式，未保留录音", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeptRig rig;
    rig.editSettings([&](SettingsSnapshot& s) {
      s.historyEnabled = false;  // the recording is all there is of the dictation
      if (row.excluded) s.privacyExcludedBundleIDs = {"Mousepad"};
    });
    rig.llm->setFallback({LLMReply{kCleaned, "stop"}});
    row.block(rig);
    ASSERT_TRUE(rig.take(FakeASROutcome::text(kSpoken)));
    EXPECT_EQ(rig.app->phase(), Phase::failed(row.message));
    if (row.excluded) {
      EXPECT_TRUE(rig.app->rescue().items().empty());
      continue;
    }
    EXPECT_EQ(rig.app->rescueCount(), 1);
    EXPECT_EQ(rig.keptAudio(), kTake);
    rig.advance(3s);
    row.unblock(rig);
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(kSpoken));
    EXPECT_EQ(rig.retry(), QStringLiteral("重试成功"));
    EXPECT_EQ(rig.pasted().last(), QString::fromStdString(kCleaned));
    EXPECT_TRUE(rig.app->rescue().items().empty());
  }
}

// ---- A kept take longer than one request may carry

TEST(LongKeptTake, IsRetriedInPiecesTheServiceAccepts) {
  KeptRig rig;
  const int seconds = 400;  // 12.8 MB: over the service's 5 minutes and 10 MB
  ASSERT_TRUE(rig.app->rescue().save(AppTestRig::tone(seconds * 16000, 3000)));
  rig.recognition.oneShotReplies = {FakeASROutcome::text("第一段"), FakeASROutcome::text("第二段"),
                                    FakeASROutcome::text("第三段")};
  EXPECT_EQ(rig.retry(), QStringLiteral("重试成功"));
  ASSERT_EQ(rig.recognition.oneShot.size(), 3u);
  qsizetype sent = 0;
  for (const auto& call : rig.recognition.oneShot) {
    ASSERT_TRUE(call.session);
    EXPECT_EQ(call.session->chunks.size(), 1u);
    EXPECT_LE(call.session->allAudio().size(), kOneShotPiece.count() * 32000);
    sent += call.session->allAudio().size();
  }
  EXPECT_EQ(sent, seconds * 32000) << "every sample once";
  EXPECT_EQ(rig.pasted(), QStringList{QStringLiteral("第一段第二段第三段")}) << "the pieces' texts in order, as one";
  EXPECT_DOUBLE_EQ(rig.app->usage().totalAudioSeconds, seconds);
  EXPECT_TRUE(rig.app->rescue().items().empty());
}

TEST(LongKeptTake, APieceThatFailsKeepsTheWholeRecording) {
  KeptRig rig;
  ASSERT_TRUE(rig.app->rescue().save(AppTestRig::tone(200 * 16000, 3000)));
  rig.recognition.oneShotReplies = {FakeASROutcome::text("第一段"), FakeASROutcome::error(ASRError::network("reset"))};
  EXPECT_EQ(rig.retry(), QStringLiteral("重试失败，录音仍保留"));
  EXPECT_EQ(rig.recognition.oneShot.size(), 2u);
  EXPECT_TRUE(rig.clipboard->writes.empty());
  EXPECT_EQ(rig.app->rescue().items().size(), 1u);
}

}  // namespace
}  // namespace tovrin::app
