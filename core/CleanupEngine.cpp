/*
 * Implements the two-step cleanup around a model call that the caller makes itself. beginCleanup
 * either settles the outcome on its own (clean-enough text, open breaker) or builds the chat
 * request, and finishCleanup turns the call's result into an outcome. The breaker state is the
 * pair consecutiveFailures_ and circuitOpenUntil_: finishCleanup writes both, and beginCleanup
 * clears only an expired open time. So each request from beginCleanup should be matched by one
 * finishCleanup for the same raw text. Command mode uses the static commandRequest and
 * finishCommand, which never read or change the breaker.
 */
#include "core/CleanupEngine.h"

#include <algorithm>

#include "core/CharacterScan.h"
#include "core/CleanEnough.h"
#include "core/OutputGuards.h"
#include "core/Prompts.h"
#include "core/Text.h"

namespace tovrin {

namespace {

// Upper bound on every token cap, reached once 2 × n + extra exceeds 4096.
constexpr std::size_t kTokenCeiling = 4096;

// Both caps come from here: n counts user-perceived characters with a floor of 16. A 3-character
// transcript is budgeted as 16, giving 2 × 16 + 64 = 96 tokens; a 3000-character one gives
// min(4096, 6064) = 4096.
int maxTokens(std::string_view text, std::size_t extra) {
  const std::size_t n = std::max<std::size_t>(16, scan::characterCount(text));
  // n is at most the text's byte count, so 2n + extra cannot overflow here.
  return static_cast<int>(std::min(kTokenCeiling, 2 * n + extra));
}

// Builds one callable from several lambdas by inheriting each lambda's call operator, so the visit
// below picks a lambda by alternative type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide that lets Overloaded{...} take its base types from the lambdas in the braced
// list.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

int CleanupEngine::cleanupMaxTokens(std::string_view raw) { return maxTokens(raw, 64); }

int CleanupEngine::commandMaxTokens(std::string_view selection) { return maxTokens(selection, 128); }

std::chrono::milliseconds CleanupEngine::timeoutFor(const LLMProviderConfig& config) {
  return config.exemptFromDeadline() ? localServerDeadline : deadline;
}

FallbackReason CleanupEngine::fallbackReason(const LLMFailure& failure) {
  // OtherLLMError is handled first; the std::get below assumes every other failure holds an
  // LLMError.
  if (const auto* other = std::get_if<OtherLLMError>(&failure)) return FallbackReason::httpError(other->description);
  return std::visit(
      Overloaded{
          [](const LLMError::Timeout&) { return FallbackReason::timeout(); },
          [](const LLMError::RateLimited&) { return FallbackReason::httpError("429"); },
          [](const LLMError::Unauthorized&) { return FallbackReason::httpError("401"); },
          [](const LLMError::ModelNotFound&) { return FallbackReason::httpError("model_not_found"); },
          [](const LLMError::Http& h) {
            // A code that is present wins, even an empty one.
            return FallbackReason::httpError(h.code ? *h.code : std::to_string(h.status));
          },
          [](const LLMError::AccountIssue& a) { return FallbackReason::httpError(a.code); },
          [](const LLMError::Network& n) { return FallbackReason::httpError(n.description); },
          [](const LLMError::Decode& d) { return FallbackReason::httpError(d.description); },
      },
      std::get<LLMError>(failure).value);
}

CleanupEngine::Plan CleanupEngine::beginCleanup(std::string_view raw, const std::vector<std::string>& glossary,
                                                const std::optional<std::string>& styleHint,
                                                const std::optional<std::string>& previousText,
                                                const LLMProviderConfig& config, TimePoint now) {
  // The heuristic runs before the breaker check, so a clean-enough transcript returns
  // skippedHeuristic even while the breaker is open, and an expired breaker stays uncleared on
  // that path.
  if (CleanEnough::isCleanEnough(raw))
    return CleanupOutcome{std::string(raw), CleanupProvenance::skippedHeuristic()};
  if (circuitOpenUntil_) {
    // Strictly before: at exactly circuitOpenUntil_ the breaker counts as expired and a request is
    // built.
    if (now < *circuitOpenUntil_)
      return CleanupOutcome{std::string(raw), CleanupProvenance::rawFallback(FallbackReason::circuitOpen())};
    circuitOpenUntil_.reset();  // the count stays: one more failure reopens at once
  }

  LLMRequest request;
  const auto& shots = Prompts::autoEditFewShot();
  request.messages.reserve(shots.size() + 2);
  // Message order is the system prompt, every few-shot message in order, then the user message
  // carrying glossary, style hint and previous text; the reserve above matches that count.
  request.messages.push_back(ChatMessage::system(std::string(Prompts::autoEditSystem)));
  request.messages.insert(request.messages.end(), shots.begin(), shots.end());
  request.messages.push_back(ChatMessage::user(Prompts::autoEditUser(raw, glossary, styleHint, previousText)));
  request.temperature = 0.2;
  request.maxTokens = cleanupMaxTokens(raw);
  request.timeout = timeoutFor(config);
  return request;
}

CleanupOutcome CleanupEngine::finishCleanup(std::string_view raw, bool targetIsTerminal, const LLMResult& result,
                                            TimePoint now) {
  // Every fallback returns the raw transcript unchanged, tagged with the given reason.
  const auto rawFallback = [&](const FallbackReason& reason) {
    CleanupOutcome out{std::string(raw), CleanupProvenance{CleanupProvenance::RawFallback{reason}}};
    return out;
  };

  if (const auto* failure = std::get_if<LLMFailure>(&result)) {
    // With failuresToOpen at 3, the third failure in a row opens the breaker until now + 60 s.
    // beginCleanup keeps the count after expiry, so the fourth failure reopens it at once.
    ++consecutiveFailures_;
    if (consecutiveFailures_ >= failuresToOpen) circuitOpenUntil_ = now + openPeriod;
    return rawFallback(fallbackReason(*failure));
  }

  const LLMReply& reply = std::get<LLMReply>(result);
  consecutiveFailures_ = 0;  // any reply shows the model is working, even a rejected one
  // A transcript of nothing but punctuation is blank whatever the reply; otherwise a
  // reply cut off at the token cap must not replace the whole dictation.
  if (reply.truncated() && !OutputGuards::core(raw).empty())
    return rawFallback(FallbackReason::guardTripped(std::string(truncatedReason)));

  // The accepted text comes from the guards and may differ from reply.text; a Fallback verdict
  // records the guard's reason by its raw name.
  const OutputGuards::Verdict verdict = OutputGuards::evaluate(raw, reply.text, targetIsTerminal);
  if (const auto* accepted = std::get_if<OutputGuards::Accept>(&verdict))
    return CleanupOutcome{accepted->text, CleanupProvenance::cleaned()};
  if (const auto* rejected = std::get_if<OutputGuards::Fallback>(&verdict))
    return rawFallback(FallbackReason::guardTripped(std::string(OutputGuards::rawValue(rejected->reason))));
  // A verdict that is neither Accept nor Fallback yields empty text with noop provenance.
  return CleanupOutcome{std::string(), CleanupProvenance::noop()};
}

LLMRequest CleanupEngine::commandRequest(std::string_view selection, std::string_view instruction,
                                         const LLMProviderConfig& config) {
  LLMRequest request;
  request.messages.push_back(ChatMessage::system(std::string(Prompts::commandSystem)));
  request.messages.push_back(ChatMessage::user(Prompts::commandUser(instruction, selection)));
  request.temperature = 0.3;
  request.maxTokens = commandMaxTokens(selection);
  request.timeout = timeoutFor(config);
  return request;
}

std::optional<std::string> CleanupEngine::finishCommand(std::string_view selection, const LLMResult& result) {
  const auto* reply = std::get_if<LLMReply>(&result);
  // A failure of any kind yields nothing; unlike finishCleanup it does not count toward the
  // breaker.
  if (reply == nullptr) return std::nullopt;
  // A rewrite cut off at the token cap would replace the selection with a fragment.
  if (reply->truncated()) return std::nullopt;
  std::string text = text::trim(reply->text);
  if (text.empty()) return std::nullopt;
  // Compared in characters after trimming: a 10-character selection allows a rewrite of up to 80
  // characters, an empty one up to 40.
  if (scan::characterCount(text) > 4 * scan::characterCount(selection) + 40) return std::nullopt;
  return text;
}

}  // namespace tovrin
