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
    // The recording of a take still in flight belongs to that take.
    if (takeInFlight_ && candidate.id == takeInFlight_->id) continue;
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

  std::optional<ASRResult> result;
  try {
    // The dictation's one-shot provider ("qwen3-asr-flash", "通义千问 ASR Flash").
    std::shared_ptr<clients::ASRProvider> provider = services_.recognition.makeOneShot(baseURL, model, key);
    std::shared_ptr<clients::ASRSession> session = co_await provider->makeSession(config);
    PCMChunk chunk;
    chunk.pcm16k.assign(pcm.begin(), pcm.end());
    co_await session->send(std::move(chunk));
    ASRResult finished = co_await session->finish();
    result = std::move(finished);
  } catch (const std::exception& e) {
    qCWarning(lcState, "重试转写失败：%s", text::excerpt(e.what(), 200).c_str());
  } catch (...) {
    qCWarning(lcState, "重试转写失败");
  }
  if (!self) co_return;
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
  // The service answered: the audio counts, once, whatever becomes of the text.
  tallyUsage(result->audioSeconds, false, {}, {});

  // Nothing recognized: the recording holds no speech, and keeping it would make every
  // later retry pay for it again and hide the older recordings: the recording goes.
  if (text::trim(result->text).empty()) {
    rescue_->remove(item);
    publishRescueCount();
    fail(QStringLiteral("重试未识别到内容，已丢弃录音"));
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

  using desktop::InjectionOutcome;
  if (outcome == InjectionOutcome::blockedSecureInput || outcome == InjectionOutcome::cancelledByUser) {
    setLastOutcome(QStringLiteral("重试注入失败，录音仍保留"));
    co_return;
  }
  if (outcome == InjectionOutcome::clipboardUnavailable) {
    setLastOutcome(QStringLiteral("写入剪贴板失败，录音仍保留"));
    co_return;
  }

  rescue_->remove(item);
  publishRescueCount();
  if (outcome == InjectionOutcome::leftOnClipboard) {
    // Told on the HUD too: the menu that started the retry is gone. A dictation showing
    // its own state there keeps it.
    if (machine_.is<DictationState::Idle>() || machine_.is<DictationState::Failed>())
      hud_->show(desktop::HUDPanel::Mode::flash(QStringLiteral("已复制到剪贴板")));
    setLastOutcome(QStringLiteral("重试成功，已复制到剪贴板"));
  } else {
    setLastOutcome(QStringLiteral("重试成功"));
  }

  const SettingsSnapshot settings = settingsStore_->settings();
  std::optional<std::string> recordedApp;
  if (item.appBundleID) recordedApp = item.appBundleID->toStdString();
  std::optional<std::string> pastedInto;
  if (appID) pastedInto = appID->toStdString();
  // Text pasted into an excluded app leaves no trace, whichever app it was recorded in.
  if (!settings.historyEnabled || privacyExcluded(settings, recordedApp) || privacyExcluded(settings, pastedInto))
    co_return;
  TranscriptRecord record;
  record.id = Uuid::random();
  record.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(item.date.toMSecsSinceEpoch()));
  record.raw = result->text;
  record.final = cleaned->text;
  record.provenance = cleaned->provenance;
  record.appBundleID = recordedApp;
  record.audioSeconds = result->audioSeconds;
  record.asrProviderID = kRetryProviderID;
  record.timings.recordMS = static_cast<std::int64_t>(std::trunc(result->audioSeconds * 1000));
  history_->append(record);
}

}  // namespace tovrin::app
