/*
 * Exercises CleanupEngine's two-step cleanup. beginCleanup returns either a finished
 * CleanupOutcome or an LLMRequest for the caller to send, and finishCleanup judges the model's
 * result. The tests cover the breaker that counts consecutive failures, the reply guards, the
 * mapping from errors to fallback reasons, request contents, token caps, timeouts, and the static
 * command path. ScriptedModel replays queued results in order and records every request. This lets
 * each test check both the outcome and whether a model call was made at all.
 */
#include "core/CleanupEngine.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "core/Prompts.h"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using TimePoint = CleanupEngine::TimePoint;

// A fixed instant about fifty years past the clock's epoch. Every step time is t0 plus an exact
// offset, so breaker deadlines such as t0 + 120s compare exactly.
const TimePoint t0 = TimePoint{} + std::chrono::hours(24 * 365 * 50);

// Long enough and full of fillers, so the heuristic never skips it.
const std::string kRaw = "嗯 那个 我我我觉得 这个方案 呃 可以试试 然后 明天 再说";
// Short and free of fillers, so the heuristic skips it before any model call.
const std::string kClean = "ok ship it";
// Passes every reply guard for kRaw: it is not blank, not truncated, and not a substring of kRaw,
// since kRaw has spaces between its parts.
const std::string kCleaned = "我觉得这个方案可以试试，明天再说。";

// Only providerKind differs between configs. The default dashscopeCN gets the 3500 ms timeout, as
// CleanupRequest shows.
LLMProviderConfig config(ProviderKind kind = ProviderKind::dashscopeCN) {
  LLMProviderConfig c;
  c.providerKind = kind;
  return c;
}

// A finish reason of "stop" is a normal ending. "length" marks a reply cut at the token cap, which
// the guards reject as truncated.
LLMResult reply(std::string text, std::string finish = "stop") { return LLMReply{std::move(text), std::move(finish)}; }
// The default error maps to FallbackReason::timeout and counts toward the breaker.
LLMResult fail(LLMError e = LLMError::timeout()) { return LLMFailure{std::move(e)}; }
}  // namespace
// Defined outside the anonymous namespace so gtest's argument-dependent lookup finds it in tovrin.
// On failure it prints an outcome as its text and provenance.
void PrintTo(const CleanupOutcome& o, std::ostream* os) { *os << "(\"" << o.text << "\", " << o.provenance << ")"; }
namespace {

CleanupProvenance fallback(FallbackReason r) { return CleanupProvenance::rawFallback(std::move(r)); }

// A scripted model that records every request it is asked to make.
struct ScriptedModel {
  std::deque<LLMResult> script;
  std::vector<LLMRequest> requests;

  LLMResult complete(const LLMRequest& r) {
    requests.push_back(r);
    // An empty script answers with a decode failure instead of crashing. An unexpected extra call
    // then shows up both as a wrong provenance and in the request count.
    if (script.empty()) return fail(LLMError::decode("script exhausted"));
    LLMResult next = script.front();
    script.pop_front();
    return next;
  }
};

// The whole cleanup as the app's driver runs it: begin, call, finish.
CleanupOutcome cleanup(CleanupEngine& engine, ScriptedModel& model, const std::string& raw, TimePoint now,
                       bool terminal = false, const LLMProviderConfig& cfg = config()) {
  // The empty list and the two absent optionals are the same extra inputs that CleanupRequest
  // passes through to Prompts::autoEditUser.
  auto plan = engine.beginCleanup(raw, {}, std::nullopt, std::nullopt, cfg, now);
  // An outcome here means the engine settled the transcript without a model, for example by the
  // heuristic skip or an open breaker, so no request is sent.
  if (auto* done = std::get_if<CleanupOutcome>(&plan)) return *done;
  const LLMResult result = model.complete(std::get<LLMRequest>(plan));
  // finishCleanup gets the same time as beginCleanup, so in these scripts a breaker deadline
  // counts from the step's time.
  return engine.finishCleanup(raw, terminal, result, now);
}

TEST(CleanupEngineTest, BreakerScripts) {
  // Each step: the model's answer (or none when it must not be called), the time,
  // and the expected provenance.
  struct Step {
    // An empty answer means the breaker must block the call, so nothing is queued for that step.
    std::optional<LLMResult> answer;
    std::chrono::seconds at;
    CleanupProvenance expected;
  };
  struct Script {
    std::string name;
    std::vector<Step> steps;
  };
  const auto timeout = fallback(FallbackReason::timeout());
  const auto open = fallback(FallbackReason::circuitOpen());
  const auto cleaned = CleanupProvenance::cleaned();
  // Read together, the scripts fix the breaker rules. Three consecutive failures open it until 60
  // s after the failing finish. While it is open, no call is made. At expiry a call is made again,
  // but the count is kept, so one failure reopens it: 60 s plus 60 gives the deadline 120 s. Any
  // reply resets the count, whether accepted, guard-rejected or truncated. That is why the later
  // failure pairs never reach three.
  const std::vector<Script> scripts = {
      {"three failures open it; the fourth call is not made",
       {{fail(), 0s, timeout}, {fail(), 1s, timeout}, {fail(), 2s, timeout}, {std::nullopt, 2s, open},
        {std::nullopt, 61s, open}}},
      {"after 60 s the model is called again and one more failure reopens it",
       {{fail(), 0s, timeout}, {fail(), 0s, timeout}, {fail(), 0s, timeout}, {std::nullopt, 59s, open},
        {fail(), 60s, timeout}, {std::nullopt, 61s, open}, {std::nullopt, 119s, open}, {reply(kCleaned), 120s, cleaned},
        {fail(), 121s, timeout}, {fail(), 122s, timeout}, {reply(kCleaned), 123s, cleaned}}},
      {"a guard-rejected reply resets the count",
       {{fail(), 0s, timeout}, {fail(), 0s, timeout}, {reply(""), 0s, fallback(FallbackReason::guardTripped("emptyOutput"))},
        {fail(), 0s, timeout}, {fail(), 0s, timeout}, {reply(kCleaned), 0s, cleaned}}},
      {"a truncated reply counts as a reply",
       {{fail(), 0s, timeout}, {fail(), 0s, timeout}, {reply("好的", "length"), 0s,
                                                         fallback(FallbackReason::guardTripped("truncated"))},
        {fail(), 0s, timeout}, {fail(), 0s, timeout}, {reply(kCleaned), 0s, cleaned}}},
  };
  // Each script starts from a fresh engine and model, so no failure count carries over between
  // scripts.
  for (const Script& script : scripts) {
    CleanupEngine engine;
    ScriptedModel model;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      const std::size_t callsBefore = model.requests.size();
      // Only steps that expect a call queue an answer. A call the breaker should have blocked
      // therefore finds an empty script and fails visibly.
      if (step.answer) model.script.push_back(*step.answer);
      const CleanupOutcome out = cleanup(engine, model, kRaw, t0 + step.at);
      EXPECT_EQ(out.provenance, step.expected) << script.name << ", step " << i;
      // The request count must rise by exactly one when the step has an answer, and by zero when
      // it does not.
      EXPECT_EQ(model.requests.size(), callsBefore + (step.answer ? 1 : 0)) << script.name << ", step " << i;
    }
  }
}

// Each begin happens at t0 but each failing finish at t0 + 60s. The breaker opens until t0 + 120s,
// which shows the 60 s window is measured from the time passed to finishCleanup.
TEST(CleanupEngineTest, BreakerOpensFromTheTimeGivenToFinish) {
  CleanupEngine engine;
  for (int i = 0; i < 3; ++i) {
    auto plan = engine.beginCleanup(kRaw, {}, std::nullopt, std::nullopt, config(ProviderKind::ollama), t0);
    ASSERT_TRUE(std::holds_alternative<LLMRequest>(plan));
    // The local server timed out after its full minute.
    engine.finishCleanup(kRaw, false, fail(), t0 + 60s);
  }
  EXPECT_EQ(engine.consecutiveFailures(), 3);
  EXPECT_EQ(engine.circuitOpenUntil(), t0 + 120s);
  // t0 + 90s is after the last failure's finish but before its deadline, so beginCleanup settles
  // at once with circuitOpen.
  auto plan = engine.beginCleanup(kRaw, {}, std::nullopt, std::nullopt, config(ProviderKind::ollama), t0 + 90s);
  ASSERT_TRUE(std::holds_alternative<CleanupOutcome>(plan));
  EXPECT_EQ(std::get<CleanupOutcome>(plan).provenance, fallback(FallbackReason::circuitOpen()));
  // Expiry clears the breaker but keeps the count.
  plan = engine.beginCleanup(kRaw, {}, std::nullopt, std::nullopt, config(), t0 + 120s);
  // At exactly the deadline beginCleanup issues a request again. The provider kind is irrelevant
  // here, since the breaker is shared across kinds.
  EXPECT_TRUE(std::holds_alternative<LLMRequest>(plan));
  EXPECT_EQ(engine.circuitOpenUntil(), std::nullopt);
  EXPECT_EQ(engine.consecutiveFailures(), 3);
}

// The clean-enough heuristic is checked before the breaker. A short clean text is returned as
// skippedHeuristic even while the breaker is open, with no call made and the failure count left at
// three.
TEST(CleanupEngineTest, CleanEnoughSkipsEvenWhileOpen) {
  CleanupEngine engine;
  ScriptedModel model;
  for (int i = 0; i < 3; ++i) {
    model.script.push_back(fail());
    cleanup(engine, model, kRaw, t0);
  }
  ASSERT_TRUE(engine.circuitOpenUntil());
  const auto out = cleanup(engine, model, kClean, t0);
  EXPECT_EQ(out, (CleanupOutcome{kClean, CleanupProvenance::skippedHeuristic()}));
  // The three requests are the three failures that opened the breaker.
  EXPECT_EQ(model.requests.size(), 3u);
  EXPECT_EQ(engine.consecutiveFailures(), 3);
}

// One reply per row on a fresh engine. Accepted replies are trimmed of surrounding white space.
// The [[BLANK]] marker yields empty text with noop provenance. With terminal set, the CR LF run
// collapses to a single space. Every rejected reply returns the raw text. A "length" finish is
// reported as truncated even when the reply text is empty, so truncation is judged ahead of
// emptyOutput.
TEST(CleanupEngineTest, RepliesTable) {
  struct Row {
    std::string name;
    std::string raw;
    LLMResult answer;
    bool terminal;
    CleanupOutcome expected;
  };
  // The 200-character reply is far longer than the 31-character kRaw, which trips lengthRatio.
  // "可以试试" appears verbatim inside kRaw, which trips substringEcho.
  const std::vector<Row> rows = {
      {"accepted", kRaw, reply("  我觉得这个方案可以试试，明天再说。\n"), false,
       {"我觉得这个方案可以试试，明天再说。", CleanupProvenance::cleaned()}},
      {"blank marker", kRaw, reply("[[BLANK]]"), false, {"", CleanupProvenance::noop()}},
      {"flattened for a terminal", kRaw, reply("我觉得\r\n\r\n可以试试"), true, {"我觉得 可以试试", CleanupProvenance::cleaned()}},
      {"empty output", kRaw, reply(" \n "), false, {kRaw, fallback(FallbackReason::guardTripped("emptyOutput"))}},
      {"echo", kRaw, reply("可以试试"), false, {kRaw, fallback(FallbackReason::guardTripped("substringEcho"))}},
      {"too long", kRaw, reply(std::string(200, 'x')), false, {kRaw, fallback(FallbackReason::guardTripped("lengthRatio"))}},
      {"cut off at the token cap", kRaw, reply("我觉得这个方案可以试试，", "length"), false,
       {kRaw, fallback(FallbackReason::guardTripped("truncated"))}},
      {"cut off while thinking: nothing came back", kRaw, reply("", "length"), false,
       {kRaw, fallback(FallbackReason::guardTripped("truncated"))}},
  };
  for (const Row& row : rows) {
    CleanupEngine engine;
    ScriptedModel model;
    model.script.push_back(row.answer);
    EXPECT_EQ(cleanup(engine, model, row.raw, t0, row.terminal), row.expected) << row.name;
    EXPECT_EQ(model.requests.size(), 1u) << row.name;
  }
}

// Raw text made only of punctuation yields empty text with noop even though the reply was cut off.
// The blank check on the raw text therefore runs before the truncation guard.
TEST(CleanupEngineTest, RawOfOnlyPunctuationIsBlankEvenWhenCutOff) {
  // The heuristic skips such a transcript before any call; judged directly, the guards'
  // "blank whatever the reply" still wins over the cut-off reply.
  CleanupEngine engine;
  EXPECT_EQ(engine.finishCleanup("。。。！", false, reply("x", "length"), t0), (CleanupOutcome{"", CleanupProvenance::noop()}));
}

// Each error maps to a fallback reason and also counts as one consecutive failure. Rate limits map
// to "429" whether or not a retry delay is given. An HTTP error with a code string uses that
// string, even an empty one, and ignores the message and request id; without a code string it uses
// the status number. Account, network, decode and other errors pass their own text through.
TEST(CleanupEngineTest, ErrorMappingTable) {
  struct Row {
    LLMFailure failure;
    FallbackReason expected;
  };
  const std::vector<Row> rows = {
      {LLMError::timeout(), FallbackReason::timeout()},
      {LLMError::rateLimited(12.0), FallbackReason::httpError("429")},
      {LLMError::rateLimited(std::nullopt), FallbackReason::httpError("429")},
      {LLMError::unauthorized(), FallbackReason::httpError("401")},
      {LLMError::modelNotFound(), FallbackReason::httpError("model_not_found")},
      {LLMError::http(500), FallbackReason::httpError("500")},
      {LLMError::http(500, std::string("")), FallbackReason::httpError("")},
      {LLMError::http(400, std::string("InvalidParameter"), std::string("bad"), std::string("req-1")),
       FallbackReason::httpError("InvalidParameter")},
      {LLMError::accountIssue("Arrearage"), FallbackReason::httpError("Arrearage")},
      {LLMError::network("connection refused"), FallbackReason::httpError("connection refused")},
      {LLMError::decode("no choices"), FallbackReason::httpError("no choices")},
      {OtherLLMError{"socket closed"}, FallbackReason::httpError("socket closed")},
  };
  for (const Row& row : rows) {
    // The static mapping and the full finishCleanup path must agree for every failure.
    EXPECT_EQ(CleanupEngine::fallbackReason(row.failure), row.expected) << describe(row.failure);
    CleanupEngine engine;
    const auto out = engine.finishCleanup(kRaw, false, row.failure, t0);
    EXPECT_EQ(out, (CleanupOutcome{kRaw, fallback(row.expected)})) << describe(row.failure);
    EXPECT_EQ(engine.consecutiveFailures(), 1);
  }
}

// The request is the system prompt, the 26 messages matching the start of
// Prompts::autoEditFewShot, and a user message built from the raw text and the extra inputs.
// Temperature is 0.2 and the timeout is the non-local 3500 ms.
TEST(CleanupEngineTest, CleanupRequest) {
  CleanupEngine engine;
  auto plan = engine.beginCleanup(kRaw, {"Claude", "通义"}, std::string("chat"), std::string("前一句"), config(), t0);
  ASSERT_TRUE(std::holds_alternative<LLMRequest>(plan));
  const LLMRequest& r = std::get<LLMRequest>(plan);
  ASSERT_EQ(r.messages.size(), 28u);
  EXPECT_EQ(r.messages.front(), ChatMessage::system(std::string(Prompts::autoEditSystem)));
  EXPECT_TRUE(std::equal(r.messages.begin() + 1, r.messages.end() - 1, Prompts::autoEditFewShot().begin()));
  EXPECT_EQ(r.messages.back(),
            ChatMessage::user(Prompts::autoEditUser(kRaw, {"Claude", "通义"}, std::string("chat"), std::string("前一句"))));
  EXPECT_EQ(r.temperature, 0.2);
  // kRaw has 31 characters counting its spaces, so the cap is 2 × 31 + 64 = 126.
  EXPECT_EQ(r.maxTokens, 2 * 31 + 64);  // 31 characters
  EXPECT_EQ(r.timeout, 3500ms);
}

TEST(CleanupEngineTest, TokenCapsAndTimeOuts) {
  const std::string ten = "一二三四五六七八九十";
  std::string long2100;
  for (int i = 0; i < 2100; ++i) long2100 += "字";
  // The cleanup cap is 2 × characters + 64, kept between 96 and 4096. Ten characters give 84,
  // raised to 96. Empty text gives 64, raised to 96. Twenty give 104. 2100 give 4264, cut to 4096.
  EXPECT_EQ(CleanupEngine::cleanupMaxTokens(ten), 96);
  EXPECT_EQ(CleanupEngine::cleanupMaxTokens(""), 96);
  EXPECT_EQ(CleanupEngine::cleanupMaxTokens(std::string(20, 'a')), 104);
  EXPECT_EQ(CleanupEngine::cleanupMaxTokens(long2100), 4096);
  // The emoji sequences and the accented e count as characters, not bytes or scalars, so this
  // stays under the floor.
  EXPECT_EQ(CleanupEngine::cleanupMaxTokens("👨‍👩‍👧👨‍👩‍👧e\u0301"), 96);
  // Command caps floor at 160, as both this ten-character text and "hello world" in
  // CommandRequestBytes show. They share the same 4096 ceiling.
  EXPECT_EQ(CleanupEngine::commandMaxTokens(ten), 160);
  EXPECT_EQ(CleanupEngine::commandMaxTokens(long2100), 4096);
  // Only the local ollama provider waits a full minute. Every other kind shown gets 3500 ms.
  EXPECT_EQ(CleanupEngine::timeoutFor(config(ProviderKind::ollama)), 60s);
  EXPECT_EQ(CleanupEngine::timeoutFor(config(ProviderKind::custom)), 3500ms);
  EXPECT_EQ(CleanupEngine::timeoutFor(config(ProviderKind::openAI)), 3500ms);
}

// The command request is exactly two messages. The user message wraps the instruction and the
// selected text in tags, each on its own lines. Temperature is 0.3 rather than cleanup's 0.2, and
// ollama still gets its 60 s timeout.
TEST(CleanupEngineTest, CommandRequestBytes) {
  const LLMRequest r = CleanupEngine::commandRequest("hello world", "make it formal", config(ProviderKind::ollama));
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0], ChatMessage::system(std::string(Prompts::commandSystem)));
  EXPECT_EQ(r.messages[1],
            ChatMessage::user("<instruction>\nmake it formal\n</instruction>\n<text>\nhello world\n</text>"));
  EXPECT_EQ(r.temperature, 0.3);
  EXPECT_EQ(r.maxTokens, 2 * 16 + 128);
  EXPECT_EQ(r.timeout, 60s);
}

// finishCommand returns the trimmed reply, or nothing. Length is measured after trimming, against
// eight times the selection's characters. Blank, failed and truncated replies all yield nothing. A
// reply identical to the selection is still returned, because commands have no echo guard.
TEST(CleanupEngineTest, CommandResultTable) {
  const std::string selection = "一二三四五六七八九十";  // 10 characters: at most 80 back
  struct Row {
    std::string name;
    LLMResult answer;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"80 characters", reply(std::string(80, 'x')), std::string(80, 'x')},
      {"81 characters", reply(std::string(81, 'x')), std::nullopt},
      {"80 characters after trimming", reply("\n  " + std::string(80, 'x') + " \n"), std::string(80, 'x')},
      {"blank", reply(" \n\t "), std::nullopt},
      {"failure", fail(LLMError::unauthorized()), std::nullopt},
      {"cut off at the token cap", reply("一二三", "length"), std::nullopt},
      {"same text is still returned", reply(selection), selection},
  };
  for (const Row& row : rows) EXPECT_EQ(CleanupEngine::finishCommand(selection, row.answer), row.expected) << row.name;
}

// Three failed cleanups open the breaker first. The command calls that follow, one failing, must
// leave both the deadline and the count untouched.
TEST(CleanupEngineTest, CommandLeavesTheBreakerAlone) {
  CleanupEngine engine;
  ScriptedModel model;
  for (int i = 0; i < 3; ++i) {
    model.script.push_back(fail());
    cleanup(engine, model, kRaw, t0);
  }
  const auto until = engine.circuitOpenUntil();
  ASSERT_TRUE(until);
  // The command path is static: it can neither read nor change the breaker.
  EXPECT_EQ(CleanupEngine::finishCommand("abc", fail()), std::nullopt);
  // This succeeds even while the breaker is open, because finishCommand never consults it.
  EXPECT_EQ(CleanupEngine::finishCommand("abc", reply("ABC")), "ABC");
  EXPECT_EQ(engine.circuitOpenUntil(), until);
  EXPECT_EQ(engine.consecutiveFailures(), 3);
}

}  // namespace
}  // namespace tovrin
