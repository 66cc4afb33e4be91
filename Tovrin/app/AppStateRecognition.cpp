// Recognition: the realtime stream while the key is held, the one-shot request of the
// whole take, and what every recognition failure means for the user and the provider.
#include <QMetaObject>

#include <cerrno>
#include <utility>

#include "app/AppLogging.h"
#include "app/AppState.h"
#include "app/CleanupPipeline.h"
#include "clients/HttpSupport.h"
#include "platform/Allocator.h"
#include "clients/NetworkMonitor.h"
#include "core/GlossaryBuilder.h"
#include "core/Text.h"

namespace tovrin::app {

namespace {

bool blankText(const std::string& text) { return QString::fromStdString(text).trimmed().isEmpty(); }

std::int64_t elapsedMS(async::Clock::TimePoint since, async::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

// A failure message whose "…，已保存录音…" must not be said: the take was not kept, for
// `why` ("…，<why>"). Without that phrase the reason is added in brackets.
QString withoutKeptTake(const QString& message, const QString& why) {
  const QString saved = QStringLiteral("已保存录音");
  const qsizetype at = message.indexOf(saved);
  if (at < 0) return message + QStringLiteral("（") + why + QStringLiteral("）");
  return message.left(at) + why;
}

// The take could not be written ("…，录音未能保存", with the reason when it is a full disk).
QString unsavedMessage(const QString& message, const QString& error) {
  const bool full = error == RescueStore::describeWriteError(ENOSPC) || error == RescueStore::describeWriteError(EDQUOT);
  return withoutKeptTake(message, full ? error + QStringLiteral("，录音未能保存") : QStringLiteral("录音未能保存"));
}

// A privacy-excluded app: nothing of the take was written, so nothing can be retried.
QString privacyMessage(const QString& message) {
  return withoutKeptTake(message, QStringLiteral("隐私模式，未保留录音"));
}

}  // namespace

// The live stream's parts: the chunk queue the audio thread feeds, the feed task's
// end, and the session with its running-text connection once it connected.
struct AppState::LiveStream {
  async::Channel<QByteArray> chunks;  // unbounded: nothing captured before the connection is lost
  async::CancellationSource feedCancel;
  async::Trigger feedDone;
  bool feedStarted = false;
  std::shared_ptr<clients::ASRSession> session;
  QMetaObject::Connection partials;
  QMetaObject::Connection partialsEnd;
};

QString AppState::loggableText(const std::string& text) const {
  // Where the text goes is known only at the paste, and an app whose dictations must
  // leave no trace may take it then: until that moment the log gets its length alone.
  return QStringLiteral("%1 字").arg(text::graphemeCount(text));
}

QString AppState::recognitionAccount() const {
  if (auto asr = providerStore_->defaultASR()) return QString::fromStdString(asr->keychainAccount);
  if (auto llm = providerStore_->defaultLLM()) return QString::fromStdString(llm->keychainAccount);
  return QString::fromLatin1(kDefaultAccount);
}

// ---- Streaming

void AppState::startStreaming(std::uint64_t g) {
  streamingFailed_ = false;
  const std::uint64_t sg = ++streamGeneration_;
  auto stream = std::make_shared<LiveStream>();
  stream_ = stream;
  const async::Channel<QByteArray> chunks = stream->chunks;
  // Runs on the capture thread; once the queue is closed its pushes are dropped.
  recorder_->setOnChunk([chunks](const QByteArray& piece) { chunks.push(piece); });
  const QString account = recognitionAccount();

  QPointer<AppState> self(this);
  async::launch(this, [self, stream, account, g, sg]() -> QCoro::Task<void> {
    // A setup that no longer belongs to the current stream changes nothing: its failure
    // must not send a newer stream's good result to the one-shot path.
    auto current = [&] { return self && self->generation_ == g && self->streamGeneration_ == sg; };
    auto fail = [&](const QString& why) {
      if (!self || self->streamGeneration_ != sg) return;
      self->streamingFailed_ = true;
      // The take goes one-shot: stop queueing its chunks for a stream that never comes.
      self->recorder_->setOnChunk(nullptr);
      stream->chunks.close();
      if (!why.isEmpty()) qCInfo(lcState, "流式连接失败，松开后一次性识别：%s", qUtf8Printable(why));
    };

    // A recording that never started (or already ended) needs no key: reading it could
    // put an unlock prompt on screen after a failed key press.
    if (!current()) co_return;
    QString key;
    try {
      auto load = self->keychain_->load(account);
      key = co_await std::move(load);
    } catch (...) {
      fail({});  // silently: the take is recognized one-shot
      co_return;
    }
    if (self) self->noteKeyStoreAnswer(std::nullopt);
    if (!current()) co_return;

    const SettingsSnapshot& settings = self->settingsStore_->settings();
    ASRSessionConfig config{settings.languageHints, std::nullopt, settings.enableITN};
    std::shared_ptr<clients::ASRSession> session;
    try {
      auto connect = self->services_.recognition.connectRealtime(key.toStdString(), kRealtimeModel, config);
      session = co_await std::move(connect);
    } catch (const std::exception& e) {
      fail(QString::fromUtf8(e.what()));
      co_return;
    }
    if (!current()) {
      auto cancel = session->cancel();
      co_await std::move(cancel);
      co_return;
    }
    self->streamingSession_ = session;
    stream->session = session;

    // The running text, while this dictation is current.
    AppState* app = self.data();
    stream->partials = QObject::connect(
        session.get(), &clients::ASRSession::partial, app, [app, g](const ASRPartial& update) {
          if (app->generation_ != g) return;
          app->hud_->showProcessing(update.text.empty() ? QStringLiteral("聆听中…")
                                                        : QString::fromStdString(update.text));
        });
    std::weak_ptr<LiveStream> weakStream = stream;
    stream->partialsEnd = QObject::connect(session.get(), &clients::ASRSession::partialsFinished, app, [weakStream] {
      if (auto s = weakStream.lock()) QObject::disconnect(s->partials);
    });

    // The feed: every chunk, in order; queued ones first.
    stream->feedStarted = true;
    async::launch([stream, session]() -> QCoro::Task<void> {
      const async::CancellationToken token = stream->feedCancel.token();
      for (;;) {
        std::optional<QByteArray> chunk = co_await stream->chunks.next();
        if (!chunk || token.isCancelled()) break;
        auto send = session->send(clients::pcmChunk(*chunk));
        co_await std::move(send);
        if (token.isCancelled()) break;
      }
      stream->feedDone.fire();
    });
  });
}

void AppState::endChunkQueue() {
  if (stream_) stream_->chunks.close();
}

void AppState::teardownStreaming() {
  ++streamGeneration_;
  if (stream_) {
    std::shared_ptr<LiveStream> stream = std::move(stream_);
    stream->feedCancel.cancel();
    stream->chunks.close();
    QObject::disconnect(stream->partials);
    QObject::disconnect(stream->partialsEnd);
  }
  if (streamingSession_) {
    std::shared_ptr<clients::ASRSession> session = std::move(streamingSession_);
    async::launch([session]() -> QCoro::Task<void> {
      auto cancel = session->cancel();
      co_await std::move(cancel);
    });
  }
}

void AppState::finishStreaming(std::shared_ptr<LiveStream> stream, std::uint64_t g, QByteArray pcm) {
  QPointer<AppState> self(this);
  async::Clock* clock = &clock_;
  async::launch(this, [self, stream, g, pcm, clock]() -> QCoro::Task<void> {
    const auto started = clock->now();
    std::shared_ptr<clients::ASRSession> session = stream->session;
    // The end of the speech is still in the queue: let the feed hand it over before
    // the session is told the audio is complete.
    stream->chunks.close();
    bool drained = stream->feedDone.fired();
    if (!drained && stream->feedStarted) {
      auto feedEnd = [](std::shared_ptr<LiveStream> s) -> QCoro::Task<void> {
        async::Trigger done = s->feedDone;
        co_await done;
      };
      auto wait = feedEnd(stream);
      drained = co_await async::withTimeout(std::move(wait), kFeedDrainLimit, *clock);
    }
    if (!self || self->generation_ != g) co_return;
    if (!drained) {
      self->teardownStreaming();
      qCInfo(lcState, "流式失败，回退一次性：%s", "音频未能及时送完");
      self->transcribeOneShot(pcm);
      co_return;
    }

    std::optional<ASRResult> result;
    QString failure;
    try {
      auto finish = session->finish();
      result = co_await std::move(finish);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    if (!self || self->generation_ != g) co_return;
    self->teardownStreaming();
    if (!result) {
      qCInfo(lcState, "流式失败，回退一次性：%s", text::excerpt(failure.toStdString()).c_str());
      self->transcribeOneShot(pcm);
      co_return;
    }
    if (ASRResult::tooLongForAudio(result->text, self->session_.audioSeconds)) {
      qCWarning(lcState, "流式识别结果过长（%zu 字节，音频 %.1fs），回退一次性", result->text.size(),
                self->session_.audioSeconds);
      // Refused here, but the service heard the audio and bills it.
      self->countRecognizedTake();
      self->transcribeOneShot(pcm);
      co_return;
    }
    self->session_.recognized = true;
    self->authFailureStreak_ = 0;
    self->countRecognizedTake();
    if (blankText(result->text)) {
      self->transcribeOneShot(pcm);
      co_return;
    }
    self->session_.raw = result->text;
    self->session_.asrMS = elapsedMS(started, *clock);
    qCInfo(lcState, "流式 ASR（%lldms）：%s", static_cast<long long>(self->session_.asrMS),
           qUtf8Printable(self->loggableText(result->text)));
    self->send(DictationEvent::asrDone());
  });
  // The finish goes out first (next turn); the take's copy is written meanwhile, off this thread.
  keepTakeInFlight(pcm);
}

// ---- One-shot

void AppState::transcribeOneShot(QByteArray pcm) {
  // An empty take has nothing to save or send, online or not.
  if (pcm.isEmpty()) {
    send(DictationEvent::error("没有录到声音"));
    return;
  }
  if (!networkMonitor().isOnline()) {
    saveRescueAndFail(pcm, QStringLiteral("当前离线，已保存录音，联网后可重试"));
    return;
  }
  const std::uint64_t g = generation_;
  const std::optional<ASRProviderConfig> asr = providerStore_->defaultASR();
  const std::optional<LLMProviderConfig> llm = providerStore_->defaultLLM();
  const QString account = recognitionAccount();
  std::string baseURL;
  if (asr) baseURL = asr->baseURL;
  else if (llm) baseURL = llm->baseURL;
  else baseURL = ProviderPresets::makeDefaultLLM(kDefaultAccount).baseURL;
  const std::string model = asr ? asr->model : std::string(kOneShotModel);
  const SettingsSnapshot& settings = settingsStore_->settings();
  ASRSessionConfig config{settings.languageHints, GlossaryBuilder::asrContext(dictionaryStore_->payload().entries),
                          settings.enableITN};
  const SessionMode mode = session_.mode;
  const async::CancellationToken cancelled = requestsCancel_.token();

  QPointer<AppState> self(this);
  async::Clock* clock = &clock_;
  async::launch(this, [self, g, pcm, account, baseURL, model, config, mode, clock,
                       cancelled]() -> QCoro::Task<void> {
    const auto started = clock->now();
    if (mode == SessionMode::command) {
      // The selection read of the key press answers first; then, when it could not
      // read one, the copy fallback.
      if (std::shared_ptr<async::Trigger> read = self->selectionRead_; read && !read->fired()) {
        async::Trigger t = *read;
        co_await t;
        if (!self || self->generation_ != g) co_return;
      }
      if (self->session_.selectionPending && !self->session_.selection) {
        auto copy = self->selectionReader_->selectedTextByCopying();
        const std::optional<QString> copied = co_await std::move(copy);
        if (!self || self->generation_ != g) co_return;
        if (copied) self->session_.selection = *copied;
      }
      // Nothing selected (also a read that found the selection empty only after the
      // release): no command can run, so the instruction is not sent anywhere.
      if (!self->session_.selection) {
        self->recorder_->stop();
        self->recorder_->discardTake();
        self->send(DictationEvent::error("未选中文本"));
        co_return;
      }
    }

    std::optional<ASRResult> result;
    std::optional<ASRError> asrError;
    std::optional<KeychainError> keyFailure;
    QString otherError;
    try {
      auto load = self->keychain_->load(account);
      const QString key = co_await std::move(load);
      if (!self) co_return;
      self->noteKeyStoreAnswer(std::nullopt);
      // Given up while the key was read: nothing is sent.
      if (cancelled.isCancelled() || self->generation_ != g) co_return;
      // A take longer than one request may carry (a stream that fell back) goes in pieces.
      const RecognitionFactories::MakeOneShot make = self->services_.recognition.makeOneShot;
      const std::string apiKey = key.toStdString();
      auto recognize = recognizeInPieces([make, baseURL, model, apiKey] { return make(baseURL, model, apiKey); },
                                         config, pcm, cancelled);
      result = co_await std::move(recognize);
    } catch (const KeychainError& e) {
      keyFailure = e;
      otherError = QString::fromUtf8(e.what());
    } catch (const ASRException& e) {
      asrError = e.error;
    } catch (const std::exception& e) {
      otherError = QString::fromUtf8(e.what());
      if (otherError.isEmpty()) otherError = QStringLiteral("?");
    }
    if (!self) co_return;
    if (keyFailure) self->noteKeyStoreAnswer(keyFailure);
    if (self->generation_ != g) co_return;
    if (keyFailure && keyFailure->kind() == KeychainError::Kind::UnexpectedStatus) {
      // No request goes out without its key; the take waits for the store to come back.
      qCWarning(lcState, "读取 API key 失败：%s", qUtf8Printable(otherError));
      self->saveRescueAndFail(pcm, QStringLiteral("系统钥匙串不可用，已保存录音可重试"));
      co_return;
    }
    if (asrError) {
      self->handleASRError(*asrError, pcm);
      co_return;
    }
    if (!result) {
      qCWarning(lcState, "一次性识别失败：%s", text::excerpt(otherError.toStdString()).c_str());
      self->saveRescueAndFail(pcm, QStringLiteral("转写失败，已保存录音可重试"));
      co_return;
    }
    // A text its audio cannot carry is no transcript (a broken or hostile service): it
    // is neither logged, pasted nor kept, and the take waits for a retry.
    if (ASRResult::tooLongForAudio(result->text, self->session_.audioSeconds)) {
      qCWarning(lcState, "识别结果过长（%zu 字节，音频 %.1fs，上限 %zu 字），按识别失败处理",
                result->text.size(), self->session_.audioSeconds,
                ASRResult::codePointBoundFor(self->session_.audioSeconds));
      result.reset();
      platform::returnFreedMemory();
      // Refused here, but the service heard the audio and bills it.
      self->countRecognizedTake();
      self->saveRescueAndFail(pcm, QStringLiteral("转写结果异常，已保存录音可重试"));
      co_return;
    }
    self->session_.recognized = true;
    self->authFailureStreak_ = 0;
    self->countRecognizedTake();
    self->session_.raw = result->text;
    self->session_.asrMS = elapsedMS(started, *clock);
    qCInfo(lcState, "ASR 结果（%lldms）：%s", static_cast<long long>(self->session_.asrMS),
           qUtf8Printable(self->loggableText(result->text)));
    if (blankText(result->text)) {
      self->send(DictationEvent::error("没有识别到内容"));
      co_return;
    }
    self->send(DictationEvent::asrDone());
  });
  // The request is on its way (it starts on the next turn); the take's copy is written
  // meanwhile, off this thread.
  keepTakeInFlight(pcm);
}

void AppState::handleASRError(const ASRError& error, const QByteArray& pcm) {
  qCWarning(lcState, "识别失败：%s", text::excerpt(error.describe(), 200).c_str());
  if (const auto* a = error.as<ASRError::AccountIssue>()) {
    if (++authFailureStreak_ >= 2) setProviderHealth(ProviderHealth::accountIssue(a->code));
    saveRescueAndFail(pcm, QStringLiteral("账号欠费/额度用尽，已保存录音"));
  } else if (error.is<ASRError::Unauthorized>()) {
    if (++authFailureStreak_ >= 2) setProviderHealth(ProviderHealth::accountIssue("invalid_api_key"));
    saveRescueAndFail(pcm, QStringLiteral("API key 无效，已保存录音"));
  } else if (error.is<ASRError::RateLimited>()) {
    setProviderHealth(ProviderHealth::backoff(now() + kRateLimitBackoff));
    saveRescueAndFail(pcm, QStringLiteral("请求过于频繁，已保存录音"));
  } else if (const auto* t = error.as<ASRError::AudioTooLong>()) {
    send(DictationEvent::error("录音超过 " + std::to_string(t->limitSeconds) + " 秒上限"));
  } else {
    saveRescueAndFail(pcm, QStringLiteral("转写失败，已保存录音可重试"));
  }
}

void AppState::saveRescueAndFail(const QByteArray& pcm, const QString& message) {
  if (!session_.allowPersist) {
    send(DictationEvent::error(privacyMessage(message).toStdString()));
    return;
  }
  keepTakeInFlight(pcm);
  std::shared_ptr<RescueStore::PendingWrite> copy = takeCopy_;
  if (!copy) {  // nothing to keep (an empty take)
    send(DictationEvent::error(unsavedMessage(message, {}).toStdString()));
    return;
  }
  if (copy->finished()) {
    failKeepingTake(message);
    return;
  }
  // The take is reported kept only once its copy is on disk; meanwhile it is still being
  // processed (an Escape now drops it as any other end would).
  const std::uint64_t g = generation_;
  QPointer<AppState> self(this);
  async::launch(this, [self, copy, g, message]() -> QCoro::Task<void> {
    co_await copy->wait();
    if (!self || self->generation_ != g || self->takeCopy_ != copy) co_return;
    self->failKeepingTake(message);
  });
}

void AppState::failKeepingTake(const QString& message) {
  std::shared_ptr<RescueStore::PendingWrite> copy = std::exchange(takeCopy_, nullptr);
  takeInFlight_.reset();
  const bool kept = copy && copy->written();
  publishRescueCount();
  send(DictationEvent::error((kept ? message : unsavedMessage(message, copy ? copy->error() : QString())).toStdString()));
}

// ---- The take in flight

void AppState::keepTakeInFlight(const QByteArray& pcm) {
  if (takeInFlight_ || pcm.isEmpty() || !session_.allowPersist) return;
  const TakeMode mode = session_.mode == SessionMode::command ? TakeMode::command : TakeMode::dictation;
  takeCopy_ = rescue_->saveInBackground(pcm, session_.targetBundleID, mode);
  if (!takeCopy_) return;
  takeInFlight_ = takeCopy_->item();
  if (takeInFlightWatch_) return;
  // Every way out of processing ends the take: a failure that keeps the recording lets
  // go of it before it sends the failure; any other end (the text delivered, a failure
  // with nothing worth retrying, an Escape) removes it.
  takeInFlightWatch_ = connect(this, &AppState::phaseChanged, this, [this] {
    if (!machine_.is<DictationState::Processing>()) dropTakeInFlight();
  });
}

void AppState::dropTakeInFlight() {
  std::shared_ptr<RescueStore::PendingWrite> copy = std::exchange(takeCopy_, nullptr);
  if (std::optional<RescueStore::Item> item = std::exchange(takeInFlight_, std::nullopt)) {
    // A copy still being written goes as soon as it is on disk. It may land before its
    // writer's end removes it: until then it is not a waiting take (nor a menu row).
    if (copy) copy->discard();
    else rescue_->remove(*item);
    if (copy && !copy->finished()) {
      copiesBeingDropped_.insert(item->id);
      QPointer<AppState> self(this);
      async::launch(this, [self, copy, id = item->id]() -> QCoro::Task<void> {
        co_await copy->wait();
        if (!self) co_return;
        self->copiesBeingDropped_.erase(id);
        self->publishRescueCount();
      });
    }
    publishRescueCount();
  }
}

bool AppState::isWaitingTake(const RescueStore::Item& item) const {
  // The recording of a take still in flight belongs to that take; the copy of one that
  // ended is on its way out.
  return (!takeInFlight_ || item.id != takeInFlight_->id) && !copiesBeingDropped_.count(item.id);
}

void AppState::publishRescueCount() {
  int count = 0;
  for (const RescueStore::Item& item : rescue_->items())
    if (isWaitingTake(item)) ++count;
  setRescueCount(count);
}

void AppState::countRecognizedTake() {
  if (session_.usageCounted || session_.pcm.isEmpty()) return;
  session_.usageCounted = true;
  usageStore_->tally().add(session_.audioSeconds, 0, 0);
  publishUsage();
}

void AppState::tallyTokens(const std::string& input, const std::string& written) {
  usageStore_->tally().addTokens(static_cast<std::int64_t>(text::graphemeCount(input)) + 700,
                                 static_cast<std::int64_t>(text::graphemeCount(written)));
  publishUsage();
}

void AppState::publishUsage() {
  // Counted between the answer and the paste: the disk is not waited for.
  usageStore_->saveInBackground();
  setUsage(usageStore_->tally());
}

}  // namespace tovrin::app
