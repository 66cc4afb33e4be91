// Retrying a recording kept after a failed recognition: recognized again in one request,
// cleaned, pasted into the app in front now, counted and written to the history, and
// deleted once the text reached the user.
#include <QFile>

#include <cmath>

#include "app/AppLogging.h"
#include "app/AppState.h"
#include "app/CleanupPipeline.h"
#include "platform/Allocator.h"
#include "clients/NetworkMonitor.h"
#include "core/GlossaryBuilder.h"
#include "core/Text.h"

namespace tovrin::app {

namespace {
constexpr const char* kRetryProviderID = "qwen3-asr-flash";

const QString kKept = QStringLiteral("重试失败，录音仍保留");
}  // namespace

void AppState::retryLatestRescue() {
  // Two quick clicks must not paste the same text twice.
  if (retryInFlight_) {
    qCInfo(lcState, "重试已在进行，忽略");
    setLastOutcome(QStringLiteral("重试进行中…"));
    return;
  }
  // The newest recording that can be read; a broken one never hides the older ones.
  std::optional<RescueStore::Item> item;
  QByteArray pcm;
  for (const RescueStore::Item& candidate : rescue_->items()) {
    if (!isWaitingTake(candidate)) continue;
    QFile file(candidate.path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    if (bytes.size() <= RescueStore::kHeaderBytes) continue;
    item = candidate;
    pcm = bytes.mid(RescueStore::kHeaderBytes);  // the header is not trusted, nor needed
    break;
  }
  if (!item) {
    setLastOutcome(QStringLiteral("没有可重试的录音"));
    return;
  }
  if (!networkMonitor().isOnline()) {
    setLastOutcome(QStringLiteral("仍然离线，无法重试"));
    return;
  }
  // The app in front now, before anything of ours may take its place.
  noteActiveWindow(services_.windows->frontmost());
  hud_->show(desktop::HUDPanel::Mode::processing(QStringLiteral("重试转写…")));
  setRetryInFlight(true);
  QPointer<AppState> self(this);
  async::launch(this, [this, self, item = *item, pcm]() -> QCoro::Task<void> {
    struct Done {
      QPointer<AppState> s;
      ~Done() {
        if (s) s->setRetryInFlight(false);
      }
    } done{self};
    co_await retry(item, pcm);
  });
}

void AppState::setRetryInFlight(bool running) {
  if (retryInFlight_ == running) return;
  retryInFlight_ = running;
  emit retryRunningChanged();
}

QCoro::Task<void> AppState::retry(RescueStore::Item item, QByteArray pcm) {
  QPointer<AppState> self(this);
  // Hides the HUD unless a dictation now shows its own state there.
  auto hideHUD = [this] {
    if (machine_.is<DictationState::Idle>() || machine_.is<DictationState::Failed>()) hud_->hide();
  };
  auto fail = [this, hideHUD](const QString& message) {
    hideHUD();
    setLastOutcome(message);
  };
  const bool command = item.mode == TakeMode::command;

  // What to ask, resolved now.
  const std::optional<ASRProviderConfig> asr = providerStore_->defaultASR();
  const ResolvedLLM llm = resolveDefaultLLM(*providerStore_);
  const QString account = recognitionAccount();
  const std::string baseURL = asr ? asr->baseURL : llm.config.baseURL;
  const std::string model = asr ? asr->model : std::string(kOneShotModel);
  ASRSessionConfig config;
  config.languageHints = {"zh", "en"};
  config.enableITN = settingsStore_->settings().enableITN;

  // Unlike a dictation, a retry without its key cannot succeed: it stops here.
  std::string key;
  bool keyRead = false;
  try {
    QString loaded = co_await keychain_->load(account);
    key = loaded.toStdString();
    keyRead = true;
  } catch (...) {
  }
  if (!self) co_return;
  if (!keyRead) {
    fail(kKept);
    co_return;
  }

  // A command rewrites what is selected in the app in front now: without a selection
  // there is nothing to rewrite, and the instruction must never be pasted as text.
  std::optional<platform::WindowInfo> commandTarget;
  QString selection;
  if (command) {
    commandTarget = co_await menuPasteTarget();
    if (!self) co_return;
    if (commandTarget) {
      auto read = selectionReader_->selectedTextViaAccessibility();
      const desktop::SelectionReader::AccessibilitySelection answer = co_await std::move(read);
      if (!self) co_return;
      if (answer.kind == desktop::SelectionReader::AccessibilitySelection::Kind::text) {
        selection = answer.text;
      } else if (answer.kind == desktop::SelectionReader::AccessibilitySelection::Kind::unavailable) {
        auto copy = selectionReader_->selectedTextByCopying();
        const std::optional<QString> copied = co_await std::move(copy);
        if (!self) co_return;
        selection = copied.value_or(QString());
      }
    }
    if (selection.isEmpty()) {
      qCInfo(lcState, "命令录音重试：没有选中的文本");
      fail(QStringLiteral("这是一条改写指令：请先选中要改写的文本再重试，录音仍保留"));
      co_return;
    }
  }

  std::optional<ASRResult> result;
  try {
    // The dictation's one-shot provider ("qwen3-asr-flash", "通义千问 ASR Flash"); a take
    // longer than one request may carry goes in pieces the service accepts.
    const RecognitionFactories::MakeOneShot make = services_.recognition.makeOneShot;
    auto recognize = recognizeInPieces([make, baseURL, model, key] { return make(baseURL, model, key); }, config, pcm);
    ASRResult finished = co_await std::move(recognize);
    result = std::move(finished);
  } catch (const std::exception& e) {
    qCWarning(lcState, "重试转写失败：%s", text::excerpt(e.what(), 200).c_str());
  } catch (...) {
    qCWarning(lcState, "重试转写失败");
  }
  if (!self) co_return;
  pcm.clear();  // a long take's audio is not held through the cleanup and the paste
  // The service answered: the audio counts, once, whatever becomes of the text (also a
  // text refused below: the service billed it).
  if (result) {
    usageStore_->tally().add(result->audioSeconds, 0, 0);
    publishUsage();
  }
  if (result && ASRResult::tooLongForAudio(result->text, result->audioSeconds)) {
    qCWarning(lcState, "重试识别结果过长（%zu 字节，音频 %.1fs），录音仍保留", result->text.size(),
              result->audioSeconds);
    result.reset();
    platform::returnFreedMemory();
  }
  if (!result) {
    fail(kKept);
    co_return;
  }

  // Nothing recognized: the recording holds no speech, and keeping it would make every
  // later retry pay for it again and hide the older recordings: the recording goes.
  if (text::trim(result->text).empty()) {
    rescue_->remove(item);
    publishRescueCount();
    fail(QStringLiteral("重试未识别到内容，已丢弃录音"));
    co_return;
  }
  if (command) {
    co_await retryCommand(item, *result, *commandTarget, selection, llm.config, key);
    if (self) hideHUDAfterRetry();
    co_return;
  }

  // The app the text is most likely for (a terminal gets one line).
  const std::optional<platform::WindowInfo> front = likelyMenuTarget();
  CleanupInput input;
  input.raw = result->text;
  input.glossary = GlossaryBuilder::glossary(result->text, dictionaryStore_->payload().entries, kGlossaryLimit);
  input.targetIsTerminal = front && desktop::TextInjector::isTerminal(front->appID);
  input.config = llm.config;
  input.apiKey = key;
  std::shared_ptr<clients::LLMProviding> languageModel = llm_;
  const QPointer<QObject> owner(this);  // named: no temporary inside co_await
  std::optional<CleanupOutcome> cleaned =
      co_await app::cleanup(cleanup_, *languageModel, std::move(input), wallClock_, owner);
  if (!self || !cleaned) co_return;
  if (cleaned->provenance.is<CleanupProvenance::Cleaned>()) tallyTokens(result->text, cleaned->text);

  // Into the app in front now (the user may have moved on while the model worked), or
  // the one the user was last in when a window of ours is in front; with neither, the
  // text waits on the clipboard and the user is told.
  const QString text = QString::fromStdString(cleaned->text);
  const MenuPaste paste = co_await pasteFromMenu(text);
  if (!self) co_return;
  const desktop::InjectionOutcome outcome = paste.outcome;
  std::optional<QString> appID;
  if (paste.target) appID = paste.target->appID;
  hideHUD();

  if (!retryDelivered(item, outcome, QStringLiteral("已复制到剪贴板"), QStringLiteral("重试成功，已复制到剪贴板")))
    co_return;
  recordRetry(item, *result, cleaned->text, cleaned->provenance, appID);
}

QCoro::Task<void> AppState::retryCommand(RescueStore::Item item, ASRResult instruction, platform::WindowInfo target,
                                         QString selection, LLMProviderConfig config, std::string key) {
  QPointer<AppState> self(this);
  std::shared_ptr<clients::LLMProviding> languageModel = llm_;
  const std::string selected = selection.toStdString();
  std::optional<std::string> rewrite = co_await commandEdit(*languageModel, selected, instruction.text, config, key);
  if (!self) co_return;
  if (rewrite) tallyTokens(instruction.text, *rewrite);
  if (!rewrite || *rewrite == selected) {
    setLastOutcome(QStringLiteral("重试改写失败，录音仍保留"));
    co_return;
  }

  // The rewrite replaces the selection it was made for, in its window, or nothing: with
  // that window no longer in front it waits on the clipboard, and the user is told.
  const QString text = QString::fromStdString(*rewrite);
  const std::optional<platform::WindowInfo> front = services_.windows->frontmost();
  desktop::InjectionOutcome outcome;
  bool focusLeft = false;
  if (!front || front->window != target.window) {
    qCInfo(lcState, "焦点已离开改写的窗口，改写结果留在剪贴板");
    focusLeft = true;
    QCoro::Task<desktop::InjectionOutcome> copy = injector_->leaveOnClipboard(text);
    outcome = co_await std::move(copy);
  } else {
    const std::optional<QString> appID = target.appID;
    const std::uint64_t window = target.window;
    const std::optional<QString> was = selection;
    QCoro::Task<desktop::InjectionOutcome> paste =
        pasteAlert_->armed(nullptr, [&] { return injector_->replaceSelection(text, was, appID, window); });
    outcome = co_await std::move(paste);
  }
  if (!self) co_return;
  const QString note = focusLeft ? QStringLiteral("原窗口已不在前台，改写结果已复制到剪贴板")
                                 : QStringLiteral("改写结果已复制到剪贴板，原文未改动");
  if (!retryDelivered(item, outcome, note, QStringLiteral("重试成功，") + note)) co_return;
  recordRetry(item, instruction, *rewrite, CleanupProvenance::cleaned(), target.appID);
}

void AppState::hideHUDAfterRetry() {
  if ((machine_.is<DictationState::Idle>() || machine_.is<DictationState::Failed>()) &&
      hud_->model()->mode().kind() == desktop::HUDMode::Kind::processing)
    hud_->hide();
}

bool AppState::retryDelivered(const RescueStore::Item& item, desktop::InjectionOutcome outcome,
                              const QString& clipboardNote, const QString& clipboardOutcome) {
  using desktop::InjectionOutcome;
  if (outcome == InjectionOutcome::blockedSecureInput || outcome == InjectionOutcome::cancelledByUser) {
    setLastOutcome(QStringLiteral("重试注入失败，录音仍保留"));
    return false;
  }
  if (outcome == InjectionOutcome::clipboardUnavailable) {
    setLastOutcome(QStringLiteral("写入剪贴板失败，录音仍保留"));
    return false;
  }
  rescue_->remove(item);
  publishRescueCount();
  if (outcome == InjectionOutcome::leftOnClipboard) {
    // Told on the HUD too: the menu that started the retry is gone. A dictation showing
    // its own state there keeps it.
    if (machine_.is<DictationState::Idle>() || machine_.is<DictationState::Failed>())
      hud_->show(desktop::HUDPanel::Mode::flash(clipboardNote));
    setLastOutcome(clipboardOutcome);
  } else {
    setLastOutcome(QStringLiteral("重试成功"));
  }
  return true;
}

void AppState::recordRetry(const RescueStore::Item& item, const ASRResult& result, const std::string& final,
                           const CleanupProvenance& provenance, const std::optional<QString>& pastedInto) {
  const SettingsSnapshot settings = settingsStore_->settings();
  std::optional<std::string> recordedApp;
  if (item.appBundleID) recordedApp = item.appBundleID->toStdString();
  std::optional<std::string> destination;
  if (pastedInto) destination = pastedInto->toStdString();
  // Text pasted into an excluded app leaves no trace, whichever app it was recorded in.
  if (!settings.historyEnabled || privacyExcluded(settings, recordedApp) || privacyExcluded(settings, destination))
    return;
  TranscriptRecord record;
  record.id = Uuid::random();
  record.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(item.date.toMSecsSinceEpoch()));
  record.raw = result.text;
  record.final = final;
  record.provenance = provenance;
  record.appBundleID = recordedApp;
  record.audioSeconds = result.audioSeconds;
  record.asrProviderID = kRetryProviderID;
  record.timings.recordMS = static_cast<std::int64_t>(std::trunc(result.audioSeconds * 1000));
  history_->append(record);
}

}  // namespace tovrin::app
