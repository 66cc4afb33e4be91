// Minimal bodies of the cleanup, injection and user-action operations: the text goes
// through unchanged and is reported as injected. The real pipeline replaces this file.
#include "app/AppState.h"

#include "clients/NetworkMonitor.h"

namespace tovrin::app {

void AppState::runCleanup() {
  session_.cleaned = session_.raw;
  session_.provenance = CleanupProvenance::disabled();
  session_.llmMS.reset();
  send(DictationEvent::llmDone());
}

void AppState::runCommand() { runCleanup(); }

QCoro::Task<bool> AppState::confirmSnippet(Snippet) { co_return true; }

std::optional<std::string> AppState::insertedTrigger(const std::string&,
                                                     const std::map<std::string, std::string>&) const {
  return std::nullopt;
}

std::optional<std::string> AppState::recentDictationContext() const { return std::nullopt; }

void AppState::finishCleanup(CleanupOutcome, std::uint64_t, std::int64_t) {}
void AppState::finishCommand(std::optional<std::string>, std::uint64_t, std::int64_t) {}
void AppState::updateHealth(const CleanupProvenance&) {}

void AppState::runInjection() { send(DictationEvent::injected()); }

void AppState::finishInjection(desktop::InjectionOutcome, std::uint64_t, std::int64_t) {}

LLMProviderConfig AppState::resolvedLLMConfig() const {
  if (auto c = providerStore_->defaultLLM()) return *c;
  return ProviderPresets::makeDefaultLLM(kDefaultAccount);
}

QCoro::Task<std::string> AppState::keyOrEmpty(QString account) {
  try {
    co_return (co_await keychain_->load(account)).toStdString();
  } catch (...) {
    co_return std::string();
  }
}

void AppState::recheckProviderHealth() {}

QCoro::Task<ConnectivityReport> AppState::testProvider(LLMProviderConfig config, QString apiKey) {
  co_return co_await llm_->testConnectivity(std::move(config), apiKey.toStdString());
}

void AppState::setHotkey(qint64, quint64) {}
void AppState::learnFromEdit(QString, QString) {}
void AppState::acceptLearnPrompt() {}
void AppState::pasteLastDictation() {}
bool AppState::canPasteRaw() const { return false; }
void AppState::pasteLastRaw() {}
void AppState::retryLatestRescue() {}

}  // namespace tovrin::app
