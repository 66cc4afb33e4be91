/*
 * Declares the value types of dictation: a state, an event and an effect, each a struct wrapping a
 * std::variant of small case structs with static factories and defaulted equality, so whole
 * transitions can be compared with ==. DictationTransition pairs the next state with an ordered
 * effect list, and DictationReducer is a non-instantiable holder of the timing constants, the
 * reducer's own messages and the static reduce. Stream output is declared for every enum, every
 * variant type, the transition and the optional result of reduce.
 */
#pragma once
// The dictation state machine: one pure transition function from (state, event, now)
// to the next state and the ordered effects the coordinator performs, or nothing
// when the event does not apply (the caller then keeps its state and does nothing).
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/VariantCase.h"

namespace tovrin {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Carried as a field by KeyDown, Recording and Processing; dictation is the default in each.
enum class SessionMode { dictation, command };
enum class ProcessingPhase { transcribing, cleaning, injecting };
enum class SoundCue { start, done, cancel, error };

// A default-constructed state holds Idle, because std::variant default-constructs its first
// alternative.
struct DictationState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Recording {
    SessionMode mode = SessionMode::dictation;
    WallTime startedAt;  // the key press
    bool operator==(const Recording&) const = default;
  };
  struct Processing {
    SessionMode mode = SessionMode::dictation;
    ProcessingPhase phase = ProcessingPhase::transcribing;
    bool operator==(const Processing&) const = default;
  };
  struct Failed {
    std::string message;
    // The defaulted operator== still includes `until`, so two Failed states with the same message
    // but different end times compare unequal.
    WallTime until;  // when the display ends; never compared by the reducer
    bool operator==(const Failed&) const = default;
  };
  using Case = std::variant<Idle, Recording, Processing, Failed>;
  // Exactly one case is active at a time; callers switch on it rather than on a separate tag.
  Case value;

  // idle() yields a state equal to a default-constructed one; the other factories build the case
  // in place so callers never spell the nested type.
  static DictationState idle() { return {Idle{}}; }
  static DictationState recording(SessionMode mode, WallTime startedAt) {
    return {Recording{mode, startedAt}};
  }
  static DictationState processing(SessionMode mode, ProcessingPhase phase) {
    return {Processing{mode, phase}};
  }
  // The message is taken by value and moved in, so passing a temporary costs no copy.
  static DictationState failed(std::string message, WallTime until) {
    return {Failed{std::move(message), until}};
  }

  TOVRIN_VARIANT_CASE_ACCESS

  bool operator==(const DictationState&) const = default;
};

// A default-constructed event is KeyDown in dictation mode, the first alternative with its default
// field.
struct DictationEvent {
  struct KeyDown {
    SessionMode mode = SessionMode::dictation;
    bool operator==(const KeyDown&) const = default;
  };
  struct Error {
    std::string message;  // user-facing, passed through unchanged
    bool operator==(const Error&) const = default;
  };
  struct KeyUp {
    bool operator==(const KeyUp&) const = default;
  };
  struct Escape {
    bool operator==(const Escape&) const = default;
  };
  struct TapInterrupted {
    bool operator==(const TapInterrupted&) const = default;
  };
  struct MaxDurationReached {
    bool operator==(const MaxDurationReached&) const = default;
  };
  struct SelectionEmpty {
    bool operator==(const SelectionEmpty&) const = default;
  };
  struct AsrDone {
    bool operator==(const AsrDone&) const = default;
  };
  struct LlmDone {
    bool operator==(const LlmDone&) const = default;
  };
  struct Injected {
    bool operator==(const Injected&) const = default;
  };
  struct FailedExpired {
    bool operator==(const FailedExpired&) const = default;
  };
  using Case = std::variant<KeyDown, Error, KeyUp, Escape, TapInterrupted, MaxDurationReached, SelectionEmpty,
                            AsrDone, LlmDone, Injected, FailedExpired>;
  // Exactly one case is active; KeyDown and Error are the only events that carry data.
  Case value;

  static DictationEvent keyDown(SessionMode mode) { return {KeyDown{mode}}; }
  static DictationEvent error(std::string message) { return {Error{std::move(message)}}; }
  static DictationEvent keyUp() { return {KeyUp{}}; }
  static DictationEvent escape() { return {Escape{}}; }
  static DictationEvent tapInterrupted() { return {TapInterrupted{}}; }
  static DictationEvent maxDurationReached() { return {MaxDurationReached{}}; }
  static DictationEvent selectionEmpty() { return {SelectionEmpty{}}; }
  static DictationEvent asrDone() { return {AsrDone{}}; }
  static DictationEvent llmDone() { return {LlmDone{}}; }
  static DictationEvent injected() { return {Injected{}}; }
  static DictationEvent failedExpired() { return {FailedExpired{}}; }

  TOVRIN_VARIANT_CASE_ACCESS

  bool operator==(const DictationEvent&) const = default;
};

// A default-constructed effect is FlashHUD with an empty message, the first alternative.
struct DictationEffect {
  struct FlashHUD {
    std::string message;
    bool operator==(const FlashHUD&) const = default;
  };
  struct PlaySound {
    // Defaults to start only so the case is default-constructible; the factory always sets it.
    SoundCue cue = SoundCue::start;
    bool operator==(const PlaySound&) const = default;
  };
  // Send failedExpired after this long.
  struct ScheduleFailedExpiry {
    // A zero default means an effect built without a duration would ask for expiry at once.
    std::chrono::milliseconds after{0};
    bool operator==(const ScheduleFailedExpiry&) const = default;
  };
  struct StartAudio {
    bool operator==(const StartAudio&) const = default;
  };
  struct StopAudioAndTranscribe {
    bool operator==(const StopAudioAndTranscribe&) const = default;
  };
  struct CancelAudio {
    bool operator==(const CancelAudio&) const = default;
  };
  struct SnapshotFrontmostApp {
    bool operator==(const SnapshotFrontmostApp&) const = default;
  };
  struct CaptureSelection {
    bool operator==(const CaptureSelection&) const = default;
  };
  struct RunCleanup {
    bool operator==(const RunCleanup&) const = default;
  };
  struct RunInjection {
    bool operator==(const RunInjection&) const = default;
  };
  struct CancelPipeline {
    bool operator==(const CancelPipeline&) const = default;
  };
  struct ShowHUD {
    bool operator==(const ShowHUD&) const = default;
  };
  struct HideHUD {
    bool operator==(const HideHUD&) const = default;
  };
  struct RecordHistory {
    bool operator==(const RecordHistory&) const = default;
  };
  using Case = std::variant<FlashHUD, PlaySound, ScheduleFailedExpiry, StartAudio, StopAudioAndTranscribe,
                            CancelAudio, SnapshotFrontmostApp, CaptureSelection, RunCleanup, RunInjection,
                            CancelPipeline, ShowHUD, HideHUD, RecordHistory>;
  Case value;

  static DictationEffect flashHUD(std::string message) { return {FlashHUD{std::move(message)}}; }
  static DictationEffect playSound(SoundCue cue) { return {PlaySound{cue}}; }
  static DictationEffect scheduleFailedExpiry(std::chrono::milliseconds after) {
    return {ScheduleFailedExpiry{after}};
  }
  static DictationEffect startAudio() { return {StartAudio{}}; }
  static DictationEffect stopAudioAndTranscribe() { return {StopAudioAndTranscribe{}}; }
  static DictationEffect cancelAudio() { return {CancelAudio{}}; }
  static DictationEffect snapshotFrontmostApp() { return {SnapshotFrontmostApp{}}; }
  static DictationEffect captureSelection() { return {CaptureSelection{}}; }
  static DictationEffect runCleanup() { return {RunCleanup{}}; }
  static DictationEffect runInjection() { return {RunInjection{}}; }
  static DictationEffect cancelPipeline() { return {CancelPipeline{}}; }
  static DictationEffect showHUD() { return {ShowHUD{}}; }
  static DictationEffect hideHUD() { return {HideHUD{}}; }
  static DictationEffect recordHistory() { return {RecordHistory{}}; }

  TOVRIN_VARIANT_CASE_ACCESS

  bool operator==(const DictationEffect&) const = default;
};

// The defaulted == compares `next` and then `effects` element by element, so the same effects in
// another order do not match.
struct DictationTransition {
  DictationState next;
  std::vector<DictationEffect> effects;  // in the order they must be performed

  bool operator==(const DictationTransition&) const = default;
};

// The deleted constructor leaves only the static members usable; the type serves as a namespace.
struct DictationReducer {
  DictationReducer() = delete;

  // A hold shorter than this is cancelled silently; exactly this long is transcribed.
  static constexpr std::chrono::milliseconds holdThreshold{300};
  // How long a failure stays on display.
  static constexpr std::chrono::milliseconds failedLinger{2500};

  // The messages the reducer itself produces.
  static constexpr const char* kStillProcessingMessage = "上一条还在处理中…";
  // These constexpr pointers refer to string literals of static storage duration, so they stay
  // valid for the whole run and can be turned into the std::string that FlashHUD and Failed hold.
  static constexpr const char* kSelectionEmptyMessage = "未选中文本 — 先选中文本再按命令键";

  // nullopt: the event does not apply in this state; keep the state, perform nothing.
  static std::optional<DictationTransition> reduce(const DictationState& state, const DictationEvent& event,
                                                   WallTime now);
};

std::ostream& operator<<(std::ostream& os, SessionMode m);
std::ostream& operator<<(std::ostream& os, ProcessingPhase p);
std::ostream& operator<<(std::ostream& os, SoundCue c);
std::ostream& operator<<(std::ostream& os, const DictationState& s);
std::ostream& operator<<(std::ostream& os, const DictationEvent& e);
std::ostream& operator<<(std::ostream& os, const DictationEffect& e);
std::ostream& operator<<(std::ostream& os, const DictationTransition& t);
// Prints both outcomes of reduce, including the nullopt "does not apply" case.
std::ostream& operator<<(std::ostream& os, const std::optional<DictationTransition>& t);

}  // namespace tovrin
