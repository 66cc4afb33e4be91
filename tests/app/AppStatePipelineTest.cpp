// A dictation from the recognized text to the paste, through the state machine: the
// gates, the health rule over a series of dictations, snippets and their question,
// results that arrive too late, command mode, and every injection outcome with its note.
#include <QTimer>

#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "app/PipelineTestTexts.h"
#include "core/SnippetMasker.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using test::AppTestRig;
using test::FakeASROutcome;
using test::kCleaned;
using test::kSpoken;
using test::windowOf;

// A snippet question that is open until the test answers it, and can be withdrawn.
class HeldSnippetConfirmation final : public CancellableSnippetConfirmation {
 public:
  using CancellableSnippetConfirmation::confirm;
  std::vector<Snippet> asked;
  bool open = false;
  bool withdrawn = false;
  std::optional<bool> answerNow;  // answer at once instead of holding
  QCoro::Task<bool> confirm(Snippet snippet, async::CancellationToken cancel) override {
    asked.push_back(snippet);
    if (answerNow) co_return *answerNow;
    open = true;
    answered_ = async::Trigger();
    auto t = answered_;
    const int reg = cancel.onCancel([this, t] {
      withdrawn = true;
      t.fire();
    });
    co_await t;
    cancel.unregister(reg);
    open = false;
    co_return answer_ && !cancel.isCancelled();
  }
  void answer(bool insert) {
    answer_ = insert;
    answered_.fire();
  }

 private:
  async::Trigger answered_;
  bool answer_ = false;
};

struct PipelineRig : AppTestRig {
  std::shared_ptr<HeldSnippetConfirmation> questions = std::make_shared<HeldSnippetConfirmation>();
  QStringList hudLog;
  QStringList effects;
  bool insideCleanupEffect = false;
  bool injectionStartedInsideCleanup = false;
  AppState* app = nullptr;

  explicit PipelineRig(bool useHeldQuestions = false) {
    auto s = services();
    if (useHeldQuestions) s.snippetConfirmation = questions;
    AppTestRig::app = std::make_unique<AppState>(std::move(s));
    app = AppTestRig::app.get();
    app->bootstrap();
    settle();
    editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
    windows->front = windowOf("Mousepad", 1);
    QObject::connect(app->hud().model(), &desktop::HUDModel::modeChanged, [this] {
      const auto& m = app->hud().model()->mode();
      static const char* kinds[] = {"hidden", "recording", "processing", "flash"};
      hudLog << QString::fromLatin1(kinds[static_cast<int>(m.kind())]) + (m.text().isEmpty() ? "" : ":" + m.text());
    });
    app->setEffectObserver([this](const DictationEffect& e) {
      if (e.is<DictationEffect::RunCleanup>()) {
        insideCleanupEffect = true;
        QTimer::singleShot(0, [this] { insideCleanupEffect = false; });
        effects << "runCleanup";
      } else if (e.is<DictationEffect::RunInjection>()) {
        if (insideCleanupEffect) injectionStartedInsideCleanup = true;
        effects << "runInjection";
      }
    });
  }

  void addSnippet(std::string id, std::string trigger, std::string body, bool confirm = false) {
    app->dictionaryStore().upsertSnippet(test::makeSnippet(std::move(id), std::move(trigger), std::move(body), confirm));
  }

  bool done() const {
    return app->machine().is<DictationState::Idle>() || app->machine().is<DictationState::Failed>();
  }
  // Speaks; recognition answers `recognized`. Returns once the dictation has ended.
  bool dictation(const std::string& recognized, bool command = false) {
    recognition.oneShotReplies.push_back(FakeASROutcome::text(recognized));
    dictate(tone(8000, 3000), 600ms, command);
    return driveUntil([&] { return done(); });
  }
  // Speaks and stops once the dictation is cleaning.
  void dictateUntilCleaning(const std::string& recognized) {
    recognition.oneShotReplies.push_back(FakeASROutcome::text(recognized));
    dictate(tone(8000, 3000));
    driveUntil([&] {
      const auto* p = app->machine().as<DictationState::Processing>();
      return p && p->phase == ProcessingPhase::cleaning;
    });
  }
  QString pastedText() const {
    if (clipboard->writes.empty()) return {};
    return QString::fromUtf8(clipboard->writes.back().begin()->second);
  }
};

const std::string kAddressBody = "北京市海淀区中关村大街1号";

// ---- Gates

TEST(CleanupGates, SkipTheModelAndInjectTheExpandedTranscriptAtOnce) {
  const auto circuitOpen = CleanupProvenance::rawFallback(FallbackReason::circuitOpen());
  struct Row {
    const char* name;
    std::function<void(PipelineRig&)> setUp;
    CleanupProvenance provenance;
  };
  const std::vector<Row> rows = {
      {"cleanup off", [](PipelineRig& r) { r.editSettings([](SettingsSnapshot& s) { s.cleanupEnabled = false; }); },
       CleanupProvenance::disabled()},
      {"skip rule", [](PipelineRig& r) { r.windows->front = windowOf("Lxterminal", 2); },
       CleanupProvenance::skippedAppRule()},
      {"a terminal whose class changed case", [](PipelineRig& r) { r.windows->front = windowOf("lxterminal", 2); },
       CleanupProvenance::skippedAppRule()},
      {"account issue", [](PipelineRig& r) { r.app->setProviderHealth(ProviderHealth::accountIssue("401")); },
       circuitOpen},
      {"back-off with 10 s left",
       [](PipelineRig& r) { r.app->setProviderHealth(ProviderHealth::backoff(r.wallNow() + 11s)); }, circuitOpen},
  };
  for (const Row& row : rows) {
    PipelineRig rig;
    rig.addSnippet("addr", "我的地址", kAddressBody);
    row.setUp(rig);
    ASSERT_TRUE(rig.dictation(kSpoken + "寄到我的地址")) << row.name;
    EXPECT_TRUE(rig.llm->calls().empty()) << row.name;
    EXPECT_FALSE(rig.hudLog.contains("processing:润色中…")) << row.name;
    EXPECT_EQ(rig.app->session().provenance, row.provenance) << row.name;
    EXPECT_FALSE(rig.app->session().llmMS) << row.name;
    EXPECT_EQ(rig.app->session().cleaned, kSpoken + "寄到" + kAddressBody) << row.name;
    EXPECT_TRUE(rig.injectionStartedInsideCleanup) << row.name << ": the gate sends llmDone inside the effect";
    EXPECT_EQ(rig.pastedText(), QString::fromStdString(kSpoken + "寄到" + kAddressBody)) << row.name;
  }
}

TEST(CleanupGates, AKeyStoreThatStopsAnsweringBeforeTheModelSendsNothingAndPastesTheTranscript) {
  PipelineRig rig;
  rig.llm->reply(kCleaned);
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
  rig.dictate(AppTestRig::tone(8000, 3000));
  ASSERT_TRUE(rig.driveUntil([&] { return rig.recognition.lastOneShot() != nullptr; }));
  rig.secrets->setFailure(SecretResult::kLocked);  // locked between recognition and the model
  rig.recognition.lastOneShot()->heldFinish.resolve(ASRResult::forAudio(kSpoken, 48000));
  ASSERT_TRUE(rig.driveUntil([&] { return rig.done(); }));
  EXPECT_TRUE(rig.llm->calls().empty()) << "no request without its key";
  EXPECT_FALSE(rig.app->keyStoreWarning().isEmpty());
  EXPECT_EQ(rig.pastedText(), QString::fromStdString(kSpoken));
}

TEST(CleanupGates, AnExpiredBackoffIsClearedAndTheModelAsked) {
  PipelineRig rig;
  rig.app->setProviderHealth(ProviderHealth::backoff(rig.wallNow()));
  rig.llm->reply(kCleaned);
  ASSERT_TRUE(rig.dictation(kSpoken));
  EXPECT_EQ(rig.llm->calls().size(), 1u);
  EXPECT_TRUE(rig.app->providerHealth().isOk());
  EXPECT_EQ(rig.app->session().provenance, CleanupProvenance::cleaned());
  EXPECT_TRUE(rig.hudLog.contains("processing:润色中…"));
  EXPECT_TRUE(rig.app->session().llmMS);
  EXPECT_EQ(rig.pastedText(), QString::fromStdString(kCleaned));
  EXPECT_EQ(rig.llm->calls()[0].apiKey, "sk-test");
}

// ---- Health over a series of dictations

TEST(CleanupHealth, FollowsTheFailuresOfSuccessiveDictations) {
  struct Row {
    const char* name;
    std::vector<std::optional<LLMFailure>> calls;  // nothing: the model answers
    ProviderHealth expected;
  };
  const std::vector<Row> rows = {
      {"401, 401", {LLMError::unauthorized(), LLMError::unauthorized()}, ProviderHealth::accountIssue("401")},
      {"401, cleaned, 401", {LLMError::unauthorized(), std::nullopt, LLMError::unauthorized()}, ProviderHealth::ok()},
      {"Arrearage twice", {LLMError::accountIssue("Arrearage"), LLMError::accountIssue("Arrearage")},
       ProviderHealth::accountIssue("Arrearage")},
      {"model_not_found, 500", {LLMError::modelNotFound(), LLMError::http(500)}, ProviderHealth::ok()},
  };
  for (const Row& row : rows) {
    PipelineRig rig;
    for (const auto& call : row.calls) {
      if (call) rig.llm->fail(*call);
      else rig.llm->reply(kCleaned);
      ASSERT_TRUE(rig.dictation(kSpoken)) << row.name;
      rig.advance(3s);  // past the failure display
    }
    EXPECT_EQ(rig.llm->calls().size(), row.calls.size()) << row.name;
    EXPECT_EQ(rig.app->providerHealth(), row.expected) << row.name;
  }
}

TEST(CleanupHealth, APassingCheckOfTheDefaultStartsTheCountAfresh) {
  // One failed cleanup, then the user checks the connection and it passes: the next
  // failure is the first of a new run, not the second of the old one.
  const std::vector<std::pair<const char*, std::function<void(PipelineRig&)>>> checks = {
      {"recheck", [](PipelineRig& r) { r.app->recheckProviderHealth(); }},
      {"provider test",
       [](PipelineRig& r) { test::runTask(r.app->testProvider(*r.app->providerStore().defaultLLM(), "sk-test")); }},
  };
  for (const auto& [name, check] : checks) {
    PipelineRig rig;
    rig.llm->fail(LLMError::unauthorized());
    ASSERT_TRUE(rig.dictation(kSpoken)) << name;
    ASSERT_EQ(rig.app->cleanupAuthFailureStreak(), 1) << name;
    check(rig);
    rig.settle();
    EXPECT_EQ(rig.app->cleanupAuthFailureStreak(), 0) << name;
    rig.llm->fail(LLMError::unauthorized());
    ASSERT_TRUE(rig.dictation(kSpoken)) << name;
    EXPECT_TRUE(rig.app->providerHealth().isOk()) << name;
    EXPECT_EQ(rig.llm->calls().size(), 2u) << name;
  }
}

TEST(CleanupHealth, ARateLimitPausesTheModelForAMinute) {
  PipelineRig rig;
  rig.llm->fail(LLMError::unauthorized());
  ASSERT_TRUE(rig.dictation(kSpoken));
  rig.llm->fail(LLMError::rateLimited(std::nullopt));
  ASSERT_TRUE(rig.dictation(kSpoken));
  const auto* backoff = rig.app->providerHealth().asBackoff();
  ASSERT_TRUE(backoff);
  const auto until = backoff->until;
  EXPECT_GE(until, rig.wallNow() + 59s);
  EXPECT_LE(until, rig.wallNow() + 60s);
  EXPECT_EQ(rig.app->cleanupAuthFailureStreak(), 1) << "a rate limit neither adds to nor clears the account count";
  rig.advance(20s, 100ms);
  ASSERT_TRUE(rig.dictation(kSpoken));
  EXPECT_EQ(rig.llm->calls().size(), 2u) << "within the minute the model is not asked";
  EXPECT_EQ(rig.app->session().provenance, CleanupProvenance::rawFallback(FallbackReason::circuitOpen()));
  EXPECT_EQ(rig.hudLog.last(), "flash:AI 润色已跳过（已注入原文）");
  rig.advance(41s, 100ms);
  rig.llm->reply(kCleaned);
  ASSERT_TRUE(rig.dictation(kSpoken));
  EXPECT_EQ(rig.llm->calls().size(), 3u);
  EXPECT_TRUE(rig.app->providerHealth().isOk());
  EXPECT_EQ(rig.app->cleanupAuthFailureStreak(), 0);
}

// ---- Snippets

TEST(CleanupSnippets, ADeclinedSnippetKeepsItsWordsAndStillGivesTheFocusBack) {
  PipelineRig rig(true);
  rig.questions->answerNow = false;
  rig.addSnippet("addr", "我的地址", kAddressBody, true);
  rig.windows->running = {windowOf("Mousepad", 1)};
  rig.llm->reply("请寄到" + SnippetMasker::token("addr") + "。");
  ASSERT_TRUE(rig.dictation(kSpoken + "寄到我的地址"));
  ASSERT_EQ(rig.questions->asked.size(), 1u);
  EXPECT_EQ(rig.app->session().cleaned, "请寄到我的地址。");
  EXPECT_FALSE(rig.app->session().snippetBadge);
  EXPECT_TRUE(rig.app->session().focusStolen);
  EXPECT_EQ(rig.windows->activations, std::vector<std::uint64_t>{windowOf("Mousepad", 1).window});
}

TEST(CleanupSnippets, AnInsertedSnippetIsAnnouncedAfterThePaste) {
  PipelineRig rig(true);
  rig.questions->answerNow = true;
  rig.addSnippet("addr", "我的地址", kAddressBody, true);
  rig.llm->reply("请寄到" + SnippetMasker::token("addr") + "。");
  ASSERT_TRUE(rig.dictation(kSpoken + "寄到我的地址"));
  EXPECT_EQ(rig.app->session().cleaned, "请寄到" + kAddressBody + "。");
  EXPECT_EQ(rig.hudLog.last(), "flash:已插入映射：我的地址");
  EXPECT_EQ(rig.hudLog.at(rig.hudLog.size() - 2), "hidden");
}

TEST(CleanupSnippets, ALostOrDoubledTokenFallsBackWithoutTouchingTheHealth) {
  const std::string tok = SnippetMasker::token("addr");
  for (const std::string& reply : {kCleaned + "寄到。", kCleaned + "寄到" + tok + tok}) {
    PipelineRig rig;
    rig.addSnippet("addr", "我的地址", kAddressBody);
    rig.llm->reply(reply);
    ASSERT_TRUE(rig.dictation(kSpoken + "寄到我的地址"));
    EXPECT_EQ(rig.app->session().cleaned, kSpoken + "寄到" + kAddressBody) << reply;
    EXPECT_EQ(rig.app->session().provenance, CleanupProvenance::rawFallback(FallbackReason::snippetTokenMismatch()));
    EXPECT_TRUE(rig.app->providerHealth().isOk());
    EXPECT_EQ(rig.app->cleanupAuthFailureStreak(), 0);
  }
}

TEST(CleanupSnippets, AnEscapeDuringTheQuestionWithdrawsItAndNothingOfTheDictationGoesOn) {
  PipelineRig rig(true);
  rig.addSnippet("addr", "我的地址", kAddressBody, true);
  rig.dictateUntilCleaning(kSpoken + "寄到我的地址");
  ASSERT_TRUE(rig.driveUntil([&] { return rig.questions->open; }));
  const SessionContext before = rig.app->session();
  rig.push(desktop::HotkeyEvent::cancelRequested());
  EXPECT_TRUE(rig.app->machine().is<DictationState::Idle>());
  EXPECT_TRUE(rig.questions->withdrawn) << "the question closes with the dictation";
  rig.advance(1s);
  EXPECT_TRUE(rig.llm->calls().empty());
  EXPECT_FALSE(rig.app->session().focusStolen);
  EXPECT_EQ(rig.app->session().snippetExpansions, before.snippetExpansions);
  EXPECT_TRUE(rig.clipboard->writes.empty());
}

TEST(CleanupSnippets, AnAnswerAfterTheNextDictationStartedIsDropped) {
  // A question that cannot be withdrawn (an old-style one): its late answer must not
  // carry the cancelled dictation into the next one.
  PipelineRig rig;
  auto held = std::make_shared<test::Deferred<bool>>();
  struct Plain final : SnippetConfirmation {
    std::shared_ptr<test::Deferred<bool>> d;
    QCoro::Task<bool> confirm(Snippet) override { return d->wait(); }
  };
  auto plain = std::make_shared<Plain>();
  plain->d = held;
  rig.AppTestRig::app.reset();
  auto s = rig.services();
  s.snippetConfirmation = plain;
  rig.AppTestRig::app = std::make_unique<AppState>(std::move(s));
  rig.app = rig.AppTestRig::app.get();
  rig.app->bootstrap();
  rig.settle();
  rig.editSettings([](SettingsSnapshot& st) { st.streamingEnabled = false; });
  rig.addSnippet("addr", "我的地址", kAddressBody, true);
  rig.dictateUntilCleaning(kSpoken + "寄到我的地址");
  rig.advance(100ms);
  rig.push(desktop::HotkeyEvent::cancelRequested());
  ASSERT_TRUE(rig.app->machine().is<DictationState::Idle>());
  // The next dictation reaches its cleanup; the old question is answered only now.
  rig.llm->reply(kCleaned, "stop", 500ms);
  rig.dictateUntilCleaning(kSpoken);
  held->resolve(true);
  ASSERT_TRUE(rig.driveUntil([&] { return rig.done(); }));
  EXPECT_EQ(rig.llm->calls().size(), 1u);
  EXPECT_EQ(rig.pastedText(), QString::fromStdString(kCleaned));
  EXPECT_EQ(rig.clipboard->writes.size(), 1u);
}

// ---- Results that arrive too late

TEST(CleanupStale, AnEscapeWhileTheModelWorksDropsItsAnswer) {
  PipelineRig rig;
  rig.llm->reply(kCleaned, "stop", 1000ms);
  rig.dictateUntilCleaning(kSpoken);
  rig.advance(100ms);
  ASSERT_EQ(rig.llm->calls().size(), 1u);
  rig.push(desktop::HotkeyEvent::cancelRequested());
  ASSERT_TRUE(rig.app->machine().is<DictationState::Idle>());
  const std::string raw = rig.app->session().raw;
  rig.advance(2s);
  EXPECT_TRUE(rig.app->machine().is<DictationState::Idle>());
  EXPECT_EQ(rig.app->session().cleaned, "");
  EXPECT_FALSE(rig.app->session().llmMS);
  EXPECT_TRUE(rig.clipboard->writes.empty());
  EXPECT_TRUE(rig.app->providerHealth().isOk());
}

// ---- Command mode

struct CommandRig : PipelineRig {
  CommandRig() { editSettings([](SettingsSnapshot& s) { s.commandModeEnabled = true; }); }
  void select(const QString& text) { primary->setForeignSelection(windowOf("Mousepad", 1).client, text); }
};

TEST(CommandMode, RewritesTheSelectionOrLeavesItAlone) {
  {
    CommandRig rig;
    rig.select("");
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text("改成英文"));
    rig.dictate(AppTestRig::tone(8000, 3000), 600ms, true);
    rig.settle();
    EXPECT_TRUE(rig.llm->calls().empty());
  }
  {
    // Accessibility could not read it and neither could the copy: nothing selected.
    CommandRig rig;
    rig.keys->available = false;
    ASSERT_TRUE(rig.dictation("改成英文", true));
    EXPECT_EQ(rig.app->phase(), Phase::failed("未选中文本"));
    EXPECT_TRUE(rig.llm->calls().empty());
  }
  {
    // The key store locked between recognition and the model: no request, nothing changed.
    CommandRig rig;
    rig.select("hello wrld");
    rig.llm->reply("Hello world");
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::hold());
    rig.dictate(AppTestRig::tone(8000, 3000), 600ms, true);
    ASSERT_TRUE(rig.driveUntil([&] { return rig.recognition.lastOneShot() != nullptr; }));
    rig.secrets->setFailure(SecretResult::kLocked);
    rig.recognition.lastOneShot()->heldFinish.resolve(ASRResult::forAudio("把它改正确", 48000));
    ASSERT_TRUE(rig.driveUntil([&] { return rig.done(); }));
    EXPECT_TRUE(rig.llm->calls().empty());
    EXPECT_TRUE(rig.hudLog.contains("flash:编辑失败，未改动")) << rig.hudLog.join('|').toStdString();
  }
  {
    CommandRig rig;
    rig.select("hello wrld");
    rig.llm->reply("Hello world");
    ASSERT_TRUE(rig.dictation("把它改正确", true));
    EXPECT_EQ(rig.app->session().provenance, CleanupProvenance::cleaned());
    EXPECT_EQ(rig.pastedText(), "Hello world");
    EXPECT_TRUE(rig.hudLog.contains("processing:改写中…"));
    EXPECT_FALSE(rig.app->lastDictation()) << "a rewrite is no previous dictation";
    EXPECT_EQ(rig.app->lastOutcome(), QStringLiteral("已注入 → Mousepad"));
  }
  {
    CommandRig rig;
    rig.select("hello world");
    rig.llm->reply("hello world");
    ASSERT_TRUE(rig.dictation("把它改正确", true));
    EXPECT_EQ(rig.app->session().provenance, CleanupProvenance::noop());
    EXPECT_EQ(rig.app->session().cleaned, "hello world");
    EXPECT_TRUE(rig.clipboard->writes.empty());
    EXPECT_EQ(rig.sounds->played.back(), platform::SoundCue::Pop);
    ASSERT_GE(rig.hudLog.size(), 2);
    EXPECT_EQ(rig.hudLog.at(rig.hudLog.size() - 2), "hidden");
    EXPECT_EQ(rig.hudLog.last(), "flash:编辑失败，未改动");
    EXPECT_TRUE(rig.app->providerHealth().isOk());
  }
}

// ---- Injection

TEST(Injection, EveryOutcomeEndsTheDictationAsTheUserExpects) {
  struct Row {
    const char* name;
    std::function<void(PipelineRig&)> setUp;
    std::optional<QString> failedWith;
    QString lastOutcome;
    bool lastDictation;
    std::optional<QString> finalHUD;
  };
  const std::vector<Row> rows = {
      {"pasted", [](PipelineRig&) {}, std::nullopt, "已注入 → Mousepad", true, "hidden"},
      {"left on the clipboard", [](PipelineRig& r) { r.keys->available = false; }, std::nullopt, "已复制到剪贴板",
       false, "flash:已复制到剪贴板"},
      {"secure input", [](PipelineRig& r) { r.secureInput->active = true; }, "此处无法听写（安全输入），已保存录音可重试",
       "此处无法听写（安全输入），已保存录音可重试", false, std::nullopt},
      {"terminal question cancelled",
       [](PipelineRig& r) {
         r.windows->front = windowOf("Lxterminal", 2);
         r.editSettings([](SettingsSnapshot& s) { s.cleanupEnabled = false; });
       },
       std::nullopt, "—", false, "hidden"},
      {"clipboard unavailable", [](PipelineRig& r) { r.clipboard->failWrites = true; },
       "写入剪贴板失败，未粘贴，已保存录音可重试", "写入剪贴板失败，未粘贴，已保存录音可重试", false, std::nullopt},
  };
  for (const Row& row : rows) {
    PipelineRig rig;
    row.setUp(rig);
    rig.llm->reply(kCleaned);
    const std::string spoken = QString(row.name) == "terminal question cancelled" ? kSpoken + "\n第二行" : kSpoken;
    ASSERT_TRUE(rig.dictation(spoken)) << row.name;
    if (row.failedWith) {
      EXPECT_EQ(rig.app->phase(), Phase::failed(*row.failedWith)) << row.name;
      EXPECT_EQ(rig.sounds->played.back(), platform::SoundCue::Basso) << row.name;
    } else {
      EXPECT_TRUE(rig.app->machine().is<DictationState::Idle>()) << row.name;
      EXPECT_EQ(rig.sounds->played.back(), platform::SoundCue::Pop) << row.name;
    }
    EXPECT_EQ(rig.app->lastOutcome(), row.lastOutcome) << row.name;
    EXPECT_EQ(rig.app->lastDictation().has_value(), row.lastDictation) << row.name;
    if (row.finalHUD) {
      EXPECT_EQ(rig.hudLog.last(), *row.finalHUD) << row.name;
    }
    // Every ending keeps the dictation's texts in the history.
    ASSERT_EQ(rig.app->history().tail().size(), 1u) << row.name;
    EXPECT_EQ(rig.app->history().tail().back().raw, spoken) << row.name;
  }
}

TEST(Injection, TheNoteAfterThePaste) {
  struct Row {
    const char* name;
    bool snippet;
    std::optional<LLMFailure> failure;
    QString last;
  };
  const std::vector<Row> rows = {
      {"fallback and badge", true, LLMError::timeout(), "flash:AI 润色已跳过（已注入原文）"},
      {"cleaned and badge", true, std::nullopt, "flash:已插入映射：我的地址"},
      {"cleaned alone", false, std::nullopt, "hidden"},
  };
  for (const Row& row : rows) {
    PipelineRig rig;
    std::string spoken = kSpoken;
    if (row.snippet) {
      rig.addSnippet("addr", "我的地址", kAddressBody);
      spoken += "寄到我的地址";
    }
    if (row.failure) rig.llm->fail(*row.failure);
    else rig.llm->reply(row.snippet ? kCleaned + SnippetMasker::token("addr") : kCleaned);
    ASSERT_TRUE(rig.dictation(spoken)) << row.name;
    EXPECT_EQ(rig.hudLog.last(), row.last) << row.name;
    EXPECT_EQ(rig.app->lastOutcome(), QStringLiteral("已注入 → Mousepad")) << row.name;
  }
}

TEST(Injection, AnEmptyFinalTextIsNotPasted) {
  PipelineRig rig;
  rig.addSnippet("blank", "空白", "");
  rig.editSettings([](SettingsSnapshot& s) { s.cleanupEnabled = false; });
  ASSERT_TRUE(rig.dictation("空白"));
  EXPECT_TRUE(rig.clipboard->writes.empty());
  EXPECT_TRUE(rig.app->machine().is<DictationState::Idle>());
  EXPECT_EQ(rig.hudLog.last(), "flash:无有效内容");
  EXPECT_EQ(rig.hudLog.at(rig.hudLog.size() - 2), "hidden");
}

TEST(Injection, AfterAQuestionTheTargetGetsTheFocusBackAndThePasteWaits) {
  // The target still runs and is activated again; or it is gone, and the paste still waits.
  for (const bool targetRuns : {true, false}) {
    PipelineRig rig(true);
    rig.addSnippet("addr", "我的地址", kAddressBody, true);
    rig.llm->reply(kCleaned + SnippetMasker::token("addr"));
    rig.windows->running = {windowOf("Mousepad", 1)};
    rig.dictateUntilCleaning(kSpoken + "寄到我的地址");
    ASSERT_TRUE(rig.driveUntil([&] { return rig.questions->open; }));
    if (!targetRuns) {
      rig.windows->running.clear();
      rig.windows->front = windowOf("Gedit", 5);
    }
    std::optional<async::Clock::TimePoint> answeredAt, writtenAt, activatedBeforeWrite;
    rig.clipboard->onOperation = [&](const QString& op) {
      if (op.contains("write") && !writtenAt) {
        writtenAt = rig.clock.now();
        if (!rig.windows->activations.empty()) activatedBeforeWrite = rig.clock.now();
      }
    };
    answeredAt = rig.clock.now();
    rig.questions->answer(true);
    ASSERT_TRUE(rig.driveUntil([&] { return rig.done(); })) << targetRuns;
    ASSERT_TRUE(writtenAt) << targetRuns;
    EXPECT_EQ(activatedBeforeWrite.has_value(), targetRuns);
    EXPECT_EQ(rig.windows->activations.empty(), !targetRuns);
    EXPECT_GE(*writtenAt - *answeredAt, 120ms) << targetRuns;
    EXPECT_EQ(rig.pastedText(), QString::fromStdString(kCleaned + kAddressBody)) << targetRuns;
  }
}

// The window of the key press closes, or the user moves on, while the model works.
TEST(Injection, TheTextGoesToTheWindowWithTheFocusWithItsChordOrWaitsWhenTheTargetClosed) {
  struct Row {
    const char* name;
    platform::WindowInfo target;
    std::optional<platform::WindowInfo> movedTo;  // none: the target closed
    std::vector<platform::KeyChord> chords;
    QString lastOutcome;
  };
  using platform::KeyChord;
  const std::vector<Row> rows = {
      {"closed, an editor takes the focus", windowOf("Mousepad", 1), std::nullopt, {},
       "目标窗口已关闭，已复制到剪贴板"},
      {"closed, a terminal takes the focus", windowOf("Mousepad", 1), std::nullopt, {},
       "目标窗口已关闭，已复制到剪贴板"},
      {"moved to a terminal", windowOf("Mousepad", 1), windowOf("Lxterminal", 2), {KeyChord::CtrlShiftV},
       "已注入 → Lxterminal"},
      {"moved to xterm", windowOf("Mousepad", 1), windowOf("XTerm", 3), {KeyChord::ShiftInsert}, "已注入 → XTerm"},
      {"moved from a terminal to an editor", windowOf("Lxterminal", 2), windowOf("Gedit", 4), {KeyChord::CtrlV},
       "已注入 → Gedit"},
      {"stayed", windowOf("Mousepad", 1), windowOf("Mousepad", 1), {KeyChord::CtrlV}, "已注入 → Mousepad"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PipelineRig rig;
    rig.editSettings([](SettingsSnapshot& s) { s.cleanupEnabled = false; });
    rig.windows->front = row.target;
    rig.windows->running = {row.target, windowOf("Gedit", 4), windowOf("Lxterminal", 2), windowOf("XTerm", 3)};
    // The window changes once the take is recognized, before anything is pasted.
    rig.app->setEffectObserver([&](const DictationEffect& e) {
      if (!e.is<DictationEffect::RunCleanup>()) return;
      if (row.movedTo) {
        rig.windows->makeActive(*row.movedTo);
      } else {
        rig.windows->close(row.target.window);
        rig.windows->makeActive(QString(row.name).contains("terminal") ? windowOf("Lxterminal", 2)
                                                                        : windowOf("Gedit", 4));
      }
    });
    ASSERT_TRUE(rig.dictation(kSpoken));
    EXPECT_TRUE(rig.app->machine().is<DictationState::Idle>());
    EXPECT_EQ(rig.keys->posted, row.chords);
    EXPECT_EQ(rig.app->lastOutcome(), row.lastOutcome);
    EXPECT_EQ(rig.pastedText(), QString::fromStdString(kSpoken)) << "the text is on the clipboard either way";
    if (row.chords.empty()) {
      EXPECT_EQ(rig.hudLog.last(), "flash:目标窗口已关闭，已复制到剪贴板");
      EXPECT_FALSE(rig.app->lastDictation().has_value());
    }
    // The dictation is kept in the history whatever became of the paste.
    ASSERT_EQ(rig.app->history().tail().size(), 1u);
    EXPECT_EQ(rig.app->history().tail().back().final, kSpoken);
  }
}

// The focus leaves the window the chord was chosen for while the clipboard is prepared:
// no chord goes out, and nothing claims it was pasted.
TEST(Injection, AFocusChangeJustBeforeTheChordLeavesTheTextOnTheClipboard) {
  PipelineRig rig;
  rig.editSettings([](SettingsSnapshot& s) { s.cleanupEnabled = false; });
  rig.windows->running = {windowOf("Mousepad", 1), windowOf("Lxterminal", 2)};
  rig.clipboard->onOperation = [&](const QString& op) {
    if (op.contains("write")) rig.windows->makeActive(windowOf("Lxterminal", 2));
  };
  ASSERT_TRUE(rig.dictation(kSpoken));
  EXPECT_TRUE(rig.keys->posted.empty());
  EXPECT_EQ(rig.app->lastOutcome(), QStringLiteral("已复制到剪贴板"));
  EXPECT_FALSE(rig.app->lastDictation().has_value());
  EXPECT_EQ(rig.pastedText(), QString::fromStdString(kSpoken));
  EXPECT_TRUE(rig.app->injector().hasAbandonedSnapshot()) << "the user's clipboard can be put back from the menu";
}

TEST(Injection, TheNextDictationGetsThePreviousOnesTail) {
  PipelineRig rig;
  rig.llm->reply(kCleaned);
  ASSERT_TRUE(rig.dictation(kSpoken));
  ASSERT_TRUE(rig.app->lastDictation());
  EXPECT_EQ(rig.app->lastDictation()->text, kCleaned);
  rig.llm->reply(kCleaned);
  ASSERT_TRUE(rig.dictation(kSpoken));
  ASSERT_EQ(rig.llm->calls().size(), 2u);
  EXPECT_NE(rig.llm->calls()[1].messages.back().content.find(kCleaned), std::string::npos);
}

// ---- The terminal question belongs to its dictation

TEST(DictationTerminalAlert, AnswersCancelOnceTheDictationWasGivenUp) {
  test::InjectionRig rig;
  DictationTerminalPasteAlert alert(rig.alert);
  rig.injector = std::make_unique<desktop::TextInjector>([&] {
    desktop::TextInjectorServices s;
    s.clipboard = &rig.clipboard;
    s.primary = &rig.primary;
    s.windows = &rig.windows;
    s.keys = &rig.keys;
    s.secureInput = &rig.secure;
    s.alert = &alert;
    s.clock = &rig.clock;
    return s;
  }());
  rig.windows.front = windowOf("Lxterminal", 2);
  const QString twoLines = "ls\nrm -rf build";

  // Given up before the question: it is never shown.
  bool wanted = false;
  auto first = alert.armed([&] { return wanted; }, [&] { return rig.injector->inject(twoLines, "Lxterminal"); });
  EXPECT_EQ(rig.finish(std::move(first)), desktop::InjectionOutcome::cancelledByUser);
  EXPECT_TRUE(rig.alert.previews.isEmpty());

  // Given up while the question is open: Cancel whatever the user chose.
  wanted = true;
  rig.alert.answers = {desktop::TerminalPasteChoice::PasteAnyway};
  auto second = alert.armed(
      [&] {
        if (!rig.alert.previews.isEmpty()) wanted = false;  // moved on during the question
        return wanted;
      },
      [&] { return rig.injector->inject(twoLines, "Lxterminal"); });
  EXPECT_EQ(rig.finish(std::move(second)), desktop::InjectionOutcome::cancelledByUser);
  EXPECT_EQ(rig.alert.previews.size(), 1);
  EXPECT_TRUE(rig.keys.posted.empty());

  // Still wanted (or not a dictation's paste): the user's answer stands.
  rig.alert.answers = {desktop::TerminalPasteChoice::Fold};
  auto third = alert.armed(nullptr, [&] { return rig.injector->inject(twoLines, "Lxterminal"); });
  EXPECT_EQ(rig.finish(std::move(third)), desktop::InjectionOutcome::pasted);
}

}  // namespace
}  // namespace tovrin::app
