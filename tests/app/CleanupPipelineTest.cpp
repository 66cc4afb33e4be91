// The cleanup pipeline's own pieces: the drivers over the engine, the health rule, the
// gates, the snippet badge and fallback, the previous-dictation tail and the model
// resolution.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

#include "app/CleanupPipeline.h"
#include "app/PipelineTestTexts.h"
#include "clients/FakeLLMProvider.h"
#include "core/SnippetMasker.h"
#include "stores/ProviderStore.h"
#include "support/TestSupport.h"

using namespace tovrin;
using namespace tovrin::app;
using namespace std::chrono_literals;
using tovrin::test::runTask;

namespace {

const std::string& kRaw = test::kSpoken;
using test::kCleaned;

// A wall clock that follows the manual steady clock.
struct Clocks {
  async::ManualClock steady;
  WallTime base = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  WallTime wallAt(async::Clock::TimePoint t) const {
    return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steadyStart);
  }
  WallClock wall() {
    return [this] { return wallAt(steady.now()); };
  }
  async::Clock::TimePoint steadyStart = steady.now();
};

CleanupInput inputFor(const std::string& raw, LLMProviderConfig config = {}) {
  CleanupInput in;
  in.raw = raw;
  in.config = std::move(config);
  in.apiKey = "sk-test";
  return in;
}

// Drives a task on the manual clock until it ends.
template <typename T>
T finishOn(async::ManualClock& clock, QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
    o->emplace(co_await t);
  }(std::move(task), out);
  for (int i = 0; i < 200000 && !out->has_value(); ++i) {
    QCoreApplication::processEvents();
    if (!out->has_value()) clock.advance(1ms);
  }
  if (!out->has_value()) throw std::runtime_error("task never finished");
  return std::move(**out);
}

// A model whose call throws something that is not an LLMException.
class ThrowingLLM final : public clients::LLMProviding {
 public:
  QCoro::Task<LLMReply> complete(std::vector<ChatMessage>, LLMProviderConfig, std::string, double, int,
                                 std::chrono::milliseconds) override {
    throw std::runtime_error("socket closed");
    co_return LLMReply{};
  }
  QCoro::Task<std::vector<std::string>> listModels(LLMProviderConfig, std::string) override { co_return {}; }
  QCoro::Task<ConnectivityReport> testConnectivity(LLMProviderConfig, std::string) override { co_return {}; }
};

TEST(CleanupDriver, AsksTheModelWithTheRequestsOwnTimeoutAndJudgesTheReply) {
  Clocks clocks;
  clients::FakeLLMProvider llm(clocks.steady);
  llm.reply(kCleaned);
  CleanupEngine engine;
  CleanupInput in = inputFor(kRaw);
  in.glossary = {"预算"};
  in.previousText = "上一句";
  auto out = runTask(cleanup(engine, llm, in, clocks.wall()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (CleanupOutcome{kCleaned, CleanupProvenance::cleaned()}));
  ASSERT_EQ(llm.calls().size(), 1u);
  EXPECT_EQ(llm.calls()[0].apiKey, "sk-test");
  EXPECT_EQ(llm.calls()[0].timeout, CleanupEngine::deadline);
  EXPECT_NE(llm.calls()[0].messages.back().content.find("上一句"), std::string::npos);

  // A local server gets its long time-out; clean-enough text never reaches the model.
  LLMProviderConfig local = ProviderPresets::makeDefaultLLM("x");
  local.providerKind = ProviderKind::ollama;
  llm.reply(kCleaned);
  runTask(cleanup(engine, llm, inputFor(kRaw, local), clocks.wall()));
  EXPECT_EQ(llm.calls().back().timeout, CleanupEngine::localServerDeadline);
  auto skipped = runTask(cleanup(engine, llm, inputFor("好的"), clocks.wall()));
  EXPECT_EQ(skipped->provenance, CleanupProvenance::skippedHeuristic());
  EXPECT_EQ(llm.calls().size(), 2u);
}

TEST(CleanupDriver, FailuresBecomeTheEnginesFallbackReasons) {
  Clocks clocks;
  struct Row {
    LLMFailure failure;
    FallbackReason reason;
  };
  const std::vector<Row> rows = {
      {LLMError::unauthorized(), FallbackReason::httpError("401")},
      {LLMError::rateLimited(std::nullopt), FallbackReason::httpError("429")},
      {LLMError::accountIssue("Arrearage"), FallbackReason::httpError("Arrearage")},
      {OtherLLMError{"connection refused"}, FallbackReason::httpError("connection refused")},
  };
  for (const Row& row : rows) {
    clients::FakeLLMProvider llm(clocks.steady);
    llm.fail(row.failure);
    CleanupEngine engine;
    auto out = runTask(cleanup(engine, llm, inputFor(kRaw), clocks.wall()));
    EXPECT_EQ(*out, (CleanupOutcome{kRaw, CleanupProvenance::rawFallback(row.reason)})) << describe(row.failure);
  }
  // Any other exception is an OtherLLMError with its description.
  ThrowingLLM throwing;
  CleanupEngine engine;
  auto out = runTask(cleanup(engine, throwing, inputFor(kRaw), clocks.wall()));
  EXPECT_EQ(out->provenance, CleanupProvenance::rawFallback(FallbackReason::httpError("socket closed")));
  EXPECT_EQ(runTask(callModel(throwing, LLMRequest{}, {}, "")), LLMResult(LLMFailure(OtherLLMError{"socket closed"})));
}

TEST(CleanupDriver, TheBreakerCountsFromTheEndOfASlowCall) {
  Clocks clocks;
  clients::FakeLLMProvider llm(clocks.steady);
  LLMProviderConfig local = ProviderPresets::makeDefaultLLM("x");
  local.providerKind = ProviderKind::ollama;
  // Three calls that each use the local server's whole minute open the breaker.
  for (int i = 0; i < 3; ++i) llm.reply("never", "stop", CleanupEngine::localServerDeadline);
  CleanupEngine engine;
  for (int i = 0; i < 3; ++i) {
    auto out = finishOn(clocks.steady, cleanup(engine, llm, inputFor(kRaw, local), clocks.wall()));
    EXPECT_EQ(out->provenance, CleanupProvenance::rawFallback(FallbackReason::timeout()));
  }
  // Judged at the call's start it would already have closed again; judged at its end
  // it shields the following minute.
  clocks.steady.advance(59s);
  auto shielded = runTask(cleanup(engine, llm, inputFor(kRaw, local), clocks.wall()));
  EXPECT_EQ(shielded->provenance, CleanupProvenance::rawFallback(FallbackReason::circuitOpen()));
  EXPECT_EQ(llm.calls().size(), 3u);
}

TEST(CleanupDriver, AnOwnerThatDiedDuringTheCallGetsNothing) {
  Clocks clocks;
  clients::FakeLLMProvider llm(clocks.steady);
  llm.reply(kCleaned, "stop", 100ms);
  CleanupEngine engine;
  auto owner = std::make_unique<QObject>();
  auto task = cleanup(engine, llm, inputFor(kRaw), clocks.wall(), QPointer<QObject>(owner.get()));
  owner.reset();
  EXPECT_EQ(finishOn(clocks.steady, std::move(task)), std::nullopt);
}

TEST(CommandDriver, RewritesOrGivesNothing) {
  clients::FakeLLMProvider llm;
  llm.reply("  Hello world  ");
  llm.fail(LLMError::timeout());
  llm.reply("");
  LLMProviderConfig config;
  EXPECT_EQ(runTask(commandEdit(llm, "hello wrld", "fix it", config, "k")), std::optional<std::string>("Hello world"));
  EXPECT_EQ(runTask(commandEdit(llm, "hello wrld", "fix it", config, "k")), std::nullopt);
  EXPECT_EQ(runTask(commandEdit(llm, "hello wrld", "fix it", config, "k")), std::nullopt);
  ASSERT_EQ(llm.calls().size(), 3u);
  EXPECT_EQ(llm.calls()[0].timeout, CleanupEngine::deadline);
  EXPECT_NE(llm.calls()[0].messages.back().content.find("fix it"), std::string::npos);
}

// ---- Provider health

CleanupProvenance httpFallback(const std::string& code) {
  return CleanupProvenance::rawFallback(FallbackReason::httpError(code));
}

TEST(ProviderHealthRule, SequencesOfCleanups) {
  const WallTime t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  struct Row {
    const char* name;
    std::vector<CleanupProvenance> provenances;
    HealthState expected;
  };
  const std::vector<Row> rows = {
      {"401 twice", {httpFallback("401"), httpFallback("401")}, {ProviderHealth::accountIssue("401"), 2}},
      {"401 cleaned 401",
       {httpFallback("401"), CleanupProvenance::cleaned(), httpFallback("401")},
       {ProviderHealth::ok(), 1}},
      {"Arrearage keeps its case",
       {httpFallback("Arrearage"), httpFallback("Arrearage")},
       {ProviderHealth::accountIssue("Arrearage"), 2}},
      {"the client's default account code",
       {httpFallback("arrearage"), httpFallback("arrearage")},
       {ProviderHealth::accountIssue("arrearage"), 2}},
      {"quota and invalid key count together",
       {httpFallback("Throttling.AllocationQuota"), httpFallback("invalid_api_key")},
       {ProviderHealth::accountIssue("invalid_api_key"), 2}},
      {"429 backs off, streak kept",
       {httpFallback("401"), httpFallback("429")},
       {ProviderHealth::backoff(t0 + 60s), 1}},
      {"others change nothing",
       {httpFallback("model_not_found"), httpFallback("500"),
        CleanupProvenance::rawFallback(FallbackReason::timeout()), CleanupProvenance::skippedHeuristic(),
        CleanupProvenance::rawFallback(FallbackReason::circuitOpen())},
       {ProviderHealth::ok(), 0}},
  };
  for (const Row& row : rows) {
    HealthState s;
    for (const auto& p : row.provenances) s = updateHealth(s, p, t0);
    EXPECT_EQ(s, row.expected) << row.name;
  }

  // A success clears a back-off and the streak, but never an account issue.
  HealthState backoff{ProviderHealth::backoff(t0 + 60s), 1};
  EXPECT_EQ(updateHealth(backoff, CleanupProvenance::noop(), t0), (HealthState{ProviderHealth::ok(), 0}));
  HealthState account{ProviderHealth::accountIssue("401"), 2};
  EXPECT_EQ(updateHealth(account, CleanupProvenance::cleaned(), t0),
            (HealthState{ProviderHealth::accountIssue("401"), 0}));
  EXPECT_FALSE(isAccountFailureCode("4010"));
  EXPECT_TRUE(isAccountFailureCode("ARREARS"));
}

TEST(CleanupGate, SkipsTheModelInOrder) {
  const WallTime now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  AppStyleRule terminal = AppStyleRules::rule(std::string("Lxterminal"), {});
  ASSERT_TRUE(terminal.skipLLM);
  AppStyleRule disabledTerminal = terminal;
  disabledTerminal.enabled = false;  // not consulted by the gate
  const AppStyleRule editor = AppStyleRules::rule(std::string("Mousepad"), {});
  const auto circuitOpen = CleanupProvenance::rawFallback(FallbackReason::circuitOpen());
  struct Row {
    const char* name;
    bool enabled;
    std::optional<AppStyleRule> rule;
    ProviderHealth health;
    std::optional<CleanupProvenance> expected;
    ProviderHealth healthAfter;
  };
  const std::vector<Row> rows = {
      {"cleanup off", false, terminal, ProviderHealth::accountIssue("401"), CleanupProvenance::disabled(),
       ProviderHealth::accountIssue("401")},
      {"skip rule", true, disabledTerminal, ProviderHealth::ok(), CleanupProvenance::skippedAppRule(),
       ProviderHealth::ok()},
      {"account issue", true, editor, ProviderHealth::accountIssue("401"), circuitOpen,
       ProviderHealth::accountIssue("401")},
      {"back-off with 10 s left", true, editor, ProviderHealth::backoff(now + 10s), circuitOpen,
       ProviderHealth::backoff(now + 10s)},
      {"back-off expired", true, editor, ProviderHealth::backoff(now), std::nullopt, ProviderHealth::ok()},
      {"no rule, ok", true, std::nullopt, ProviderHealth::ok(), std::nullopt, ProviderHealth::ok()},
  };
  for (const Row& row : rows) {
    HealthState s{row.health, 1};
    EXPECT_EQ(cleanupGate(row.enabled, row.rule, s, now), row.expected) << row.name;
    EXPECT_EQ(s, (HealthState{row.healthAfter, 1})) << row.name;
  }
}

// ---- Snippets

using test::makeSnippet;

TEST(SnippetPipeline, BadgeNamesOnlyTheSnippetsReallyInserted) {
  const std::vector<Snippet> snippets = {makeSnippet("a", "我的地址", "北京市海淀区"), makeSnippet("b", "签名", "—— 张三"),
                                         makeSnippet("c", "电话", "123")};
  std::map<std::string, std::string> expansions = {{"a", "北京市海淀区"}, {"b", "签名"}};  // b declined
  EXPECT_EQ(insertedTrigger(snippets, "a", expansions), std::optional<std::string>("我的地址"));
  EXPECT_EQ(insertedTrigger(snippets, "b", expansions), std::nullopt);
  EXPECT_EQ(insertedTrigger(snippets, "gone", expansions), std::nullopt);
  EXPECT_EQ(snippetBadge(snippets, {"a", "b", "c"}, expansions), std::optional<std::string>("已插入映射：我的地址、电话"));
  EXPECT_EQ(snippetBadge(snippets, {"b"}, expansions), std::nullopt);
}

TEST(SnippetPipeline, ALostOrRepeatedTokenFallsBackToTheExpandedTranscript) {
  const std::vector<Snippet> snippets = {makeSnippet("addr", "我的地址", "北京市海淀区")};
  const std::string raw = "嗯请寄到我的地址谢谢";
  const auto m = SnippetMasker::mask(raw, snippets);
  ASSERT_EQ(m.hitIDs, std::vector<std::string>{"addr"});
  const std::string tok = SnippetMasker::token("addr");
  const auto mismatch = CleanupProvenance::rawFallback(FallbackReason::snippetTokenMismatch());

  // Intact: the model's text with the body put back, and its own provenance.
  auto ok = finalizeCleanup({"请寄到" + tok + "，谢谢。", CleanupProvenance::cleaned()}, m.masked, m.expansions, raw);
  EXPECT_EQ(ok, (CleanupOutcome{"请寄到北京市海淀区，谢谢。", CleanupProvenance::cleaned()}));
  // Dropped or doubled: the raw transcript with the snippet expanded.
  for (const std::string& text : {std::string("请寄到，谢谢。"), "请寄到" + tok + tok}) {
    auto out = finalizeCleanup({text, CleanupProvenance::cleaned()}, m.masked, m.expansions, raw);
    EXPECT_EQ(out, (CleanupOutcome{"嗯请寄到北京市海淀区谢谢", mismatch})) << text;
  }
  // Without a snippet the token check is never consulted.
  CleanupOutcome plain{"⟦SNIPPET:x⟧ verbatim", CleanupProvenance::cleaned()};
  EXPECT_EQ(finalizeCleanup(plain, "raw", {}, "raw"), plain);
}

TEST(SnippetPipeline, TokenDebrisNeverReachesTheDocument) {
  // A masked text that still holds debris of a broken token (as an older masker could
  // leave): the fallback goes all the way back to the raw transcript.
  const std::string tok = SnippetMasker::token("addr");
  const std::map<std::string, std::string> expansions = {{"addr", "北京市海淀区"}};
  const std::string masked = "寄到" + tok + " ⟦SNIPPET:snip";
  auto out = finalizeCleanup({"寄到", CleanupProvenance::cleaned()}, masked, expansions, "寄到我的地址 snippet");
  EXPECT_EQ(out.text, "寄到我的地址 snippet");
  EXPECT_EQ(out.provenance, CleanupProvenance::rawFallback(FallbackReason::snippetTokenMismatch()));
  EXPECT_EQ(expandedTranscript(masked, expansions, "raw"), "raw");

  // The two snippets of the masker's hard case: nothing of a token survives.
  const std::vector<Snippet> snippets = {makeSnippet("a1", "我的地址", "北京市"), makeSnippet("s", "snippet", "S!")};
  const std::string raw = "我的地址 snippet";
  const auto m = SnippetMasker::mask(raw, snippets);
  for (const std::string& text : {m.masked, std::string("lost")}) {
    auto o = finalizeCleanup({text, CleanupProvenance::cleaned()}, m.masked, m.expansions, raw);
    EXPECT_EQ(o.text.find("⟦"), std::string::npos) << o.text;
  }
}

// ---- The previous dictation

TEST(PreviousDictation, SameAppWithinThirtySecondsGivesTheGraphemeTail) {
  // 130 user-perceived characters, each of several code units.
  std::string text;
  for (int i = 0; i < 65; ++i) text += "e\u0301\U0001F469\u200D\U0001F4BB";
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "e\u0301\U0001F469\u200D\U0001F4BB";
  const std::optional<std::string> app = "Mousepad", other = "Gedit", none;
  struct Row {
    const char* name;
    std::optional<std::string> last, target;
    std::chrono::nanoseconds age;
    bool offered;
  };
  const std::vector<Row> rows = {
      {"same app at 29.9 s", app, app, 29900ms, true},   {"same app at 30 s", app, app, 30s, false},
      {"another app", app, other, 1s, false},              {"only the last id absent", none, app, 1s, false},
      {"only the target id absent", app, none, 1s, false}, {"both absent", none, none, 1s, true},
      {"clock set back", app, app, -1s, false},
  };
  for (const Row& row : rows) {
    auto tail = previousDictationTail(text, row.last, row.target, row.age);
    EXPECT_EQ(tail.has_value(), row.offered) << row.name;
    if (tail) {
      EXPECT_EQ(*tail, expected) << row.name;
    }
  }
  EXPECT_EQ(previousDictationTail("短", app, app, 0s), std::optional<std::string>("短"));
}

// ---- The model in use

TEST(ModelResolution, TheStoresDefaultElseDashScope) {
  QTemporaryDir dir;
  {
    ProviderStore store(dir.path());  // seeded
    const ResolvedLLM r = resolveDefaultLLM(store);
    EXPECT_EQ(r.config, *store.defaultLLM());
    EXPECT_EQ(r.account, store.defaultLLM()->keychainAccount);
  }
  QFile file(dir.filePath("providers.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(R"({"llm":[],"asr":[]})");
  file.close();
  ProviderStore empty(dir.path());
  ASSERT_FALSE(empty.defaultLLM());
  const ResolvedLLM r = resolveDefaultLLM(empty);
  EXPECT_EQ(r.account, "dashscope");
  EXPECT_EQ(r.config.keychainAccount, "dashscope");
  EXPECT_EQ(r.config.baseURL, ProviderPresets::kDashScopeCNBaseURL);
}

}  // namespace

// ---- One-shot recognition in pieces

namespace {

// `seconds` of a loud tone with a quiet 200 ms beginning at each of `quietAt` (seconds).
QByteArray speechWithPauses(double seconds, std::vector<double> quietAt) {
  const qsizetype samples = static_cast<qsizetype>(seconds * 16000);
  QByteArray b(samples * 2, '\0');
  for (qsizetype i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000;
    bool quiet = false;
    for (double q : quietAt) quiet = quiet || (t >= q && t < q + 0.2);
    const qint16 v = quiet ? 0 : ((i % 2) ? 3000 : -3000);
    b[2 * i] = static_cast<char>(v & 0xFF);
    b[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return b;
}

}  // namespace

TEST(OneShotPieces, ATakeThatFitsIsOneRequestAndALongOneIsCutInItsPauses) {
  constexpr qsizetype kSecond = 32000;
  const qsizetype limit = kOneShotPiece.count() * kSecond;
  struct Row {
    const char* name;
    QByteArray pcm;
    std::vector<qsizetype> cuts;  // where pieces begin after the first
  };
  const std::vector<Row> rows = {
      {"empty", QByteArray(), {}},
      {"one second", speechWithPauses(1, {}), {}},
      {"exactly the limit", speechWithPauses(kOneShotPiece.count(), {}), {}},
      // Cut in the first quiet 100 ms of the pause 5 s before the limit, then likewise in
      // the next piece's window (whose frames start at 175.05 s + n × 0.1 s).
      {"two pauses", speechWithPauses(400, {175.0, 350.0}), {175 * kSecond + 1600, 350 * kSecond + 3200}},
      // No pause at all: at most a piece's length each, all the audio covered.
      {"no pause", speechWithPauses(400, {}), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pieces = oneShotPieces(row.pcm);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().first, 0);
    EXPECT_EQ(pieces.back().second, row.pcm.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].second - pieces[i].first, limit);
      EXPECT_EQ(pieces[i].first % 2, 0) << "whole samples";
      if (i > 0) EXPECT_EQ(pieces[i].first, pieces[i - 1].second) << "contiguous";
    }
    if (!row.cuts.empty()) {
      ASSERT_EQ(pieces.size(), row.cuts.size() + 1);
      for (std::size_t i = 0; i < row.cuts.size(); ++i) EXPECT_EQ(pieces[i + 1].first, row.cuts[i]);
    } else if (row.pcm.size() <= limit) {
      EXPECT_EQ(pieces.size(), 1u);
    } else {
      EXPECT_EQ(pieces.size(), 3u);
    }
  }
}

TEST(OneShotPieces, TextsAreJoinedWithASpaceOnlyBetweenLatinWords) {
  struct Row {
    std::string before, after, joined;
  };
  for (const Row& r : std::vector<Row>{{"我们明天", "下午开会", "我们明天下午开会"},
                                       {"see you", "tomorrow", "see you tomorrow"},
                                       {"the end.", "Next one", "the end. Next one"},
                                       {"会议在", "3 点", "会议在3 点"},
                                       {"", "只有后面", "只有后面"},
                                       {"只有前面 ", "  ", "只有前面"}}) {
    EXPECT_EQ(joinPieceTexts(r.before, r.after), r.joined) << r.before << "|" << r.after;
  }
}
