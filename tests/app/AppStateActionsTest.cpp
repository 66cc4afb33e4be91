// The coordinator's operations outside the state machine: the connection recheck and
// test, a new push-to-talk key, learning hot words, and pasting the last dictation again.
#include <QFile>

#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "core/Uuid.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using test::AppTestRig;
using test::windowOf;

// Builds a history record with a fresh id and the rig's starting wall time. The pasting tests use
// an empty raw or empty final to mark a record with nothing of that kind to paste.
TranscriptRecord record(std::string raw, std::string final) {
  TranscriptRecord r;
  r.id = Uuid::random();
  r.date = std::chrono::system_clock::time_point(AppTestRig::kWallStart);
  r.raw = std::move(raw);
  r.final = std::move(final);
  r.asrProviderID = "qwen3-asr-flash";
  return r;
}

// Each row uses a fresh rig whose health starts as accountIssue("401"). A missing latency is shown
// as 0ms, and a failure with no code gets the unknown-error wording. The auth failure streak ends
// at zero in every row.
TEST(ProviderRecheck, ReportsAndClearsTheHealthOnlyWhenItPasses) {
  struct Row {
    const char* name;
    ConnectivityReport report;
    QString outcome;
    bool clears;
  };
  const std::vector<Row> rows = {
      {"passes without latency", {true, true, std::nullopt, std::nullopt, std::nullopt}, "连接正常（0ms）", true},
      {"passes", {true, true, 231, std::nullopt, std::nullopt}, "连接正常（231ms）", true},
      {"fails without code", {false, false, std::nullopt, std::nullopt, std::nullopt}, "仍然异常：未知错误", false},
      {"fails with code", {false, true, std::nullopt, "invalid_api_key", std::nullopt}, "仍然异常：invalid_api_key",
       false},
  };
  for (const Row& row : rows) {
    AppTestRig rig;
    AppState& app = rig.build();
    // Starting from a non-ok health makes any clearing visible.
    app.setProviderHealth(ProviderHealth::accountIssue("401"));
    rig.llm->connectivity = row.report;
    app.recheckProviderHealth();
    // Before settle the check is still running, so only the in-progress wording is shown.
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("正在检测…")) << row.name;
    rig.settle();
    EXPECT_EQ(rig.llm->connectivityCalls(), 1) << row.name;
    EXPECT_EQ(app.lastOutcome(), row.outcome) << row.name;
    EXPECT_EQ(app.providerHealth(), row.clears ? ProviderHealth::ok() : ProviderHealth::accountIssue("401"))
        << row.name;
    EXPECT_EQ(app.authFailureStreak(), 0) << row.name;
  }
}

TEST(ProviderRecheck, UsesTheDefaultConfigAndItsKeyAndOnlyTheNewestSpeaks) {
  AppTestRig rig;
  AppState& app = rig.build();
  rig.secrets->setHold(true);  // the first recheck waits on the keyring
  app.recheckProviderHealth();
  rig.settle();
  // The first recheck is still waiting on the held key lookup, so the second one starts and
  // finishes first.
  rig.secrets->setHold(false);
  rig.llm->connectivity = ConnectivityReport{false, false, std::nullopt, "late", std::nullopt};
  app.recheckProviderHealth();
  rig.settle();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("仍然异常：late"));
  rig.llm->connectivity = ConnectivityReport{true, true, 5, std::nullopt, std::nullopt};
  // Releasing the held lookup lets the older recheck finish with a passing report. Its result must
  // be dropped because a newer recheck has already reported.
  rig.secrets->releaseHeld();
  rig.settle();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("仍然异常：late")) << "an older recheck never overwrites a newer one";
}

TEST(ProviderRecheck, WithTheKeyStoreAwayNothingIsSentWithoutTheKey) {
  AppTestRig rig;
  AppState& app = rig.build();
  app.setProviderHealth(ProviderHealth::accountIssue("401"));
  // With a locked key store, the recheck stops before any connectivity call. It reports the
  // keyring wording, raises the key store warning and leaves the health unchanged.
  rig.secrets->setFailure(SecretResult::kLocked);
  app.recheckProviderHealth();
  rig.settle();
  EXPECT_EQ(rig.llm->connectivityCalls(), 0);
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("仍然异常：系统钥匙串不可用"));
  EXPECT_FALSE(app.keyStoreWarning().isEmpty());
  EXPECT_EQ(app.providerHealth(), ProviderHealth::accountIssue("401"));
}

// testProvider returns the report unchanged. Only a passing test of a config whose id matches the
// store's default clears the health; a failing test leaves even a backoff as it was, and
// lastOutcome is never written.
TEST(ProviderTest, ClearsTheHealthOnlyForThePassingDefault) {
  struct Row {
    const char* name;
    bool sameID, passes, storeHasDefault;
    ProviderHealth before, after;
  };
  const std::vector<Row> rows = {
      {"same id, passes", true, true, true, ProviderHealth::accountIssue("401"), ProviderHealth::ok()},
      {"other id, passes", false, true, true, ProviderHealth::accountIssue("401"),
       ProviderHealth::accountIssue("401")},
      {"no default", true, true, false, ProviderHealth::accountIssue("401"), ProviderHealth::accountIssue("401")},
      {"same id, fails", true, false, true,
       ProviderHealth::backoff(std::chrono::system_clock::time_point(AppTestRig::kWallStart) + 60s),
       ProviderHealth::backoff(std::chrono::system_clock::time_point(AppTestRig::kWallStart) + 60s)},
  };
  for (const Row& row : rows) {
    AppTestRig rig;
    // A store file with empty lists, written before build, leaves no default, so this row tests a
    // preset config.
    if (!row.storeHasDefault) {
      QFile f(rig.root() + "/providers.json");
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(R"({"llm":[],"asr":[]})");
    }
    AppState& app = rig.build();
    app.setProviderHealth(row.before);
    LLMProviderConfig tested = row.storeHasDefault ? *app.providerStore().defaultLLM()
                                                   : ProviderPresets::makeDefaultLLM("dashscope");
    // A fresh random id makes the tested config differ from the default in its id alone.
    if (!row.sameID) tested.id = Uuid::random();
    const ConnectivityReport report{row.passes, row.passes, 12, row.passes ? std::nullopt : std::optional<std::string>("x"),
                                    std::nullopt};
    rig.llm->connectivity = report;
    EXPECT_EQ(test::runTask(app.testProvider(tested, "typed-key")), report) << row.name;
    EXPECT_EQ(app.providerHealth(), row.after) << row.name;
    EXPECT_EQ(app.lastOutcome(), QStringLiteral("—")) << row.name;
  }
}

TEST(Hotkey, BecomesTheChordAndIsSaved) {
  AppTestRig rig;
  AppState& app = rig.build();
  // Key code 54 with device mask 0x10 (16). A separate SettingsStore reading the rig's root proves
  // that the chord was written to disk, not only held in memory.
  app.setHotkey(54, 0x10);
  EXPECT_EQ(app.hotkeys().chord(), (desktop::HotkeyChord{54, 0x10, false}));
  SettingsStore reread(rig.root());
  EXPECT_EQ(reread.settings().hotkeyKeyCode, 54);
  EXPECT_EQ(reread.settings().hotkeyDeviceMask, 16u);
}

TEST(Learning, OffersACloseSubstitutionOnItsSecondSighting) {
  AppTestRig rig;
  AppState& app = rig.build();
  const QString file = rig.root() + "/dictionary.json";
  auto bytes = [&] {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };

  // Two words changed, or a word far from the other: nothing is written.
  app.learnFromEdit("我用 cloud code 写", "我用 Claude Kode 写");
  app.learnFromEdit("打开 cloud 吧", "打开 完全不同的东西 吧");
  // Neither edit above produced a substitution worth learning, so the dictionary file has not been
  // written yet.
  EXPECT_TRUE(bytes().isEmpty());
  EXPECT_FALSE(app.learnPrompt());

  // This is the first sighting of cloud → Claude: it is counted but not yet offered.
  app.learnFromEdit("打开 cloud 吧", "打开 Claude 吧");
  EXPECT_FALSE(app.learnPrompt());
  // A different sentence with the same substitution is the second sighting, so the offer appears
  // with count 2.
  app.learnFromEdit("用 cloud 写", "用 Claude 写");
  ASSERT_TRUE(app.learnPrompt());
  EXPECT_EQ(app.learnPrompt()->from, "cloud");
  EXPECT_EQ(app.learnPrompt()->to, "Claude");
  EXPECT_EQ(app.learnPrompt()->count, 2);

  // Accepting adds the replacement as a pinned, auto-learned entry and withdraws the offer.
  app.acceptLearnPrompt();
  EXPECT_FALSE(app.learnPrompt());
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("已把「Claude」加入词典"));
  const auto& entries = app.dictionaryStore().payload().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].canonical, "Claude");
  EXPECT_TRUE(entries[0].pinned);
  EXPECT_TRUE(entries[0].autoLearned);

  // Without an offer, accepting changes nothing.
  app.setLastOutcome("x");
  app.acceptLearnPrompt();
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("x"));
}

// ---- Pasting again

struct PasteRig : AppTestRig {
  AppState& app;
  // Puts a foreign editor window in front, so a paste has a target unless a test changes it.
  PasteRig() : app(build()) { windows->front = windowOf("Mousepad", 1); }
  // Gives the clipboard text that the app did not write, which is what a later restore must give
  // back.
  void setForeignUserClipboard() { clipboard->setForeignText("the user's"); }
  // Runs the paste until it has reported.
  QString run(void (AppState::*action)()) {
    // The "—" sentinel makes driveUntil wait for this action's own report, not for an earlier one.
    app.setLastOutcome("—");
    (app.*action)();
    driveUntil([&] { return app.lastOutcome() != QStringLiteral("—"); });
    return app.lastOutcome();
  }
};

TEST(PasteAgain, TakesTheNewestRecordWithText) {
  {
    PasteRig rig;
    EXPECT_EQ(rig.run(&AppState::pasteLastDictation), QStringLiteral("没有可粘贴的历史"));
    EXPECT_EQ(rig.run(&AppState::pasteLastRaw), QStringLiteral("没有可粘贴的原文"));
    EXPECT_FALSE(rig.app.canPasteRaw());
    // With nothing to paste, no key chord is posted.
    EXPECT_TRUE(rig.keys->posted.empty());
  }
  {
    PasteRig rig;
    rig.app.history().append(record("old raw", "old final"));
    // The newest record has an empty final, so pasteLastDictation skips it and pastes "old final".
    rig.app.history().append(record("newest raw", ""));
    EXPECT_EQ(rig.run(&AppState::pasteLastDictation), QStringLiteral("已粘贴上一条"));
    EXPECT_EQ(rig.clipboard->writes.back().begin()->second, QByteArray("old final"));
    // The raw text comes from the same record: "old raw" is pasted, not "newest raw".
    EXPECT_EQ(rig.run(&AppState::pasteLastRaw), QStringLiteral("已粘贴原文（润色前）"));
    EXPECT_EQ(rig.clipboard->writes.back().begin()->second, QByteArray("old raw"));
  }
  {
    PasteRig rig;
    rig.app.history().append(record("", "final only"));
    // A record with an empty raw leaves nothing to paste as raw, while its final text can still be
    // pasted.
    EXPECT_FALSE(rig.app.canPasteRaw());
    EXPECT_EQ(rig.run(&AppState::pasteLastRaw), QStringLiteral("没有可粘贴的原文"));
    EXPECT_EQ(rig.run(&AppState::pasteLastDictation), QStringLiteral("已粘贴上一条"));
  }
}

// Each row changes one condition of a fresh rig and expects a wording for both actions, using a
// two-line record.
TEST(PasteAgain, EveryOutcomeIsWorded) {
  struct Row {
    const char* name;
    std::function<void(PasteRig&)> setUp;
    QString last, raw;
  };
  const std::vector<Row> rows = {
      {"pasted", [](PasteRig&) {}, "已粘贴上一条", "已粘贴原文（润色前）"},
      {"left on the clipboard", [](PasteRig& r) { r.keys->available = false; }, "已复制到剪贴板",
       "原文已复制到剪贴板"},
      {"secure input", [](PasteRig& r) { r.secureInput->active = true; }, "粘贴失败（安全输入）",
       "粘贴失败（安全输入）"},
      {"clipboard unavailable", [](PasteRig& r) { r.clipboard->failWrites = true; }, "写入剪贴板失败，未粘贴",
       "写入剪贴板失败，未粘贴"},
      {"terminal question cancelled",
       [](PasteRig& r) { r.windows->front = windowOf("Lxterminal", 2); }, "已取消", "已取消"},
  };
  for (const Row& row : rows) {
    PasteRig rig;
    rig.app.history().append(record("line one\nline two", "line one\nline two"));
    row.setUp(rig);
    EXPECT_EQ(rig.run(&AppState::pasteLastDictation), row.last) << row.name;
    EXPECT_EQ(rig.run(&AppState::pasteLastRaw), row.raw) << row.name;
    // Only the clipboard failure row also checks that the failure is flashed on the HUD.
    if (QString(row.name) == "clipboard unavailable") {
      EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::flash("写入剪贴板失败，未粘贴"));
    }
  }
}

TEST(PasteAgain, WaitsForTheMenuToCloseBeforeChoosingTheTarget) {
  PasteRig rig;
  rig.app.history().append(record("raw", "echo hi"));
  // The menu is still up: our own window in front, holding the keyboard.
  const QString own = QCoreApplication::applicationName();
  // Our own window in front, with secure input active, stands for the open menu; after 50ms no key
  // has been posted.
  rig.windows->front = windowOf(own, 3);
  rig.secureInput->active = true;
  rig.app.pasteLastDictation();
  rig.advance(50ms);
  EXPECT_TRUE(rig.keys->posted.empty());
  // The menu closes and the terminal gets the focus back.
  rig.secureInput->active = false;
  rig.windows->front = windowOf("Lxterminal", 2);
  ASSERT_TRUE(rig.driveUntil([&] { return rig.app.lastOutcome() == QStringLiteral("已粘贴上一条"); }));
  ASSERT_EQ(rig.keys->posted.size(), 1u);
  // The chord must be the one for the terminal that took the focus back, not one for our own
  // window.
  EXPECT_EQ(rig.keys->posted[0], desktop::TextInjector::pasteChordFor(QStringLiteral("Lxterminal")));
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

TEST(PasteAgain, PastesRunOneAfterAnotherAndTheRestoreWaitsForThem) {
  PasteRig rig;
  rig.app.history().append(record("raw", "final"));
  rig.setForeignUserClipboard();
  QStringList ops;
  // Records only write and restore operations. Their order shows whether each paste restores the
  // clipboard before the next paste writes.
  rig.clipboard->onOperation = [&](const QString& op) {
    if (op.contains("write") || op.contains("restore")) ops << op;
  };
  // A retry-like second paste and a restore, all asked for while the first paste runs.
  rig.app.pasteLastDictation();
  rig.app.pasteLastRaw();
  rig.app.restoreClipboard();
  // The explicit restore runs last and finds nothing left to restore, because each paste already
  // put the user's text back; that is why only four operations appear.
  ASSERT_TRUE(rig.driveUntil([&] { return rig.app.lastOutcome() == QStringLiteral("没有可恢复的剪贴板"); }));
  ASSERT_EQ(ops.size(), 4) << ops.join(",").toStdString();
  EXPECT_TRUE(ops[0].contains("write") && ops[1].contains("restore") && ops[2].contains("write") &&
              ops[3].contains("restore"))
      << "no paste captures another's item as the user's clipboard: " << ops.join(",").toStdString();
}

TEST(RestoreClipboard, GivesBackWhatAPasteHadToLeaveOnce) {
  PasteRig rig;
  rig.app.history().append(record("raw", "final"));
  rig.setForeignUserClipboard();
  // With the chord unavailable, the pasted text stays on the clipboard, so there is something to
  // restore.
  rig.keys->available = false;  // the paste chord cannot be sent: the text waits on the clipboard
  EXPECT_EQ(rig.run(&AppState::pasteLastDictation), QStringLiteral("已复制到剪贴板"));
  EXPECT_EQ(rig.run(&AppState::restoreClipboard), QStringLiteral("已恢复听写前的剪贴板"));
  EXPECT_EQ(rig.clipboard->currentText(), QStringLiteral("the user's"));
  // A second restore finds nothing: what a paste left can be given back only once.
  EXPECT_EQ(rig.run(&AppState::restoreClipboard), QStringLiteral("没有可恢复的剪贴板"));
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

// ---- Pasting from one of our own windows

using test::ownWindow;

TEST(PasteAgain, FromOurOwnWindowGoesToTheAppTheUserWasLastIn) {
  const platform::WindowInfo editor = windowOf("Mousepad", 1), other = windowOf("Gedit", 5);
  struct Row {
    const char* name;
    void (AppState::*action)();
    QString outcome;
    QByteArray text;
  };
  const std::vector<Row> rows = {
      {"last", &AppState::pasteLastDictation, "已粘贴上一条", "final"},
      {"raw", &AppState::pasteLastRaw, "已粘贴原文（润色前）", "raw"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PasteRig rig;
    // The app is bootstrapped and settled before any window becomes active, so the activations
    // below happen after start-up.
    rig.app.bootstrap();
    rig.settle();
    rig.app.history().append(record("raw", "final"));
    rig.windows->running = {editor, other};
    // The user was in Gedit, then the editor, then opened our window.
    rig.windows->makeActive(other);
    rig.windows->makeActive(editor);
    rig.windows->makeActive(ownWindow(3));
    // lastForeignWindow is the most recent window that is not ours: the editor, not Gedit.
    EXPECT_EQ(rig.app.lastForeignWindow(), editor);
    EXPECT_EQ(rig.run(row.action), row.outcome);
    // Exactly one activation, of the editor's window handle; Gedit is never brought forward.
    EXPECT_EQ(rig.windows->activations, (std::vector<std::uint64_t>{editor.window}));
    EXPECT_EQ(rig.windows->front, editor);
    ASSERT_EQ(rig.keys->posted.size(), 1u) << "one paste, into the editor";
    EXPECT_EQ(rig.clipboard->writes.back().begin()->second, row.text);
  }
}

TEST(PasteAgain, WithoutAnAppToGoToTheTextWaitsOnTheClipboard) {
  const platform::WindowInfo editor = windowOf("Mousepad", 1);
  struct Row {
    const char* name;
    std::function<void(PasteRig&)> setUp;
  };
  const std::vector<Row> rows = {
      {"no other app was ever active", [](PasteRig&) {}},
      {"the app was closed",
       [&](PasteRig& r) {
         r.windows->makeActive(editor);
         r.windows->makeActive(ownWindow(3));
         r.windows->close(editor.window);
       }},
      {"the app never gets the focus",
       [&](PasteRig& r) {
         r.windows->makeActive(editor);
         r.windows->makeActive(ownWindow(3));
         r.windows->activationTakesFocus = false;
       }},
      // Nothing is waited on below: a window gone, unmapped or without a name never gets it.
      {"the app closed and a window without a name took the focus",
       [&](PasteRig& r) {
         platform::WindowInfo nameless = windowOf(QString(), 6);
         r.windows->running.push_back(nameless);
         r.windows->makeActive(editor);
         r.windows->close(editor.window);
         r.windows->makeActive(nameless);
         r.windows->makeActive(ownWindow(3));
       }},
      {"the app's window was unmapped",
       [&](PasteRig& r) {
         r.windows->makeActive(editor);
         r.windows->makeActive(ownWindow(3));
         r.windows->running.clear();  // still known, no longer viewable
       }},
      {"a window without a name is in front",
       [&](PasteRig& r) {
         platform::WindowInfo nameless = windowOf(QString(), 6);
         r.windows->running.push_back(nameless);
         r.windows->makeActive(nameless);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PasteRig rig;
    // Our own window starts in front with only the editor running, so no foreign window has been
    // active unless a row activates one.
    rig.windows->front = ownWindow(3);
    rig.windows->running = {editor};
    rig.app.bootstrap();
    rig.settle();
    rig.app.history().append(record("raw", "final"));
    rig.setForeignUserClipboard();
    row.setUp(rig);
    EXPECT_EQ(rig.run(&AppState::pasteLastDictation), QStringLiteral("已复制到剪贴板"));
    EXPECT_TRUE(rig.keys->posted.empty()) << "no key reaches our own window";
    // The never-focus row does activate the editor and waits for focus, so only the other rows
    // assert that nothing was activated or waited on.
    if (!QString(row.name).contains("never gets the focus")) {
      EXPECT_TRUE(rig.windows->activations.empty());
      EXPECT_TRUE(rig.windows->focusWaits.empty()) << "no wait on a window that cannot take the paste";
    }
    EXPECT_EQ(rig.clipboard->currentText(), QStringLiteral("final"));
    EXPECT_EQ(rig.app.hud().model()->mode(), desktop::HUDMode::flash("已复制到剪贴板"));
    // The second paste overwrites the clipboard with the raw text. The restore below still returns
    // the text from before the first paste, not "final".
    EXPECT_EQ(rig.run(&AppState::pasteLastRaw), QStringLiteral("原文已复制到剪贴板"));
    EXPECT_EQ(rig.clipboard->currentText(), QStringLiteral("raw"));
    // The user's own clipboard is still to be had from the menu.
    EXPECT_EQ(rig.run(&AppState::restoreClipboard), QStringLiteral("已恢复听写前的剪贴板"));
    EXPECT_EQ(rig.clipboard->currentText(), QStringLiteral("the user's"));
  }
}

}  // namespace
}  // namespace tovrin::app
