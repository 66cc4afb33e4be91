#pragma once
// The pieces of a dictation's cleanup that the coordinator strings together: the
// coroutine drivers over the sans-IO cleanup engine, the provider-health rule, the
// gates that skip the model, the snippet badge, the previous-dictation context and
// the resolution of the language model every cleanup, command, recheck and retry uses.
// Everything but the drivers is a pure function, so it is tested without a coordinator.
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include <memory>
#include <utility>

#include "async/Async.h"
#include "clients/ASRProvider.h"
#include "clients/LLMProviding.h"
#include "core/ASRTypes.h"
#include "core/AppStyleRules.h"
#include "core/CleanupEngine.h"
#include "core/DictionaryRecords.h"
#include "core/ProviderConfig.h"
#include "core/TranscriptRecord.h"

namespace tovrin {
class ProviderStore;
}

namespace tovrin::app {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

// ---- The language model in use

struct ResolvedLLM {
  LLMProviderConfig config;
  std::string account;  // the keyring account of its key
};

// The store's default language model, else the built-in DashScope one (account "dashscope").
ResolvedLLM resolveDefaultLLM(const ProviderStore& store);

// ---- Drivers over the engine

// One model call, dropped when `cancel` fires. Whatever it throws becomes the failure the
// engine judges: an LLMException its LLMFailure, anything else an OtherLLMError with its
// description.
QCoro::Task<LLMResult> callModel(clients::LLMProviding& llm, LLMRequest request, LLMProviderConfig config,
                                 std::string apiKey, async::CancellationToken cancel);
QCoro::Task<LLMResult> callModel(clients::LLMProviding& llm, LLMRequest request, LLMProviderConfig config,
                                 std::string apiKey);

struct CleanupInput {
  std::string raw;  // snippet-masked
  std::vector<std::string> glossary;
  std::optional<std::string> styleHint;
  std::optional<std::string> previousText;
  bool targetIsTerminal = false;
  LLMProviderConfig config;
  std::string apiKey;
};

// Cleans one transcript: the engine plans, the model is called with the request's own
// time-out, the engine judges. The breaker is judged with the time the call ended, so a
// call that used a local server's whole long time-out still shields the next minute.
// Nothing when `owner` (set, then destroyed) died during the call: the engine may
// have died with it; nothing either when `cancel` fired and dropped the call (the
// dictation was given up: that is no failure of the provider).
QCoro::Task<std::optional<CleanupOutcome>> cleanup(CleanupEngine& engine, clients::LLMProviding& llm,
                                                   CleanupInput input, WallClock now,
                                                   QPointer<QObject> owner, async::CancellationToken cancel);
QCoro::Task<std::optional<CleanupOutcome>> cleanup(CleanupEngine& engine, clients::LLMProviding& llm,
                                                   CleanupInput input, WallClock now,
                                                   QPointer<QObject> owner = {});

// The command-mode rewrite of `selection`, or nothing when none is usable.
QCoro::Task<std::optional<std::string>> commandEdit(clients::LLMProviding& llm, std::string selection,
                                                    std::string instruction, LLMProviderConfig config,
                                                    std::string apiKey, async::CancellationToken cancel);
QCoro::Task<std::optional<std::string>> commandEdit(clients::LLMProviding& llm, std::string selection,
                                                    std::string instruction, LLMProviderConfig config,
                                                    std::string apiKey);

// ---- One-shot recognition within what the service accepts

// The one-shot service takes at most 5 minutes and 10 MB of audio in one request (its
// documented limits); a longer take goes in pieces of at most this length, whose WAV
// stays under 10 MB even base64-encoded.
inline constexpr std::chrono::seconds kOneShotPiece{180};
// Where a piece is cut: the quietest 100 ms in the last 10 s before its limit, so a cut
// falls between words where there is a pause.
inline constexpr std::chrono::seconds kPieceCutWindow{10};

// [begin, end) byte ranges of `pcm` (16 kHz mono s16le, whole samples) covering it in
// order, each at most kOneShotPiece long. One range for a take that fits one request.
std::vector<std::pair<qsizetype, qsizetype>> oneShotPieces(const QByteArray& pcm);
// The texts of two consecutive pieces as one: a space only where a Latin word or number
// would otherwise run into the next.
std::string joinPieceTexts(const std::string& before, const std::string& after);

using OneShotProviderMaker = std::function<std::shared_ptr<clients::ASRProvider>()>;
// Recognizes `pcm` one piece after another, each through a session of a fresh one-shot
// provider; the texts joined, the seconds summed. Throws what the first failing piece throws.
// A cancel drops the request in flight and sends no further piece.
QCoro::Task<ASRResult> recognizeInPieces(OneShotProviderMaker makeProvider, ASRSessionConfig config, QByteArray pcm,
                                         async::CancellationToken cancel = async::CancellationToken());

// ---- Provider health

inline constexpr std::chrono::seconds kRateLimitBackoff{60};
inline constexpr int kAuthFailuresForAccountIssue = 2;
inline constexpr std::size_t kGlossaryLimit = 50;

struct HealthState {
  ProviderHealth health;
  int authFailureStreak = 0;
  bool operator==(const HealthState&) const = default;
};

// "401", or a code that, lower-cased, names arrears, a quota or an invalid key.
bool isAccountFailureCode(const std::string& code);

// The health after a finished cleanup with this provenance.
HealthState updateHealth(HealthState state, const CleanupProvenance& provenance, WallTime now);

// The gates a dictation passes before the model is asked: the provenance to inject the
// raw text with, or nothing to go on. An expired back-off is cleared here (the streak stays).
std::optional<CleanupProvenance> cleanupGate(bool cleanupEnabled, const std::optional<AppStyleRule>& styleRule,
                                             HealthState& state, WallTime now);

// ---- Snippets

// The trigger of a snippet that was really inserted (declined ones map back to their trigger).
std::optional<std::string> insertedTrigger(const std::vector<Snippet>& snippets, const std::string& snippetID,
                                           const std::map<std::string, std::string>& expansions);
// "已插入映射：" + the inserted triggers joined with "、", or nothing when none was.
std::optional<std::string> snippetBadge(const std::vector<Snippet>& snippets, const std::vector<std::string>& hitIDs,
                                        const std::map<std::string, std::string>& expansions);

// The final text and provenance of a cleanup of `masked`. A lost or repeated token
// falls back to the transcript with its snippets expanded; should even that still carry
// a token's debris, to the raw transcript itself.
CleanupOutcome finalizeCleanup(const CleanupOutcome& outcome, const std::string& masked,
                               const std::map<std::string, std::string>& expansions, const std::string& raw);

// The text to inject when a gate skipped the model.
std::string expandedTranscript(const std::string& masked, const std::map<std::string, std::string>& expansions,
                               const std::string& raw);

// ---- The previous dictation

inline constexpr std::chrono::seconds kContextWindow{30};
inline constexpr std::size_t kContextLength = 120;

// The tail of the previous dictation when it went to the same app (two absent ids are
// the same) less than 30 s ago: its last 120 user-perceived characters. `age` is the
// time since it was pasted; a negative one (the clock was set back) is not trusted.
std::optional<std::string> previousDictationTail(const std::string& text, const std::optional<std::string>& bundleID,
                                                 const std::optional<std::string>& targetBundleID,
                                                 std::chrono::nanoseconds age);

// Whole milliseconds between two steady instants, truncated.
std::int64_t elapsedMS(async::Clock::TimePoint from, async::Clock::TimePoint to);

}  // namespace tovrin::app
