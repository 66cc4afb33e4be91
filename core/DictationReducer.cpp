/*
 * Implements the dictation state machine as a pure function of state, event and time. reduce
 * dispatches on the state (idle, recording, processing, failed) to one helper per state. Each
 * helper maps the event either to the next state plus an ordered list of effects for the caller to
 * carry out, or to nullopt when the event is ignored. Time enters only through `now`, which stamps
 * a recording's start and sets the failed state's expiry. The printers below render states,
 * events, effects and transitions for test messages and logs.
 */
#include "core/DictationReducer.h"

namespace tovrin {

namespace {

using State = DictationState;
using Event = DictationEvent;
using Effect = DictationEffect;
using Transition = std::optional<DictationTransition>;

std::vector<Effect> startEffects(SessionMode mode) {
  // The session context exists before audio starts; the selection is read last.
  std::vector<Effect> e{Effect::snapshotFrontmostApp(), Effect::startAudio(), Effect::showHUD(),
                        Effect::playSound(SoundCue::start)};
  // Only command mode appends captureSelection, after the start sound; a dictation session never
  // reads the selection.
  if (mode == SessionMode::command) e.push_back(Effect::captureSelection());
  return e;
}

// Shared by idle and failed, so a key press in either state starts a new recording in the pressed
// mode, stamped with `now`.
Transition startRecording(SessionMode mode, WallTime now) {
  return DictationTransition{State::recording(mode, now), startEffects(mode)};
}

// A key release, an interrupted tap and reaching the maximum duration all end a recording the same
// way.
bool isRelease(const Event& e) {
  return e.is<Event::KeyUp>() || e.is<Event::TapInterrupted>() || e.is<Event::MaxDurationReached>();
}

// Idle reacts only to KeyDown; every other event is ignored.
Transition fromIdle(const Event& event, WallTime now) {
  if (const auto* k = event.as<Event::KeyDown>()) return startRecording(k->mode, now);
  return std::nullopt;
}

Transition fromRecording(const State::Recording& rec, const Event& event, WallTime now) {
  // A hold shorter than holdThreshold is dropped silently (audio cancelled, HUD hidden, no sound);
  // a longer one moves to transcribing in the same mode.
  if (isRelease(event)) {
    // Integer ticks: a hold of exactly the threshold compares equal, whatever `now` is.
    if (now - rec.startedAt < DictationReducer::holdThreshold)
      return DictationTransition{State::idle(), {Effect::cancelAudio(), Effect::hideHUD()}};
    return DictationTransition{State::processing(rec.mode, ProcessingPhase::transcribing),
                               {Effect::stopAudioAndTranscribe()}};
  }
  // Escape while recording also cancels, but unlike a short hold it plays the cancel cue.
  if (event.is<Event::Escape>())
    return DictationTransition{
        State::idle(), {Effect::cancelAudio(), Effect::hideHUD(), Effect::playSound(SoundCue::cancel)}};
  if (event.is<Event::SelectionEmpty>()) {
    // SelectionEmpty ends only a command-mode recording, with a flashed notice; a dictation-mode
    // recording ignores it.
    if (rec.mode != SessionMode::command) return std::nullopt;
    return DictationTransition{State::idle(),
                               {Effect::cancelAudio(), Effect::hideHUD(),
                                Effect::flashHUD(DictationReducer::kSelectionEmptyMessage)}};
  }
  if (const auto* err = event.as<Event::Error>()) {
    // An error while recording goes to failed until now + failedLinger and schedules the expiry
    // that later arrives as FailedExpired; unlike an error during processing it records no
    // history.
    return DictationTransition{
        State::failed(err->message, now + DictationReducer::failedLinger),
        {Effect::cancelAudio(), Effect::flashHUD(err->message), Effect::playSound(SoundCue::error),
         Effect::scheduleFailedExpiry(DictationReducer::failedLinger)}};
  }
  return std::nullopt;
}

Transition fromProcessing(const State::Processing& proc, const Event& event, WallTime now) {
  // A new key press during processing keeps the state as it is and only flashes a notice.
  if (event.is<Event::KeyDown>())
    return DictationTransition{State{proc}, {Effect::flashHUD(DictationReducer::kStillProcessingMessage)}};
  if (const auto* err = event.as<Event::Error>()) {
    // A failure that reached processing still counts: it is recorded before the expiry timer.
    return DictationTransition{
        State::failed(err->message, now + DictationReducer::failedLinger),
        {Effect::flashHUD(err->message), Effect::playSound(SoundCue::error), Effect::recordHistory(),
         Effect::scheduleFailedExpiry(DictationReducer::failedLinger)}};
  }
  if (event.is<Event::Escape>()) {
    if (proc.phase == ProcessingPhase::injecting) return std::nullopt;  // the text is already on its way
    // Before injection, Escape cancels the whole pipeline rather than just the audio and returns
    // to idle.
    return DictationTransition{
        State::idle(), {Effect::cancelPipeline(), Effect::hideHUD(), Effect::playSound(SoundCue::cancel)}};
  }
  if (event.is<Event::AsrDone>()) {
    // The phase checks ignore a completion that arrives in the wrong phase, so processing advances
    // only transcribing, then cleaning, then injecting.
    if (proc.phase != ProcessingPhase::transcribing) return std::nullopt;
    return DictationTransition{State::processing(proc.mode, ProcessingPhase::cleaning),
                               {Effect::runCleanup()}};
  }
  if (event.is<Event::LlmDone>()) {
    if (proc.phase != ProcessingPhase::cleaning) return std::nullopt;
    return DictationTransition{State::processing(proc.mode, ProcessingPhase::injecting),
                               {Effect::runInjection()}};
  }
  // Injected is taken in any processing phase, not only injecting, and ends the session with a
  // history record and the done cue.
  if (event.is<Event::Injected>()) {
    return DictationTransition{
        State::idle(), {Effect::recordHistory(), Effect::hideHUD(), Effect::playSound(SoundCue::done)}};
  }
  return std::nullopt;
}

// A key press may start a new recording before the failed state expires; a FailedExpired that
// comes later is then ignored by the other states.
Transition fromFailed(const Event& event, WallTime now) {
  if (const auto* k = event.as<Event::KeyDown>()) return startRecording(k->mode, now);
  if (event.is<Event::FailedExpired>()) return DictationTransition{State::idle(), {Effect::hideHUD()}};
  return std::nullopt;
}

}  // namespace

std::optional<DictationTransition> DictationReducer::reduce(const DictationState& state,
                                                            const DictationEvent& event, WallTime now) {
  if (state.is<State::Idle>()) return fromIdle(event, now);
  if (const auto* r = state.as<State::Recording>()) return fromRecording(*r, event, now);
  if (const auto* p = state.as<State::Processing>()) return fromProcessing(*p, event, now);
  // Any state that is not idle, recording or processing is handled as failed.
  return fromFailed(event, now);
}

// ---- Printers for test messages and logs.

namespace {
// Prints milliseconds since the clock's epoch, so a time 1.5 s after the epoch prints as 1500ms.
void printTime(std::ostream& os, WallTime t) {
  os << std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() << "ms";
}
}  // namespace

std::ostream& operator<<(std::ostream& os, SessionMode m) {
  return os << (m == SessionMode::dictation ? "dictation" : "command");
}

std::ostream& operator<<(std::ostream& os, ProcessingPhase p) {
  switch (p) {
    case ProcessingPhase::transcribing:
      return os << "transcribing";
    case ProcessingPhase::cleaning:
      return os << "cleaning";
    case ProcessingPhase::injecting:
      return os << "injecting";
  }
  // Reached only for a value outside the named enumerators.
  return os << "?";
}

std::ostream& operator<<(std::ostream& os, SoundCue c) {
  switch (c) {
    case SoundCue::start:
      return os << "start";
    case SoundCue::done:
      return os << "done";
    case SoundCue::cancel:
      return os << "cancel";
    case SoundCue::error:
      return os << "error";
  }
  return os << "?";
}

std::ostream& operator<<(std::ostream& os, const DictationState& s) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, State::Idle>) {
          os << "idle";
        } else if constexpr (std::is_same_v<C, State::Recording>) {
          os << "recording(" << c.mode << ", startedAt: ";
          printTime(os, c.startedAt);
          os << ")";
        } else if constexpr (std::is_same_v<C, State::Processing>) {
          os << "processing(" << c.mode << ", " << c.phase << ")";
        } else {
          os << "failed(\"" << c.message << "\", until: ";
          printTime(os, c.until);
          os << ")";
        }
      },
      s.value);
  return os;
}

std::ostream& operator<<(std::ostream& os, const DictationEvent& e) {
  static constexpr const char* names[] = {
      "keyDown",        "error",   "keyUp",   "escape",   "tapInterrupted", "maxDurationReached",
      "selectionEmpty", "asrDone", "llmDone", "injected", "failedExpired"};
  // The name table is indexed by the variant's alternative position, so it must list the events in
  // the same order as DictationEvent's alternatives.
  os << names[e.value.index()];
  if (const auto* k = e.as<Event::KeyDown>()) os << "(" << k->mode << ")";
  if (const auto* err = e.as<Event::Error>()) os << "(\"" << err->message << "\")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const DictationEffect& e) {
  static constexpr const char* names[] = {"flashHUD",
                                          "playSound",
                                          "scheduleFailedExpiry",
                                          "startAudio",
                                          "stopAudioAndTranscribe",
                                          "cancelAudio",
                                          "snapshotFrontmostApp",
                                          "captureSelection",
                                          "runCleanup",
                                          "runInjection",
                                          "cancelPipeline",
                                          "showHUD",
                                          "hideHUD",
                                          "recordHistory"};
  // Indexed by alternative position like the event names, so this table must follow the order of
  // DictationEffect's alternatives.
  os << names[e.value.index()];
  if (const auto* f = e.as<Effect::FlashHUD>()) os << "(\"" << f->message << "\")";
  if (const auto* p = e.as<Effect::PlaySound>()) os << "(" << p->cue << ")";
  if (const auto* s = e.as<Effect::ScheduleFailedExpiry>()) os << "(" << s->after.count() << "ms)";
  return os;
}

std::ostream& operator<<(std::ostream& os, const DictationTransition& t) {
  os << t.next << " [";
  for (std::size_t i = 0; i < t.effects.size(); ++i) os << (i ? ", " : "") << t.effects[i];
  return os << "]";
}

std::ostream& operator<<(std::ostream& os, const std::optional<DictationTransition>& t) {
  // An ignored event, reduced to nullopt, prints as ignored.
  if (!t) return os << "ignored";
  return os << *t;
}

}  // namespace tovrin
