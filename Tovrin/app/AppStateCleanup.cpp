// The cleanup of a dictation and the rewrite of command mode: from `processing(cleaning)`
// to `llmDone` (or, in command mode, `error` / `injected`).

#include <sstream>

#include "app/AppLogging.h"
#include "app/AppState.h"
#include "app/CleanupPipeline.h"
#include "core/GlossaryBuilder.h"
#include "core/SnippetMasker.h"
#include "core/Text.h"

namespace tovrin::app {

namespace {
std::optional<std::string> toStd(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

std::string described(const CleanupProvenance& p) {
  std::ostringstream os;
  os << p;
  return os.str();
}
}  // namespace

QCoro::Task<std::optional<std::string>> AppState::keyOrEmpty(QString account) {
  QPointer<AppState> self(this);
  std::optional<KeychainError> failure;
  std::string key;
  try {
    QString loaded = co_await keychain_->load(account);
    key = loaded.toStdString();
  } catch (const KeychainError& e) {
    failure = e;
  } catch (...) {
    failure = KeychainError::unexpectedStatus(0);
  }
  // The coordinator may be gone by the answer: its caller checks again and stops.
  if (!self) co_return std::nullopt;
  noteKeyStoreAnswer(failure);
  // No key is an answer (the endpoint may take none); a store that cannot answer is
  // not, and no request goes out without the key it may hold.
  if (failure && failure->kind() == KeychainError::Kind::UnexpectedStatus) co_return std::nullopt;
  co_return key;
}

bool AppState::stillCleaning(std::uint64_t g) const {
  if (generation_ != g) return false;
  const auto* p = machine_.as<DictationState::Processing>();
  return p && p->phase == ProcessingPhase::cleaning;
}

void AppState::runCleanup() {
  if (session_.mode == SessionMode::command) {
    runCommand();
    return;
  }
  // Captured before anything can wait: an answer that arrives after an Escape belongs
  // to a dictation that no longer exists.
  const std::uint64_t g = generation_;
  SnippetMasker::MaskResult m = SnippetMasker::mask(session_.raw, dictionaryStore_->payload().snippets);
  if (m.needsConfirm.empty()) {
    // No question: the gates answer at once, inside this effect.
    continueCleanup(std::move(m.masked), std::move(m.expansions), std::move(m.hitIDs), g);
    return;
  }

  confirmCancel_.emplace();
  async::CancellationSource cancel = *confirmCancel_;
  QPointer<AppState> self(this);
  // An Escape (or anything else that moves the dictation on) closes the open question.
  auto watch = std::make_shared<QMetaObject::Connection>();
  *watch = connect(this, &AppState::phaseChanged, this, [this, g, cancel]() mutable {
    if (!stillCleaning(g)) cancel.cancel();
  });
  async::launch(this, [this, self, m = std::move(m), g, cancel, watch]() mutable -> QCoro::Task<void> {
    struct Unwatch {
      std::shared_ptr<QMetaObject::Connection> c;
      ~Unwatch() { QObject::disconnect(*c); }
    } unwatch{watch};
    for (const std::string& id : m.needsConfirm) {
      if (!self || !stillCleaning(g)) co_return;
      std::optional<Snippet> snippet;
      for (const Snippet& s : dictionaryStore_->payload().snippets)
        if (s.id == id) {
          snippet = s;
          break;
        }
      if (!snippet) continue;
      const bool insert = co_await confirmSnippet(*snippet);
      if (!self) co_return;
      if (!stillCleaning(g) || cancel.isCancelled()) {
        qCInfo(lcState, "映射确认期间听写已取消，丢弃");
        co_return;
      }
      if (!insert) m.expansions[id] = snippet->trigger;
    }
    if (!self || !stillCleaning(g)) co_return;
    session_.focusStolen = true;  // the question took the focus from the target app
    continueCleanup(std::move(m.masked), std::move(m.expansions), std::move(m.hitIDs), g);
  });
}

QCoro::Task<bool> AppState::confirmSnippet(Snippet snippet) {
  if (!services_.snippetConfirmation) services_.snippetConfirmation = std::make_shared<MessageBoxSnippetConfirmation>();
  std::shared_ptr<SnippetConfirmation> confirmation = services_.snippetConfirmation;
  async::CancellationToken token = confirmCancel_ ? confirmCancel_->token() : async::CancellationToken();
  bool insert = false;
  if (auto* cancellable = dynamic_cast<CancellableSnippetConfirmation*>(confirmation.get()))
    insert = co_await cancellable->confirm(std::move(snippet), token);
  else
    insert = co_await confirmation->confirm(std::move(snippet));
  co_return insert;
}

std::optional<std::string> AppState::insertedTrigger(const std::string& snippetID,
                                                     const std::map<std::string, std::string>& expansions) const {
  return app::insertedTrigger(dictionaryStore_->payload().snippets, snippetID, expansions);
}

std::optional<std::string> AppState::recentDictationContext() const {
  if (!lastDictation_) return std::nullopt;
  return previousDictationTail(lastDictation_->text, toStd(lastDictation_->bundleID), toStd(session_.targetBundleID),
                               now() - lastDictation_->at);
}

void AppState::continueCleanup(std::string masked, std::map<std::string, std::string> expansions,
                               std::vector<std::string> hitIDs, std::uint64_t g) {
  session_.snippetExpansions = expansions;
  if (auto badge = snippetBadge(dictionaryStore_->payload().snippets, hitIDs, expansions))
    session_.snippetBadge = QString::fromStdString(*badge);
  cleanupMasked_ = masked;

  // A terminal is one by the injector's test (any case of its window class), so the
  // style rule, the single-line flag and the paste chord never disagree about it.
  const bool terminal = session_.targetBundleID && desktop::TextInjector::isTerminal(*session_.targetBundleID);
  std::optional<AppStyleRule> rule = session_.styleRule;
  if (terminal) {
    if (!rule) rule = AppStyleRules::rule(toStd(session_.targetBundleID), {});
    rule->skipLLM = true;
  }
  HealthState health{providerHealth_, cleanupAuthFailureStreak_};
  const std::optional<CleanupProvenance> skip =
      cleanupGate(settingsStore_->settings().cleanupEnabled, rule, health, now());
  setProviderHealth(health.health);
  if (skip) {
    session_.cleaned = expandedTranscript(masked, expansions, session_.raw);
    session_.provenance = *skip;
    session_.llmMS.reset();
    send(DictationEvent::llmDone());
    return;
  }

  hud_->show(desktop::HUDPanel::Mode::processing(QStringLiteral("润色中…")));
  const ResolvedLLM llm = resolveDefaultLLM(*providerStore_);
  CleanupInput input;
  input.raw = masked;
  input.glossary = GlossaryBuilder::glossary(masked, dictionaryStore_->payload().entries, kGlossaryLimit);
  if (session_.styleRule) input.styleHint = session_.styleRule->hint;
  input.previousText = recentDictationContext();
  input.targetIsTerminal = terminal;
  input.config = llm.config;

  QPointer<AppState> self(this);
  const QString account = QString::fromStdString(llm.account);
  const std::string spoken = session_.raw;
  const async::CancellationToken cancelled = requestsCancel_.token();
  async::launch(this, [this, self, input = std::move(input), account, g, spoken,
                       cancelled]() mutable -> QCoro::Task<void> {
    const auto start = clock_.now();  // the key read counts toward the model's time
    std::optional<std::string> key = co_await keyOrEmpty(account);
    if (!self) co_return;
    if (!key) {
      qCWarning(lcState, "润色跳过：系统钥匙串不可用");
      CleanupOutcome raw{input.raw, CleanupProvenance::rawFallback(FallbackReason::httpError("keychain"))};
      finishCleanup(std::move(raw), g, elapsedMS(start, clock_.now()));
      co_return;
    }
    input.apiKey = std::move(*key);
    std::shared_ptr<clients::LLMProviding> model = llm_;  // outlives the coordinator during the call
    const QPointer<QObject> owner(self.data());  // named: no temporary inside co_await
    if (cancelled.isCancelled()) co_return;  // given up while the key was read: nothing is sent
    std::optional<CleanupOutcome> outcome =
        co_await app::cleanup(cleanup_, *model, std::move(input), wallClock_, owner, cancelled);
    if (!self || !outcome) co_return;
    // The model's answer costs its tokens whatever becomes of the dictation now.
    if (outcome->provenance.is<CleanupProvenance::Cleaned>()) tallyTokens(spoken, outcome->text);
    finishCleanup(std::move(*outcome), g, elapsedMS(start, clock_.now()));
  });
}

void AppState::finishCleanup(CleanupOutcome outcome, std::uint64_t g, std::int64_t llmMS) {
  if (!stillCleaning(g)) return;
  const CleanupOutcome result = finalizeCleanup(outcome, cleanupMasked_, session_.snippetExpansions, session_.raw);
  session_.cleaned = result.text;
  session_.provenance = result.provenance;
  session_.llmMS = llmMS;
  updateHealth(result.provenance);
  // The text itself only where the dictation may leave a trace.
  qCInfo(lcState, "润色结果（%lldms，%s）：%s", static_cast<long long>(llmMS),
         text::excerpt(described(result.provenance), 200).c_str(), qUtf8Printable(loggableText(result.text)));
  send(DictationEvent::llmDone());
}

void AppState::updateHealth(const CleanupProvenance& provenance) {
  const HealthState next =
      app::updateHealth(HealthState{providerHealth_, cleanupAuthFailureStreak_}, provenance, now());
  cleanupAuthFailureStreak_ = next.authFailureStreak;
  setProviderHealth(next.health);
}

void AppState::runCommand() {
  if (!session_.selection || session_.selection->isEmpty()) {
    send(DictationEvent::error("未选中文本"));
    return;
  }
  hud_->show(desktop::HUDPanel::Mode::processing(QStringLiteral("改写中…")));
  const std::uint64_t g = generation_;
  const ResolvedLLM llm = resolveDefaultLLM(*providerStore_);
  QPointer<AppState> self(this);
  const std::string selection = session_.selection->toStdString();
  const std::string instruction = session_.raw;
  const QString account = QString::fromStdString(llm.account);
  const LLMProviderConfig config = llm.config;
  const async::CancellationToken cancelled = requestsCancel_.token();
  async::launch(this, [this, self, selection, instruction, account, config, g,
                       cancelled]() -> QCoro::Task<void> {
    const auto start = clock_.now();
    std::optional<std::string> key = co_await keyOrEmpty(account);
    if (!self) co_return;
    if (!key) {
      qCWarning(lcState, "改写跳过：系统钥匙串不可用");
      finishCommand(std::nullopt, g, elapsedMS(start, clock_.now()));
      co_return;
    }
    std::shared_ptr<clients::LLMProviding> model = llm_;  // outlives the coordinator during the call
    if (cancelled.isCancelled()) co_return;  // given up while the key was read: nothing is sent
    std::optional<std::string> result = co_await commandEdit(*model, selection, instruction, config, *key, cancelled);
    if (!self) co_return;
    if (result) tallyTokens(instruction, *result);
    finishCommand(std::move(result), g, elapsedMS(start, clock_.now()));
  });
}

void AppState::finishCommand(std::optional<std::string> result, std::uint64_t g, std::int64_t llmMS) {
  if (!stillCleaning(g)) return;
  session_.llmMS = llmMS;
  const std::string selection = session_.selection ? session_.selection->toStdString() : std::string();
  if (result && *result != selection) {
    session_.cleaned = *result;
    session_.provenance = CleanupProvenance::cleaned();
    send(DictationEvent::llmDone());
    return;
  }
  session_.cleaned = selection;
  session_.provenance = CleanupProvenance::noop();
  send(DictationEvent::injected());
  hud_->show(desktop::HUDPanel::Mode::flash(QStringLiteral("编辑失败，未改动")));
}

}  // namespace tovrin::app
