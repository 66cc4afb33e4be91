#pragma once
// Turns a raw (snippet-masked) transcript into the text to insert with the help of a
// chat model, and never fails: whenever the model is skipped, slow, unreachable,
// broken or untrustworthy the raw transcript comes back with a provenance that says
// why. Also judges the command-mode rewrite of a selection.
//
// The engine does no I/O. Each operation is two steps around the model call, which
// the caller makes (on the app side, a coroutine over the language-model client):
//   beginCleanup  -> either the finished outcome (clean enough, breaker open) or the
//                    request to send (messages, temperature, token cap, time-out);
//   finishCleanup -> judges the reply or the failure, updates the circuit breaker and
//                    returns the outcome with its provenance.
// The breaker lives in the engine and only moves with the explicit `now` passed in.
// One engine is shared by every dictation and used from one thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/LLMTypes.h"
#include "core/ProviderConfig.h"
#include "core/TranscriptRecord.h"

namespace tovrin {

// The result of one cleanup: the text to insert (the raw transcript on every
// fallback, empty for noop) and how it came about.
struct CleanupOutcome {
  std::string text;
  CleanupProvenance provenance;
  bool operator==(const CleanupOutcome&) const = default;
};

// One chat completion the engine wants made.
struct LLMRequest {
  std::vector<ChatMessage> messages;
  double temperature = 0;
  int maxTokens = 0;
  std::chrono::milliseconds timeout{0};
  bool operator==(const LLMRequest&) const = default;
};

// What the model call ended with: the reply, or the failure it threw.
using LLMResult = std::variant<LLMReply, LLMFailure>;

class CleanupEngine {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  // Time-out of a model call; a local server gets the long one to load its model.
  static constexpr std::chrono::milliseconds deadline{3500};
  static constexpr std::chrono::milliseconds localServerDeadline{60'000};
  // Failed calls in a row that open the breaker, and for how long it stays open.
  static constexpr int failuresToOpen = 3;
  static constexpr std::chrono::seconds openPeriod{60};
  // The guard reason recorded for a reply the service cut off at the token cap.
  static constexpr std::string_view truncatedReason = "truncated";

  using Plan = std::variant<CleanupOutcome, LLMRequest>;

  // Before the call. Clean-enough transcripts return (raw, skippedHeuristic) without
  // looking at the breaker; an open breaker returns (raw, rawFallback(circuitOpen));
  // an expired one is cleared (the failure count stays) and the request is returned:
  // system prompt, the 26 few-shot messages and the user message, temperature 0.2.
  Plan beginCleanup(std::string_view raw, const std::vector<std::string>& glossary,
                    const std::optional<std::string>& styleHint, const std::optional<std::string>& previousText,
                    const LLMProviderConfig& config, TimePoint now);

  // After the call made for `raw`. Any reply resets the failure count and is judged
  // by the output guards; a reply cut off at the token cap falls back to the raw text
  // (guardTripped("truncated")) so the tail of a long dictation is never lost. A
  // failure counts toward the breaker, which opens for `openPeriod` from `now` at the
  // third in a row. Pass the time the call ended: the breaker then shields the next
  // minute even after a call that took the whole long time-out.
  CleanupOutcome finishCleanup(std::string_view raw, bool targetIsTerminal, const LLMResult& result,
                               TimePoint now);

  // The command-mode request: command system prompt and the instruction/text message,
  // temperature 0.3. It neither reads nor changes the breaker.
  static LLMRequest commandRequest(std::string_view selection, std::string_view instruction,
                                   const LLMProviderConfig& config);
  // The rewrite to use, or nothing: on a failure, a reply cut off at the token cap,
  // an empty reply, or one longer than 4 × the selection's characters + 40. Trimmed.
  static std::optional<std::string> finishCommand(std::string_view selection, const LLMResult& result);

  // How a failed call is recorded: timeout, or an HTTP-error text ("429", "401",
  // "model_not_found", the service's code, the status digits, or a description).
  static FallbackReason fallbackReason(const LLMFailure& failure);

  // min(4096, 2 × max(16, n) + 64), n = characters of the raw transcript.
  static int cleanupMaxTokens(std::string_view raw);
  // min(4096, 2 × max(16, n) + 128), n = characters of the selection.
  static int commandMaxTokens(std::string_view selection);
  static std::chrono::milliseconds timeoutFor(const LLMProviderConfig& config);

  int consecutiveFailures() const { return consecutiveFailures_; }
  std::optional<TimePoint> circuitOpenUntil() const { return circuitOpenUntil_; }

 private:
  int consecutiveFailures_ = 0;
  std::optional<TimePoint> circuitOpenUntil_;
};

}  // namespace tovrin
