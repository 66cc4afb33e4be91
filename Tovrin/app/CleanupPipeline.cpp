#include "app/CleanupPipeline.h"

#include "clients/AudioRecorder.h"
#include "core/SnippetMasker.h"
#include "core/Text.h"
#include "stores/ProviderStore.h"

namespace tovrin::app {

namespace {
// What a token looks like; the masker's tokens all begin so.
const std::string& tokenPrefix() {
  static const std::string prefix = [] {
    const std::string token = SnippetMasker::token("");
    return token.substr(0, token.size() - std::string("\u27e7").size());
  }();
  return prefix;
}
}  // namespace

ResolvedLLM resolveDefaultLLM(const ProviderStore& store) {
  if (auto config = store.defaultLLM()) {
    ResolvedLLM out{*config, config->keychainAccount};
    return out;
  }
  const std::string account = ProviderPresets::kDefaultKeychainAccount;
  ResolvedLLM out{ProviderPresets::makeDefaultLLM(account), account};
  return out;
}

QCoro::Task<LLMResult> callModel(clients::LLMProviding& llm, LLMRequest request, LLMProviderConfig config,
                                 std::string apiKey, async::CancellationToken cancel) {
  std::optional<LLMFailure> failure;
  try {
    LLMReply reply = co_await llm.completeUnlessCancelled(std::move(request.messages), std::move(config),
                                                          std::move(apiKey), request.temperature, request.maxTokens,
                                                          request.timeout, std::move(cancel));
    LLMResult result = std::move(reply);
    co_return result;
  } catch (const LLMException& e) {
    failure = e.failure;
  } catch (const std::exception& e) {
    failure = LLMFailure(OtherLLMError{e.what()});
  } catch (...) {
    failure = LLMFailure(OtherLLMError{"unknown error"});
  }
  LLMResult result = std::move(*failure);
  co_return result;
}

QCoro::Task<LLMResult> callModel(clients::LLMProviding& llm, LLMRequest request, LLMProviderConfig config,
                                 std::string apiKey) {
  return callModel(llm, std::move(request), std::move(config), std::move(apiKey), async::CancellationToken());
}

QCoro::Task<std::optional<CleanupOutcome>> cleanup(CleanupEngine& engine, clients::LLMProviding& llm,
                                                   CleanupInput input, WallClock now, QPointer<QObject> owner) {
  return cleanup(engine, llm, std::move(input), std::move(now), std::move(owner), async::CancellationToken());
}

QCoro::Task<std::optional<std::string>> commandEdit(clients::LLMProviding& llm, std::string selection,
                                                    std::string instruction, LLMProviderConfig config,
                                                    std::string apiKey) {
  return commandEdit(llm, std::move(selection), std::move(instruction), std::move(config), std::move(apiKey),
                     async::CancellationToken());
}

QCoro::Task<std::optional<CleanupOutcome>> cleanup(CleanupEngine& engine, clients::LLMProviding& llm,
                                                   CleanupInput input, WallClock now, QPointer<QObject> owner,
                                                   async::CancellationToken cancel) {
  const bool guarded = !owner.isNull();
  CleanupEngine::Plan plan = engine.beginCleanup(input.raw, input.glossary, input.styleHint, input.previousText,
                                                 input.config, now());
  if (auto* done = std::get_if<CleanupOutcome>(&plan)) {
    std::optional<CleanupOutcome> out = std::move(*done);
    co_return out;
  }
  LLMRequest request = std::get<LLMRequest>(std::move(plan));
  LLMResult result = co_await callModel(llm, std::move(request), input.config, input.apiKey, cancel);
  if (guarded && owner.isNull()) co_return std::nullopt;
  // A call dropped because the dictation was given up is no failure of the provider. One
  // that answered all the same (a client that cannot drop its call) is judged as usual.
  if (cancel.isCancelled() && std::holds_alternative<LLMFailure>(result)) co_return std::nullopt;
  std::optional<CleanupOutcome> out = engine.finishCleanup(input.raw, input.targetIsTerminal, result, now());
  co_return out;
}

QCoro::Task<std::optional<std::string>> commandEdit(clients::LLMProviding& llm, std::string selection,
                                                    std::string instruction, LLMProviderConfig config,
                                                    std::string apiKey, async::CancellationToken cancel) {
  LLMRequest request = CleanupEngine::commandRequest(selection, instruction, config);
  LLMResult result = co_await callModel(llm, std::move(request), std::move(config), std::move(apiKey), cancel);
  co_return CleanupEngine::finishCommand(selection, result);
}

// ---- Provider health

bool isAccountFailureCode(const std::string& code) {
  if (code == "401") return true;
  const std::string lower = text::toLower(code);
  for (const char* word : {"arrear", "quota", "invalid_api_key"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

HealthState updateHealth(HealthState state, const CleanupProvenance& provenance, WallTime now) {
  if (provenance.is<CleanupProvenance::Cleaned>() || provenance.is<CleanupProvenance::Noop>()) {
    state.authFailureStreak = 0;
    if (state.health.asBackoff()) state.health = ProviderHealth::ok();
    return state;
  }
  const FallbackReason* reason = provenance.fallbackReason();
  const auto* http = reason ? reason->as<FallbackReason::HttpError>() : nullptr;
  if (!http) return state;
  if (isAccountFailureCode(http->text)) {
    state.authFailureStreak += 1;
    if (state.authFailureStreak >= kAuthFailuresForAccountIssue)
      state.health = ProviderHealth::accountIssue(http->text);
  } else if (http->text == "429") {
    state.health = ProviderHealth::backoff(now + kRateLimitBackoff);
  }
  return state;
}

std::optional<CleanupProvenance> cleanupGate(bool cleanupEnabled, const std::optional<AppStyleRule>& styleRule,
                                             HealthState& state, WallTime now) {
  if (!cleanupEnabled) return CleanupProvenance::disabled();
  if (styleRule && styleRule->skipLLM) return CleanupProvenance::skippedAppRule();
  if (state.health.asAccountIssue()) return CleanupProvenance::rawFallback(FallbackReason::circuitOpen());
  if (const auto* backoff = state.health.asBackoff()) {
    if (now < backoff->until) return CleanupProvenance::rawFallback(FallbackReason::circuitOpen());
    state.health = ProviderHealth::ok();
  }
  return std::nullopt;
}

// ---- Snippets

std::optional<std::string> insertedTrigger(const std::vector<Snippet>& snippets, const std::string& snippetID,
                                           const std::map<std::string, std::string>& expansions) {
  for (const Snippet& s : snippets) {
    if (s.id != snippetID) continue;
    const auto it = expansions.find(snippetID);
    if (it != expansions.end() && it->second == s.trigger) return std::nullopt;
    return s.trigger;
  }
  return std::nullopt;
}

std::optional<std::string> snippetBadge(const std::vector<Snippet>& snippets, const std::vector<std::string>& hitIDs,
                                        const std::map<std::string, std::string>& expansions) {
  std::string triggers;
  for (const std::string& id : hitIDs) {
    auto trigger = insertedTrigger(snippets, id, expansions);
    if (!trigger) continue;
    if (!triggers.empty()) triggers += "\u3001";
    triggers += *trigger;
  }
  if (triggers.empty()) return std::nullopt;
  return "已插入映射：" + triggers;
}

std::string expandedTranscript(const std::string& masked, const std::map<std::string, std::string>& expansions,
                               const std::string& raw) {
  std::string text = SnippetMasker::unmask(masked, expansions);
  // Debris of a token must never reach the user's document.
  if (text.find(tokenPrefix()) != std::string::npos) return raw;
  return text;
}

CleanupOutcome finalizeCleanup(const CleanupOutcome& outcome, const std::string& masked,
                               const std::map<std::string, std::string>& expansions, const std::string& raw) {
  if (expansions.empty()) return outcome;
  if (SnippetMasker::tokensIntact(outcome.text, expansions)) {
    std::string text = SnippetMasker::unmask(outcome.text, expansions);
    if (text.find(tokenPrefix()) == std::string::npos) return CleanupOutcome{std::move(text), outcome.provenance};
  }
  return CleanupOutcome{expandedTranscript(masked, expansions, raw),
                        CleanupProvenance::rawFallback(FallbackReason::snippetTokenMismatch())};
}

// ---- The previous dictation

std::optional<std::string> previousDictationTail(const std::string& text, const std::optional<std::string>& bundleID,
                                                 const std::optional<std::string>& targetBundleID,
                                                 std::chrono::nanoseconds age) {
  if (bundleID != targetBundleID) return std::nullopt;
  if (age < std::chrono::nanoseconds::zero() || age >= kContextWindow) return std::nullopt;
  return text::graphemeSuffix(text, kContextLength);
}

std::int64_t elapsedMS(async::Clock::TimePoint from, async::Clock::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// ---- One-shot recognition within what the service accepts

namespace {
constexpr qsizetype kBytesPerSecond = kPCMBytesPerSecond;
constexpr qsizetype kFrameBytes = kBytesPerSecond / 10;  // 100 ms

// Sum of the absolute sample values of the frame at `at` (whole samples only).
std::int64_t loudness(const QByteArray& pcm, qsizetype at, qsizetype length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.constData());
  std::int64_t sum = 0;
  for (qsizetype i = at; i + 1 < at + length; i += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    sum += v < 0 ? -static_cast<std::int64_t>(v) : v;
  }
  return sum;
}

bool latinWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

std::vector<std::pair<qsizetype, qsizetype>> oneShotPieces(const QByteArray& pcm) {
  const qsizetype total = pcm.size() & ~qsizetype(1);
  const qsizetype limit = static_cast<qsizetype>(kOneShotPiece.count()) * kBytesPerSecond;
  const qsizetype window = static_cast<qsizetype>(kPieceCutWindow.count()) * kBytesPerSecond;
  std::vector<std::pair<qsizetype, qsizetype>> pieces;
  qsizetype begin = 0;
  while (total - begin > limit) {
    // The quietest frame of the window before the limit; the cut is at its middle.
    const qsizetype end = begin + limit;
    qsizetype cut = end;
    std::int64_t quietest = -1;
    for (qsizetype at = end - window; at + kFrameBytes <= end; at += kFrameBytes) {
      const std::int64_t l = loudness(pcm, at, kFrameBytes);
      if (quietest < 0 || l < quietest) {
        quietest = l;
        cut = at + kFrameBytes / 2;
      }
    }
    pieces.emplace_back(begin, cut);
    begin = cut;
  }
  if (total > begin || pieces.empty()) pieces.emplace_back(begin, total);
  return pieces;
}

std::string joinPieceTexts(const std::string& before, const std::string& after) {
  const std::string a = text::trim(before), b = text::trim(after);
  if (a.empty()) return b;
  if (b.empty()) return a;
  // After Latin text (a word, a number, a full stop), Latin text needs its space back.
  if (static_cast<unsigned char>(a.back()) < 0x80 && latinWordCharacter(b.front())) return a + " " + b;
  return a + b;
}

namespace {

// Drops `session`'s request when `cancel` fires, for as long as the returned guard lives.
std::shared_ptr<void> abortWhenCancelled(const async::CancellationToken& cancel,
                                         const std::shared_ptr<clients::ASRSession>& session) {
  std::weak_ptr<clients::ASRSession> weak = session;
  const int id = cancel.onCancel([weak] {
    if (std::shared_ptr<clients::ASRSession> s = weak.lock())
      async::launch([s]() -> QCoro::Task<void> { co_await s->cancel(); });
  });
  return std::shared_ptr<void>(nullptr, [cancel, id](void*) { cancel.unregister(id); });
}

QCoro::Task<ASRResult> recognizePiece(const OneShotProviderMaker& makeProvider, const ASRSessionConfig& config,
                                      QByteArray pcm, const async::CancellationToken& cancel) {
  std::shared_ptr<clients::ASRProvider> provider = makeProvider();
  std::shared_ptr<clients::ASRSession> session = co_await provider->makeSession(config);
  const std::shared_ptr<void> abortOnCancel = abortWhenCancelled(cancel, session);
  PCMChunk chunk = clients::pcmChunk(pcm);
  co_await session->send(std::move(chunk));
  ASRResult piece = co_await session->finish();
  co_return piece;
}

}  // namespace

QCoro::Task<ASRResult> recognizeInPieces(OneShotProviderMaker makeProvider, ASRSessionConfig config, QByteArray pcm,
                                         async::CancellationToken cancel) {
  const std::vector<std::pair<qsizetype, qsizetype>> pieces = oneShotPieces(pcm);
  // The whole take in one request, as the service has always had it.
  if (pieces.size() == 1) {
    auto whole = recognizePiece(makeProvider, config, pcm, cancel);
    co_return co_await std::move(whole);
  }
  ASRResult result;
  for (const auto& [begin, end] : pieces) {
    async::throwIfCancelled(cancel);
    auto next = recognizePiece(makeProvider, config, pcm.mid(begin, end - begin), cancel);
    ASRResult piece = co_await std::move(next);
    result.text = joinPieceTexts(result.text, piece.text);
    result.audioSeconds += piece.audioSeconds;
  }
  co_return result;
}

}  // namespace tovrin::app
