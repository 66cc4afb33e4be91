#pragma once
// The one coordinator: owns every store, client and desktop service, drives each
// dictation from the key press to the recognized, cleaned and pasted text through the
// state machine, and publishes what the menu, the tray mark and the windows show.
// Main thread only; it never opens a window of its own beyond the HUD.
//
// Every asynchronous step is a task started through the async kit, holding the
// coordinator by QPointer and the `generation` it started under (and, for streaming,
// the `streamGeneration`); a task whose coordinator is gone or whose generation moved
// on drops its result.
#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/AppServices.h"
#include "app/PipelineAlerts.h"
#include "async/Async.h"
#include "clients/ASRProvider.h"
#include "clients/AudioRecorder.h"
#include "clients/LLMProviding.h"
#include "core/ASRTypes.h"
#include "core/AppStyleRules.h"
#include "core/CleanupEngine.h"
#include "core/DictationReducer.h"
#include "core/DictionaryRecords.h"
#include "core/LLMTypes.h"
#include "core/ProviderConfig.h"
#include "core/TranscriptRecord.h"
#include "desktop/Doctor.h"
#include "desktop/HUDPanel.h"
#include "desktop/HotkeyManager.h"
#include "desktop/SelectionReader.h"
#include "desktop/TextInjector.h"
#include "stores/DictionaryStore.h"
#include "stores/HistoryStore.h"
#include "stores/Keychain.h"
#include "stores/ProviderStore.h"
#include "stores/RescueStore.h"
#include "stores/SettingsStore.h"
#include "stores/UsageStore.h"

class QNetworkAccessManager;

namespace tovrin::app {

using WallTime = std::chrono::system_clock::time_point;

// What the menu's status line and the tray mark show.
struct Phase {
  enum class Kind { needsPermission, idle, recording, processing, failed };
  Kind kind = Kind::needsPermission;
  QString message;  // failed only

  static Phase needsPermission() { return {Kind::needsPermission, {}}; }
  static Phase idle() { return {Kind::idle, {}}; }
  static Phase recording() { return {Kind::recording, {}}; }
  static Phase processing() { return {Kind::processing, {}}; }
  static Phase failed(QString message) { return {Kind::failed, std::move(message)}; }

  bool isFailed() const { return kind == Kind::failed; }
  // Equal when the case is equal and, for failed, the message too.
  bool operator==(const Phase&) const = default;
};

// The context of the current dictation; replaced whole at every recording's start.
struct SessionContext {
  SessionMode mode = SessionMode::dictation;
  std::optional<QString> targetBundleID;  // the frontmost app's identifier (WM_CLASS class)
  std::optional<QString> appName;
  // The window that had the focus at the key press: the paste is for it.
  std::optional<std::uint64_t> targetWindow;
  // That window was gone when the text was ready: the text waits on the clipboard.
  bool targetGone = false;
  // That window as described at the key press: a later window under the same id (the
  // server reuses freed ids) is another window.
  std::optional<platform::WindowInfo> targetSeen;
  // That window still existed but was not shown (minimised, on another desktop): the
  // text waits on the clipboard.
  bool targetHidden = false;
  // A command's window lost the focus before the paste: its rewrite waits on the clipboard.
  bool focusLeft = false;
  // The app the text was pasted into, when the focus had moved from the target to it.
  std::optional<QString> pastedInto;
  QByteArray pcm;  // the whole take, 16 kHz mono s16le
  std::string raw;
  std::string cleaned;
  CleanupProvenance provenance = CleanupProvenance::cleaned();
  double audioSeconds = 0;
  WallTime recordStart{};
  std::int64_t asrMS = 0;
  std::optional<std::int64_t> llmMS;  // absent without a model call
  std::int64_t injectMS = 0;
  std::map<std::string, std::string> snippetExpansions;  // snippet id → body
  std::optional<AppStyleRule> styleRule;
  bool allowPersist = true;  // false: privacy-excluded app, nothing written to disk
  std::optional<QString> selection;
  bool selectionPending = false;  // the selection must be read by copying
  bool focusStolen = false;       // a confirmation alert took the focus from the target
  std::optional<QString> snippetBadge;
  // The recognition service received the take and answered (its audio is billed).
  bool recognized = false;
  // The take is in the usage totals (once, at the first answer of its recognition).
  bool usageCounted = false;

  static SessionContext fresh(WallTime now) {
    SessionContext c;
    c.recordStart = now;
    return c;
  }
};

// The last pasted dictation, for the previous-dictation context of the next cleanup.
struct LastDictation {
  std::string text;
  std::optional<QString> bundleID;
  WallTime at{};
};

using OptionalReport = std::optional<desktop::Doctor::Report>;
using OptionalLearnCandidate = std::optional<LearnCandidate>;

class AppState : public QObject {
  Q_OBJECT
  Q_PROPERTY(tovrin::app::Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString lastOutcome READ lastOutcome NOTIFY lastOutcomeChanged)
  Q_PROPERTY(tovrin::app::OptionalReport report READ report NOTIFY reportChanged)
  Q_PROPERTY(tovrin::ProviderHealth providerHealth READ providerHealth NOTIFY providerHealthChanged)
  Q_PROPERTY(int rescueCount READ rescueCount NOTIFY rescueCountChanged)
  Q_PROPERTY(tovrin::UsageTally usage READ usage NOTIFY usageChanged)
  Q_PROPERTY(tovrin::app::OptionalLearnCandidate learnPrompt READ learnPrompt NOTIFY learnPromptChanged)
  Q_PROPERTY(bool micAuthorized READ micAuthorized NOTIFY micAuthorizedChanged)
  // Empty, or why the push-to-talk key clashes with the keymap (it is the AltGr) and
  // which key to pick instead.
  Q_PROPERTY(QString hotkeyWarning READ hotkeyWarning NOTIFY hotkeyWarningChanged)
  Q_PROPERTY(bool retryRunning READ retryRunning NOTIFY retryRunningChanged)
  // Empty, or that the system key store does not answer, so no API key can be read now.
  Q_PROPERTY(QString keyStoreWarning READ keyStoreWarning NOTIFY keyStoreWarningChanged)

 public:
  // Recording limits, by the setting `streamingEnabled`.
  static constexpr std::chrono::seconds kStreamingRecordingLimit{1200};
  static constexpr std::chrono::seconds kRecordingLimit{120};
  // How long the feed may take to hand the queued audio over at the release.
  static constexpr std::chrono::milliseconds kFeedDrainLimit{2000};
  static constexpr std::chrono::seconds kAccessibilityWait{120};
  static constexpr std::chrono::seconds kRateLimitBackoff{60};
  static constexpr int kSilentPeak = 100;  // a take whose loudest sample is below this is silent

  static constexpr const char* kRealtimeModel = "qwen3-asr-flash-realtime";
  static constexpr const char* kOneShotModel = "qwen3-asr-flash";
  static constexpr const char* kDefaultAccount = "dashscope";

  // Inert: starts no thread, task or window and touches neither the key listener nor
  // the network. Throws std::invalid_argument when a required service is missing.
  explicit AppState(AppServices services, QObject* parent = nullptr);
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- Observable state
  Phase phase() const { return phase_; }
  QString lastOutcome() const { return lastOutcome_; }
  OptionalReport report() const { return report_; }
  ProviderHealth providerHealth() const { return providerHealth_; }
  int rescueCount() const { return rescueCount_; }
  UsageTally usage() const { return usage_; }
  OptionalLearnCandidate learnPrompt() const { return learnPrompt_; }
  bool micAuthorized() const { return micAuthorized_; }
  QString hotkeyWarning() const { return hotkeyWarning_; }
  QString keyStoreWarning() const { return keyStoreWarning_; }
  // What a read of an API key found out about the key store: it answered (with the key
  // or with "no such key": `failure` none), or it failed with that error.
  void noteKeyStoreAnswer(const std::optional<KeychainError>& failure);
  // The menu's words for a key store that cannot answer with `status`.
  static QString keyStoreWarningFor(qint32 status);

  // Setters with the notification rules: phase, lastOutcome, providerHealth and
  // micAuthorized store the value but notify only on a change; rescueCount does
  // nothing when unchanged; usage notifies only when a total changed; report and
  // learnPrompt always notify.
  void setPhase(const Phase& phase);
  void setLastOutcome(const QString& text);
  void setReport(const OptionalReport& report);
  void setProviderHealth(const ProviderHealth& health);
  void setRescueCount(int count);
  void setUsage(const UsageTally& usage);
  void setLearnPrompt(const OptionalLearnCandidate& candidate);
  void setMicAuthorized(bool authorized);

  // ---- Owned services
  SettingsStore& settingsStore() { return *settingsStore_; }
  DictionaryStore& dictionaryStore() { return *dictionaryStore_; }
  ProviderStore& providerStore() { return *providerStore_; }
  HistoryStore& history() { return *history_; }
  RescueStore& rescue() { return *rescue_; }
  UsageStore& usageStore() { return *usageStore_; }
  Keychain& keychain() { return *keychain_; }
  clients::LLMProviding& llm() { return *llm_; }
  desktop::HotkeyManager& hotkeys() { return *hotkeys_; }
  desktop::TextInjector& injector() { return *injector_; }
  desktop::SelectionReader& selectionReader() { return *selectionReader_; }
  desktop::HUDPanel& hud() { return *hud_; }
  clients::AudioRecorder& recorder() { return *recorder_; }
  CleanupEngine& cleanup() { return cleanup_; }
  // Made on the first read, over `hotkeys` and `injector`.
  desktop::Doctor& doctor();
  clients::NetworkMonitor& networkMonitor();
  QNetworkAccessManager* network() const { return network_; }

  // The sound cues' switch (copied from the settings by bootstrap; the General screen
  // sets it directly).
  bool soundCuesEnabled() const { return soundCuesEnabled_; }
  void setSoundCuesEnabled(bool on) { soundCuesEnabled_ = on; }

  // ---- Start-up
  // Checks trust, starts the key listener, copies the mirrored settings, publishes the
  // counts and starts the hotkey pump (once), the self-check and the microphone request.
  void bootstrap();
  // "Tovrin 已就绪 — 按住<key> 开始听写" on the HUD (or what is still missing).
  void showReadyToast();
  // Explains what the desktop lacks, then waits up to 120 s for trust and bootstraps.
  // A click while a wait is pending does nothing.
  void requestAccessibility();

  // The name users see for a push-to-talk key code: the physical key ("右 Alt" for 61,
  // "右 Super" for 54, …); "热键" for a code that names no modifier key.
  static QString keyName(qint64 keyCode);

  // The loudest sample of a take (16-bit little-endian; -32768 counts as 32767; a take
  // without a whole sample has peak 0).
  static std::int64_t pcmPeak(const QByteArray& pcm);

  // ---- The state machine
  // Reduces the event with the wall-clock now and performs the effects in order. An
  // effect may send again; when an effect moved the machine elsewhere, the rest of the
  // list is dropped (it was meant for a state that no longer holds).
  void send(const DictationEvent& event);
  const DictationState& machine() const { return machine_; }
  std::uint64_t generation() const { return generation_; }
  const SessionContext& session() const { return session_; }
  // For tests that stage a context (from an effect observer) before bookkeeping runs.
  SessionContext& sessionForTesting() { return session_; }
  std::optional<LastDictation> lastDictation() const { return lastDictation_; }
  int authFailureStreak() const { return authFailureStreak_; }
  std::uint64_t streamGeneration() const { return streamGeneration_; }
  bool streamingFailed() const { return streamingFailed_; }
  bool hasStreamingSession() const { return static_cast<bool>(streamingSession_); }

  // See every effect just before and just after it is performed (tests trace the
  // effect lists and time them).
  void setEffectObserver(std::function<void(const DictationEffect&)> observer) {
    effectObserver_ = std::move(observer);
  }
  void setEffectDoneObserver(std::function<void(const DictationEffect&)> observer) {
    effectDoneObserver_ = std::move(observer);
  }

  // ---- User actions outside the state machine
  void recheckProviderHealth();
  QCoro::Task<ConnectivityReport> testProvider(LLMProviderConfig config, QString apiKey);
  // Makes (keyCode, deviceMask) the push-to-talk chord and saves it in the settings.
  void setHotkey(qint64 keyCode, quint64 deviceMask);
  void learnFromEdit(QString before, QString after);
  void acceptLearnPrompt();
  void pasteLastDictation();
  bool canPasteRaw() const;
  void pasteLastRaw();
  void retryLatestRescue();

 signals:
  void phaseChanged();
  void lastOutcomeChanged();
  void reportChanged();
  void providerHealthChanged();
  void rescueCountChanged();
  void usageChanged();
  void learnPromptChanged();
  void micAuthorizedChanged();
  void hotkeyWarningChanged();
  void keyStoreWarningChanged();

 private:
  struct LiveStream;

  // Stores `value`; emits `changed` only when it differs from the old value.
  template <typename T>
  void storeAndNotify(T& field, const T& value, void (AppState::*changed)());

  // ---- Dispatch
  void perform(const DictationEffect& effect);
  void syncPhase();
  void upgradeToCommandMode();
  void handleHotkeyEvent(const desktop::HotkeyEvent& event);
  // `send`, reduced as if it happened at `at`.
  void sendAt(const DictationEvent& event, WallTime at);
  void startPump();
  WallTime now() const { return wallClock_(); }

  // ---- Recording effects
  void startAudio();
  void stopAudioAndTranscribe();
  void cancelAudio();
  void snapshotFrontmostApp();
  void captureSelection();
  void applySelection(const desktop::SelectionReader::AccessibilitySelection& answer);
  void teardownStreaming();
  void startRecordingTimers(std::chrono::milliseconds limit);
  void cancelMaxDurationTimer();
  void scheduleFailedExpiry(std::chrono::milliseconds after);
  void recordHistory();
  // True when the user keeps this app's texts off the disk.
  static bool privacyExcluded(const SettingsSnapshot& settings, const std::optional<std::string>& appID);
  void flashHUD(const QString& text);
  void playSound(SoundCue cue);
  void askForMicrophone();
  // Follows the keymap and the key setting (once, from bootstrap) and checks the key.
  void watchKeyboardLayout();
  // Publishes `hotkeyWarning` for the configured key and the active keymap.
  void checkHotkeyAgainstLayout();
  // Reads the recognition key once to learn whether the key store answers now.
  void checkKeyStore();
  // Reads the key again whenever the key store comes up (once, from bootstrap).
  void watchKeyStore();
  // The key to suggest instead of `keyCode` when that one is the AltGr.
  static qint64 altGrFreeKey(qint64 keyCode);

  // ---- Recognition
  void startStreaming(std::uint64_t g);
  // No more audio will come for the live stream (the feed may still send what is queued).
  void endChunkQueue();
  QString recognitionAccount() const;
  void finishStreaming(std::shared_ptr<LiveStream> stream, std::uint64_t g, QByteArray pcm);
  void transcribeOneShot(QByteArray pcm);
  void handleASRError(const ASRError& error, const QByteArray& pcm);
  void saveRescueAndFail(const QByteArray& pcm, const QString& message);
  // A recognized text for the log: the text itself, or only its length for an app whose
  // dictations must leave no trace.
  QString loggableText(const std::string& text) const;

  // ---- Cleanup, command and injection (the pipeline)
  void runCleanup();
  void runCommand();
  QCoro::Task<bool> confirmSnippet(Snippet snippet);
  std::optional<std::string> insertedTrigger(const std::string& snippetID,
                                             const std::map<std::string, std::string>& expansions) const;
  std::optional<std::string> recentDictationContext() const;
  void finishCleanup(CleanupOutcome outcome, std::uint64_t g, std::int64_t llmMS);
  void finishCommand(std::optional<std::string> result, std::uint64_t g, std::int64_t llmMS);
  void updateHealth(const CleanupProvenance& provenance);
  void runInjection();
  // Where the window of the key press is now (gone when there was none).
  platform::WindowPresence targetPresence();
  void finishInjection(desktop::InjectionOutcome outcome, std::uint64_t g, std::int64_t injectMS);
  // The key of `account`: empty when the key store has none, nothing when it cannot answer.
  QCoro::Task<std::optional<std::string>> keyOrEmpty(QString account);

  // ---- Services
  AppServices services_;
  async::Clock& clock_;
  AppServices::WallClock wallClock_;
  std::unique_ptr<QNetworkAccessManager> ownNetwork_;
  QNetworkAccessManager* network_ = nullptr;

  // Observable fields.
  Phase phase_ = Phase::needsPermission();
  QString lastOutcome_ = QStringLiteral("—");
  OptionalReport report_;
  ProviderHealth providerHealth_ = ProviderHealth::ok();
  int rescueCount_ = 0;
  UsageTally usage_;
  OptionalLearnCandidate learnPrompt_;
  bool micAuthorized_ = true;
  QString hotkeyWarning_;
  QString keyStoreWarning_;
  bool keyStoreAnswerKnown_ = false;  // noted since construction
  bool keyStoreWatched_ = false;
  std::uint64_t keyStoreCheckSerial_ = 0;

  // Constants, in the order they are built.
  std::unique_ptr<desktop::HotkeyManager> hotkeys_;
  std::unique_ptr<desktop::TextInjector> injector_;
  std::unique_ptr<desktop::SelectionReader> selectionReader_;
  std::unique_ptr<clients::AudioRecorder> recorder_;
  std::unique_ptr<desktop::HUDPanel> hud_;
  std::unique_ptr<RescueStore> rescue_;
  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<UsageStore> usageStore_;
  std::shared_ptr<clients::LLMProviding> llm_;
  CleanupEngine cleanup_;
  std::unique_ptr<desktop::Doctor> doctor_;
  std::unique_ptr<SettingsStore> settingsStore_;
  std::unique_ptr<DictionaryStore> dictionaryStore_;
  std::unique_ptr<ProviderStore> providerStore_;
  std::unique_ptr<Keychain> keychain_;

  // Plain fields.
  int authFailureStreak_ = 0;
  DictationState machine_ = DictationState::idle();
  std::uint64_t generation_ = 0;
  SessionContext session_;
  bool pumpStarted_ = false;
  // The recording limit and the input watch of the current recording; cancelled by
  // every way out of it.
  std::optional<async::CancellationSource> maxDurationTask_;
  // Counts recordings, so a selection read answers only the recording that asked.
  std::uint64_t recordingSerial_ = 0;
  // Fires when the dictation is given up (Escape while it is recognized or cleaned): its
  // requests in flight are dropped, so the services answer and bill nothing nobody waits
  // for. Each request takes the token when it starts; a fresh source follows every cancel.
  async::CancellationSource requestsCancel_;
  // Fired when the command-mode selection read of the current recording has answered.
  std::shared_ptr<async::Trigger> selectionRead_;
  std::optional<LastDictation> lastDictation_;
  std::shared_ptr<clients::ASRSession> streamingSession_;
  std::shared_ptr<LiveStream> stream_;  // the feed, partials and chunk queue of the live stream
  bool streamingFailed_ = false;
  std::uint64_t streamGeneration_ = 0;
  bool soundCuesEnabled_ = true;
  bool accessibilityWaitPending_ = false;
  bool keyboardLayoutWatched_ = false;
  std::function<void(const DictationEffect&)> effectObserver_;
  std::function<void(const DictationEffect&)> effectDoneObserver_;

  // ==== Pipeline block (cleanup, injection, user actions, retry) ====
 public:
  // Drops the pending learn offer (the menu's dismiss item).
  void dismissLearnPrompt();
  // Puts back the clipboard an injection had to leave (the menu's restore item), once no
  // paste is under way: "已恢复听写前的剪贴板", or "没有可恢复的剪贴板".
  void restoreClipboard();
  bool retryInFlight() const { return retryInFlight_; }
  // True while a retry runs (the menu keeps its retry row disabled meanwhile).
  bool retryRunning() const { return retryInFlight_; }
  int cleanupAuthFailureStreak() const { return cleanupAuthFailureStreak_; }
  // The window of another app the user was last in: where a paste from the menu goes
  // when one of our own windows is in front.
  std::optional<platform::WindowInfo> lastForeignWindow() const { return lastForeignWindow_; }

  // How long an app brought back for a paste from the menu may take to get the focus.
  static constexpr std::chrono::milliseconds kRefocusLimit{1000};

 signals:
  void retryRunningChanged();

 private:
  void setRetryInFlight(bool running);
  // Follows the active window from now on (once), remembering the last one of another app.
  void watchActiveWindow();
  void noteActiveWindow(const std::optional<platform::WindowInfo>& window);
  // A window of another app, with a name, that exists and is mapped.
  bool canTakePaste(const platform::WindowInfo& window);
  // Where a paste from the menu goes, once the menu is out of the way: the app in front,
  // or, with one of our windows in front, the app the user was last in, brought back
  // and focused. None: no app to paste into.
  QCoro::Task<std::optional<platform::WindowInfo>> menuPasteTarget();
  // The app a text from the menu is meant for, judged now without waiting.
  std::optional<platform::WindowInfo> likelyMenuTarget();
  struct MenuPaste {
    desktop::InjectionOutcome outcome;
    std::optional<platform::WindowInfo> target;  // none: the text was left on the clipboard
  };
  // Pastes `text` into the menu's target, or leaves it on the clipboard when there is none.
  QCoro::Task<MenuPaste> pasteFromMenu(QString text);
  // The masked transcript the cleanup of the current dictation works on.
  void continueCleanup(std::string masked, std::map<std::string, std::string> expansions,
                       std::vector<std::string> hitIDs, std::uint64_t g);
  // The dictation of generation `g` still waits for its cleanup.
  bool stillCleaning(std::uint64_t g) const;
  void pasteAgain(std::string text, QString pastedText, QString copiedText);
  QCoro::Task<void> retry(RescueStore::Item item, QByteArray pcm);
  // The rest of a command take's retry: the rewrite of `selection` in `target`.
  QCoro::Task<void> retryCommand(RescueStore::Item item, ASRResult instruction, platform::WindowInfo target,
                                 QString selection, LLMProviderConfig config, std::string key);
  void hideHUDAfterRetry();
  // The end of a retry's paste: the recording goes once the text reached the user
  // (pasted, or on the clipboard and told so); false when it is kept.
  bool retryDelivered(const RescueStore::Item& item, desktop::InjectionOutcome outcome, const QString& clipboardNote,
                      const QString& clipboardOutcome);
  // The history line of a delivered retry (none for an excluded app or with history off).
  void recordRetry(const RescueStore::Item& item, const ASRResult& result, const std::string& final,
                   const CleanupProvenance& provenance, const std::optional<QString>& pastedInto);

  std::unique_ptr<DictationTerminalPasteAlert> pasteAlert_;
  std::string cleanupMasked_;
  std::optional<async::CancellationSource> confirmCancel_;
  std::uint64_t recheckSerial_ = 0;
  // Account failures of cleanups in a row. Kept apart from recognition's streak: every
  // cleanup follows a successful recognition, which resets that one, so a shared count
  // could never reach two and a dead language-model key would never pause cleanup.
  int cleanupAuthFailureStreak_ = 0;
  bool retryInFlight_ = false;
  std::optional<platform::WindowInfo> lastForeignWindow_;
  bool watchingActiveWindow_ = false;

  // ==== The take in flight and its usage ====
  // A take's recording is on disk from the release until its text is delivered, so a
  // quit, kill or crash meanwhile leaves it to be retried at the next start; while the
  // app runs it is not counted as waiting.
 public:
  // The recording of the take being recognized, cleaned or pasted, if one is on disk.
  std::optional<RescueStore::Item> takeInFlight() const { return takeInFlight_; }

 private:
  // Writes the current take's recording (once per take; never for a privacy-excluded app).
  void keepTakeInFlight(const QByteArray& pcm);
  // The take ended: its recording goes, unless a failure kept it for a retry.
  void dropTakeInFlight();
  // `rescueCount`: the kept recordings, without the one of a take in flight.
  void publishRescueCount();
  // Counts the current take's audio once, when its recognition has answered; a take
  // that sent no audio is not counted.
  void countRecognizedTake();
  // The tokens of a model call that answered (its dictation is counted already).
  void tallyTokens(const std::string& input, const std::string& written);
  // Saves the usage totals off the main thread and publishes them.
  void publishUsage();

  // Sends the failure `message` for a take whose copy has ended: kept for a retry when it
  // is on disk, else the message says it could not be saved.
  void failKeepingTake(const QString& message);

  std::optional<RescueStore::Item> takeInFlight_;
  // The take's copy, written off the main thread while the take is recognized.
  std::shared_ptr<RescueStore::PendingWrite> takeCopy_;
  // A recording on disk that waits for a retry (not one a take still owns).
  bool isWaitingTake(const RescueStore::Item& item) const;
  // Copies of ended takes still being written: thrown away once they land, never waiting.
  std::set<Uuid> copiesBeingDropped_;
  QMetaObject::Connection takeInFlightWatch_;
};

}  // namespace tovrin::app
