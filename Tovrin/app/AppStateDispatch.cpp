// The engine room: events through the state machine, and the effects that belong to the
// recording itself (audio, the recording limit, the failure display, the bookkeeping).
#include <QThread>
#include <QtEndian>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/AppLogging.h"
#include "app/AppState.h"
#include "clients/CurlLibrary.h"
#include "core/Text.h"
#include "core/Uuid.h"
#include "platform/SoundPlayer.h"
#include "platform/WindowSystem.h"

namespace tovrin::app {

namespace {

platform::SoundCue platformCue(SoundCue cue) {
  switch (cue) {
    case SoundCue::start: return platform::SoundCue::Tink;
    case SoundCue::done: return platform::SoundCue::Pop;
    case SoundCue::cancel: return platform::SoundCue::Bottle;
    case SoundCue::error: return platform::SoundCue::Basso;
  }
  return platform::SoundCue::Basso;
}

const QString kTranscribing = QStringLiteral("转写中…");

}  // namespace

// ---- Sending events

void AppState::send(const DictationEvent& event) { sendAt(event, now()); }

void AppState::sendAt(const DictationEvent& event, WallTime at) {
  Q_ASSERT(QThread::currentThread() == thread());
  std::optional<DictationTransition> t = DictationReducer::reduce(machine_, event, at);
  if (!t) return;
  if (event.is<DictationEvent::Escape>() && machine_.is<DictationState::Recording>())
    qCInfo(lcState, "录音中取消，听写已放弃");
  machine_ = t->next;
  syncPhase();
  // The list is ours (a copy), fixed now; nested sends run to their end inside perform.
  const DictationState reducedTo = t->next;
  const std::vector<DictationEffect> effects = std::move(t->effects);
  for (const DictationEffect& effect : effects) {
    if (effectObserver_) effectObserver_(effect);
    perform(effect);
    if (effectDoneObserver_) effectDoneObserver_(effect);
    // An effect that moved the machine on (a failed start sent `error`) leaves the rest
    // of this list without the state it was meant for: a recording look or start sound
    // after a failure would tell the user something records when nothing does.
    if (!(machine_ == reducedTo)) break;
  }
}

void AppState::syncPhase() {
  bool active = false;
  if (machine_.is<DictationState::Recording>()) {
    setPhase(Phase::recording());
    active = true;
  } else if (machine_.is<DictationState::Processing>()) {
    setPhase(Phase::processing());
    active = true;
  } else if (const auto* f = machine_.as<DictationState::Failed>()) {
    setPhase(Phase::failed(QString::fromStdString(f->message)));
  } else {
    setPhase(Phase::idle());
  }
  hotkeys_->setSessionActive(active);
}

void AppState::perform(const DictationEffect& effect) {
  using E = DictationEffect;
  if (const auto* f = effect.as<E::FlashHUD>()) {
    flashHUD(QString::fromStdString(f->message));
  } else if (const auto* p = effect.as<E::PlaySound>()) {
    playSound(p->cue);
  } else if (const auto* s = effect.as<E::ScheduleFailedExpiry>()) {
    scheduleFailedExpiry(s->after);
  } else if (effect.is<E::StartAudio>()) {
    // The take's requests need libcurl, which is not opened at launch: open it meanwhile.
    clients::openCurlAhead();
    startAudio();
  } else if (effect.is<E::StopAudioAndTranscribe>()) {
    stopAudioAndTranscribe();
  } else if (effect.is<E::CancelAudio>()) {
    cancelAudio();
  } else if (effect.is<E::SnapshotFrontmostApp>()) {
    snapshotFrontmostApp();
  } else if (effect.is<E::CaptureSelection>()) {
    captureSelection();
  } else if (effect.is<E::RunCleanup>()) {
    runCleanup();
  } else if (effect.is<E::RunInjection>()) {
    runInjection();
  } else if (effect.is<E::CancelPipeline>()) {
    ++generation_;
    cancelMaxDurationTimer();
    teardownStreaming();
    qCInfo(lcState, "听写已取消，放弃进行中的识别与润色请求");
    // On the next turn: the requests' ends run their own code, never inside this effect.
    async::launch([cancel = std::exchange(requestsCancel_, async::CancellationSource())]() mutable
                  -> QCoro::Task<void> {
      cancel.cancel();
      co_return;
    });
  } else if (effect.is<E::ShowHUD>()) {
    hud_->show(desktop::HUDMode::recording(session_.mode == SessionMode::command));
  } else if (effect.is<E::HideHUD>()) {
    hud_->hide();
  } else if (effect.is<E::RecordHistory>()) {
    recordHistory();
  }
}

void AppState::flashHUD(const QString& text) {
  hud_->show(desktop::HUDMode::flash(text));
  setLastOutcome(text);
}

void AppState::playSound(SoundCue cue) {
  if (!soundCuesEnabled_) return;
  services_.sounds->play(platformCue(cue));
}

// ---- The session context

void AppState::snapshotFrontmostApp() {
  session_ = SessionContext::fresh(now());
  ++recordingSerial_;
  selectionRead_.reset();
  if (const std::optional<platform::WindowInfo> front = services_.windows->frontmost()) {
    noteActiveWindow(front);
    session_.targetWindow = front->window;
    session_.targetSeen = front;
    if (!front->appID.isEmpty()) session_.targetBundleID = front->appID;
    if (!front->appName.isEmpty()) session_.appName = front->appName;
  }
  const std::optional<std::string> id =
      session_.targetBundleID ? std::optional<std::string>(session_.targetBundleID->toStdString()) : std::nullopt;
  session_.styleRule = AppStyleRules::rule(id, {});
  if (id) session_.allowPersist = !privacyExcluded(settingsStore_->settings(), id);
  if (const auto* rec = machine_.as<DictationState::Recording>()) {
    session_.mode = rec->mode;
    session_.recordStart = rec->startedAt;
  }
  qCInfo(lcState, "会话开始：%s → %s", session_.mode == SessionMode::command ? "命令模式" : "听写",
         session_.appName ? qUtf8Printable(*session_.appName) : "?");
}

platform::WindowPresence AppState::targetPresence() {
  if (session_.targetSeen) return services_.windows->presence(*session_.targetSeen);
  if (session_.targetWindow && services_.windows->isViewable(*session_.targetWindow))
    return platform::WindowPresence::shown;
  return platform::WindowPresence::gone;
}

void AppState::captureSelection() {
  // The selection is read from PRIMARY, which may take a moment; the recording goes on.
  const std::uint64_t serial = recordingSerial_;
  const std::uint64_t g = generation_;
  auto done = std::make_shared<async::Trigger>();
  selectionRead_ = done;
  QPointer<AppState> self(this);
  async::launch(this, [self, serial, g, done]() -> QCoro::Task<void> {
    auto read = self->selectionReader_->selectedTextViaAccessibility();
    const desktop::SelectionReader::AccessibilitySelection answer = co_await std::move(read);
    if (self && self->recordingSerial_ == serial && self->generation_ == g) self->applySelection(answer);
    done->fire();
  });
}

void AppState::applySelection(const desktop::SelectionReader::AccessibilitySelection& answer) {
  using Kind = desktop::SelectionReader::AccessibilitySelection::Kind;
  switch (answer.kind) {
    case Kind::empty:
      send(DictationEvent::selectionEmpty());
      break;
    case Kind::unavailable:
      session_.selectionPending = true;
      break;
    case Kind::text:
      session_.selection = answer.text;
      break;
  }
}

void AppState::upgradeToCommandMode() {
  const auto* rec = machine_.as<DictationState::Recording>();
  if (!rec || rec->mode != SessionMode::dictation) return;
  machine_ = DictationState::recording(SessionMode::command, rec->startedAt);
  session_.mode = SessionMode::command;
  qCInfo(lcState, "会话升级为命令模式");
  // A command is recognized one-shot from the whole take; the dictation's stream would
  // only keep painting its running text over the command look.
  teardownStreaming();
  hud_->show(desktop::HUDMode::recording(true));
  captureSelection();
}

// ---- Audio

void AppState::startAudio() {
  if (services_.mic.status() != MicStatus::authorized) {
    setMicAuthorized(false);
    send(DictationEvent::error("需要麦克风权限"));
    askForMicrophone();
    return;
  }
  const SettingsSnapshot& settings = settingsStore_->settings();
  const std::uint64_t g = generation_;
  // The stream takes chunks from the first buffer on: its sink is in place before the
  // recorder starts (the setup task only runs on a later turn).
  if (settings.streamingEnabled && session_.mode == SessionMode::dictation) startStreaming(g);
  try {
    recorder_->start();
  } catch (const clients::AudioRecorder::AudioError& e) {
    const QString text = e.description();
    send(DictationEvent::error((text.isEmpty() ? QStringLiteral("录音启动失败") : text).toStdString()));
    return;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    send(DictationEvent::error(text.empty() ? "录音启动失败" : text));
    return;
  }
  startRecordingTimers(settings.streamingEnabled ? std::chrono::milliseconds(kStreamingRecordingLimit)
                                                 : std::chrono::milliseconds(kRecordingLimit));
}

void AppState::askForMicrophone() {
  QPointer<AppState> self(this);
  auto request = services_.mic.request;
  auto openSettings = services_.mic.openSettings;
  async::launch(this, [self, request, openSettings]() -> QCoro::Task<void> {
    auto ask = request();
    const bool granted = co_await std::move(ask);
    if (!self) co_return;
    self->setMicAuthorized(granted);
    if (!granted) openSettings();
  });
}

void AppState::startRecordingTimers(std::chrono::milliseconds limit) {
  cancelMaxDurationTimer();
  const auto* rec = machine_.as<DictationState::Recording>();
  if (!rec) return;
  maxDurationTask_.emplace();
  const async::CancellationToken token = maxDurationTask_->token();
  const WallTime startedAt = rec->startedAt;
  const std::uint64_t g = generation_;
  QPointer<AppState> self(this);
  async::Clock* clock = &clock_;
  // The recording a timer belongs to: the same dictation generation and the same
  // recording start. A cancelled timer never sends anything.
  auto stillThisRecording = [self, g, startedAt] {
    if (!self || self->generation_ != g) return false;
    const auto* r = self->machine_.as<DictationState::Recording>();
    return r && r->startedAt == startedAt;
  };

  async::launch(this, [self, token, limit, clock, stillThisRecording]() -> QCoro::Task<void> {
    const bool elapsed = co_await async::sleepFor(limit, token, *clock);
    if (!elapsed || token.isCancelled() || !stillThisRecording()) co_return;
    qCInfo(lcState, "录音达到上限 %llds，按松开处理", static_cast<long long>(limit.count() / 1000));
    self->send(DictationEvent::maxDurationReached());
  });

  const std::chrono::milliseconds stall = services_.captureStallLimit;
  if (stall <= std::chrono::milliseconds::zero()) return;
  clients::AudioRecorder* recorder = recorder_.get();
  async::launch(this, [self, token, stall, clock, recorder, stillThisRecording]() -> QCoro::Task<void> {
    const std::chrono::milliseconds poll = std::max<std::chrono::milliseconds>(stall / 4, std::chrono::milliseconds(50));
    qsizetype lastSize = -1;
    auto lastGrowth = clock->now();
    for (;;) {
      if (!co_await async::sleepFor(poll, token, *clock)) co_return;
      if (token.isCancelled() || !stillThisRecording()) co_return;
      qsizetype size;
      {
        std::lock_guard l(recorder->lock);
        size = recorder->pcmBuffer.size();
      }
      // A device still opening (a headset switching profiles) has delivered nothing yet;
      // only one that delivered and then went quiet has stopped.
      if (size != lastSize || size == 0) {
        lastSize = size;
        lastGrowth = clock->now();
        continue;
      }
      if (clock->now() - lastGrowth < stall) continue;
      // The device stopped delivering: keep what was captured, as at a release.
      qCWarning(lcAudio, "输入设备已停止送出声音（%lld 字节后），按松开处理", static_cast<long long>(size));
      self->send(DictationEvent::keyUp());
      co_return;
    }
  });
}

void AppState::cancelMaxDurationTimer() {
  if (maxDurationTask_) maxDurationTask_->cancel();
}

std::int64_t AppState::pcmPeak(const QByteArray& pcm) {
  // Runs at the release over the whole take (38 MB for 20 minutes), so it must take a
  // few milliseconds: the highest and lowest sample over fixed-size blocks, a loop the
  // compiler turns into vector code.
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the blocks are read as host samples");
  constexpr qsizetype kBlock = 4096;
  const qsizetype samples = pcm.size() / 2;
  const char* bytes = pcm.constData();
  std::int16_t highest = 0, lowest = 0;
  qsizetype i = 0;
  for (; i + kBlock <= samples; i += kBlock) {
    std::int16_t block[kBlock];
    std::memcpy(block, bytes + 2 * i, sizeof block);
    std::int16_t hi = 0, lo = 0;
    for (qsizetype j = 0; j < kBlock; ++j) {
      hi = std::max(hi, block[j]);
      lo = std::min(lo, block[j]);
    }
    highest = std::max(highest, hi);
    lowest = std::min(lowest, lo);
  }
  for (; i < samples; ++i) {
    const std::int16_t v = qFromLittleEndian<qint16>(bytes + 2 * i);
    highest = std::max(highest, v);
    lowest = std::min(lowest, v);
  }
  // -32768 counts as 32767.
  return std::min<std::int32_t>(std::max<std::int32_t>(highest, -std::int32_t(lowest)), 32767);
}

void AppState::stopAudioAndTranscribe() {
  cancelMaxDurationTimer();
  // The sink stays until the recorder has stopped: the tail it flushes at stop belongs
  // to the stream as much as to the take.
  const QByteArray pcm = recorder_->stop();
  recorder_->setOnChunk(nullptr);
  // Nothing more will come: the feed may hand over what is queued and end.
  endChunkQueue();
  session_.pcm = pcm;
  session_.audioSeconds = static_cast<double>(pcm.size()) / kPCMBytesPerSecond;
  const std::int64_t peak = pcmPeak(pcm);
  qCInfo(lcState, "停止录音：%lld 字节，约 %.*fs，峰值 %lld/32767", static_cast<long long>(pcm.size()), 2,
         session_.audioSeconds, static_cast<long long>(peak));

  if (!pcm.isEmpty() && peak < kSilentPeak) {
    teardownStreaming();
    send(DictationEvent::error("没有录到声音（麦克风无输入）"));
    return;
  }
  if (session_.mode == SessionMode::dictation && streamingSession_ && !streamingFailed_) {
    hud_->showProcessing(kTranscribing);
    finishStreaming(stream_, generation_, pcm);
    return;
  }
  teardownStreaming();
  hud_->showProcessing(kTranscribing);
  transcribeOneShot(pcm);
}

void AppState::cancelAudio() {
  recorder_->setOnChunk(nullptr);
  recorder_->stop();
  recorder_->discardTake();
  cancelMaxDurationTimer();
  teardownStreaming();
}

// ---- The failure display

void AppState::scheduleFailedExpiry(std::chrono::milliseconds after) {
  const auto* failed = machine_.as<DictationState::Failed>();
  if (!failed) return;
  // The failure this expiry belongs to: a later failure keeps its own full display.
  const WallTime until = failed->until;
  const std::uint64_t g = generation_;
  QPointer<AppState> self(this);
  async::Clock* clock = &clock_;
  async::launch(this, [self, after, g, until, clock]() -> QCoro::Task<void> {
    co_await async::sleepFor(after, *clock);
    if (!self || self->generation_ != g) co_return;
    const auto* f = self->machine_.as<DictationState::Failed>();
    if (!f || f->until != until) co_return;
    self->send(DictationEvent::failedExpired());
  });
}

// ---- Bookkeeping

bool AppState::privacyExcluded(const SettingsSnapshot& settings, const std::optional<std::string>& appID) {
  if (!appID) return false;
  const auto& list = settings.privacyExcludedBundleIDs;
  return std::find(list.begin(), list.end(), *appID) != list.end();
}

void AppState::recordHistory() {
  // Usage is not counted here: a take counts when its recognition answers and a model
  // call when it answers, whatever the dictation comes to afterwards.

  // A take that produced no text leaves no line (its audio may wait for a retry, which
  // writes the line when it succeeds).
  if (text::trim(session_.raw).empty() && session_.cleaned.empty()) return;
  if (!session_.allowPersist || !settingsStore_->settings().historyEnabled) return;
  TranscriptRecord record;
  record.id = Uuid::random();
  record.date = session_.recordStart;
  record.raw = session_.raw;
  record.final = session_.cleaned;
  record.provenance = session_.provenance;
  if (session_.targetBundleID) record.appBundleID = session_.targetBundleID->toStdString();
  record.audioSeconds = session_.audioSeconds;
  record.asrProviderID = kOneShotModel;
  record.timings.recordMS = static_cast<std::int64_t>(std::trunc(session_.audioSeconds * 1000.0));
  record.timings.asrMS = session_.asrMS;
  record.timings.llmMS = session_.llmMS;
  record.timings.injectMS = session_.injectMS;
  history_->append(record);
}

}  // namespace tovrin::app
