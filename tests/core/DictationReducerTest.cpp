/*
 * Tests DictationReducer::reduce, a pure function of state, event and current wall time. It
 * returns either nothing, meaning the event is ignored, or a transition holding the next state and
 * an ordered list of effects. The matrix test crosses every listed state with every event, checks
 * the cells named in a table, and requires all other cells to be ignored. The remaining tests pin
 * the 300 ms hold threshold, the failure message and its deadline, a full run through every phase,
 * and the printed forms that failure messages rely on.
 */
#include "core/DictationReducer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace tovrin;
using namespace std::chrono;
using S = DictationState;
using E = DictationEvent;
using F = DictationEffect;
using Phase = ProcessingPhase;
using Mode = SessionMode;

namespace {

// Byte for byte, written as escapes so an editor cannot swap the ellipsis or dash.
const std::string kStillProcessing =
    "\xE4\xB8\x8A\xE4\xB8\x80\xE6\x9D\xA1\xE8\xBF\x98\xE5\x9C\xA8\xE5\xA4\x84\xE7\x90\x86\xE4\xB8\xAD\xE2\x80"
    "\xA6";
// Text flashed when a command recording reports that no text is selected. It is compared byte for
// byte like kStillProcessing.
const std::string kSelectionEmpty =
    "\xE6\x9C\xAA\xE9\x80\x89\xE4\xB8\xAD\xE6\x96\x87\xE6\x9C\xAC \xE2\x80\x94 "
    "\xE5\x85\x88\xE9\x80\x89\xE4\xB8\xAD\xE6\x96\x87\xE6\x9C\xAC\xE5\x86\x8D\xE6\x8C\x89\xE5\x91\xBD\xE4\xBB"
    "\xA4\xE9\x94\xAE";

// A realistic wall-clock instant, where a double of seconds would lose the exact 0.3.
const WallTime t0 = WallTime{} + seconds{1'765'000'000} + milliseconds{123};
// Four seconds after t0, so recordings started at t0 are well past the hold threshold and release
// into transcribing. Failure deadlines in the matrix count from here.
const WallTime tNow = t0 + seconds{4};

// Formats through operator<<, so traces and printer tests compare against the same text shown in
// failure messages.
std::string str(const auto& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Effect order matters, because transitions compare as whole lists. A command start is a dictation
// start with captureSelection appended last.
std::vector<F> startDictation() {
  return {F::snapshotFrontmostApp(), F::startAudio(), F::showHUD(), F::playSound(SoundCue::start)};
}
std::vector<F> startCommand() {
  auto e = startDictation();
  e.push_back(F::captureSelection());
  return e;
}

struct NamedState {
  std::string name;
  S state;
};
struct NamedEvent {
  std::string name;
  E event;
};

}  // namespace

TEST(DictationReducer, WholeStateEventMatrix) {
  const std::vector<NamedState> states = {
      {"idle", S::idle()},
      {"recording(d)", S::recording(Mode::dictation, t0)},
      {"recording(c)", S::recording(Mode::command, t0)},
      {"processing(d,transcribing)", S::processing(Mode::dictation, Phase::transcribing)},
      {"processing(d,cleaning)", S::processing(Mode::dictation, Phase::cleaning)},
      {"processing(d,injecting)", S::processing(Mode::dictation, Phase::injecting)},
      {"processing(c,transcribing)", S::processing(Mode::command, Phase::transcribing)},
      {"processing(c,cleaning)", S::processing(Mode::command, Phase::cleaning)},
      {"processing(c,injecting)", S::processing(Mode::command, Phase::injecting)},
      {"failed", S::failed("旧错误", t0 + milliseconds{2500})},
      {"failed(expired long ago)", S::failed("x", WallTime{})},
  };
  const std::vector<NamedEvent> events = {
      {"keyDown(d)", E::keyDown(Mode::dictation)},
      {"keyDown(c)", E::keyDown(Mode::command)},
      {"error", E::error("网络错误（请重试）")},
      {"keyUp", E::keyUp()},
      {"escape", E::escape()},
      {"tapInterrupted", E::tapInterrupted()},
      {"maxDurationReached", E::maxDurationReached()},
      {"selectionEmpty", E::selectionEmpty()},
      {"asrDone", E::asrDone()},
      {"llmDone", E::llmDone()},
      {"injected", E::injected()},
      {"failedExpired", E::failedExpired()},
  };

  // The deadline is the time passed to reduce plus the 2500 ms linger, not anything stored in the
  // prior state.
  const auto failedNow = S::failed("网络错误（请重试）", tNow + milliseconds{2500});
  const auto cancelled = std::vector<F>{F::cancelAudio(), F::hideHUD(), F::playSound(SoundCue::cancel)};
  const auto pipelineCancelled =
      std::vector<F>{F::cancelPipeline(), F::hideHUD(), F::playSound(SoundCue::cancel)};
  const auto finished = std::vector<F>{F::recordHistory(), F::hideHUD(), F::playSound(SoundCue::done)};
  const auto recordingFailed = std::vector<F>{F::cancelAudio(), F::flashHUD("网络错误（请重试）"),
                                              F::playSound(SoundCue::error), F::scheduleFailedExpiry(2500ms)};
  const auto processingFailed =
      std::vector<F>{F::flashHUD("网络错误（请重试）"), F::playSound(SoundCue::error), F::recordHistory(),
                     F::scheduleFailedExpiry(2500ms)};
  // A key press during processing keeps the exact state and only flashes the busy message.
  const auto busy = std::vector<F>{F::flashHUD(kStillProcessing)};

  // Every cell that applies; every other cell must be ignored.
  std::map<std::pair<std::string, std::string>, DictationTransition> applies;
  // Both failed states accept a new key press like idle, including one whose display has not yet
  // expired.
  for (const std::string idleLike : {"idle", "failed", "failed(expired long ago)"}) {
    applies[{idleLike, "keyDown(d)"}] = {S::recording(Mode::dictation, tNow), startDictation()};
    applies[{idleLike, "keyDown(c)"}] = {S::recording(Mode::command, tNow), startCommand()};
  }
  // failedExpired applies only in failed states. An expiry arriving after a new recording has
  // started is therefore ignored.
  for (const std::string failed : {"failed", "failed(expired long ago)"})
    applies[{failed, "failedExpired"}] = {S::idle(), {F::hideHUD()}};
  for (auto [name, mode] :
       {std::pair{"recording(d)", Mode::dictation}, std::pair{"recording(c)", Mode::command}}) {
    // All three release events end a recording the same way once it was held past the threshold.
    for (const std::string release : {"keyUp", "tapInterrupted", "maxDurationReached"})
      applies[{name, release}] = {S::processing(mode, Phase::transcribing), {F::stopAudioAndTranscribe()}};
    applies[{name, "escape"}] = {S::idle(), cancelled};
    // A recording error cancels the audio. A processing error instead records history, because the
    // pipeline has already produced something worth logging.
    applies[{name, "error"}] = {failedNow, recordingFailed};
  }
  // Only a command recording reacts to selectionEmpty. It stops without the cancel sound.
  applies[{"recording(c)", "selectionEmpty"}] = {
      S::idle(), {F::cancelAudio(), F::hideHUD(), F::flashHUD(kSelectionEmpty)}};
  for (auto mode : {Mode::dictation, Mode::command}) {
    const std::string m = mode == Mode::dictation ? "d" : "c";
    for (auto [phaseName, phase] :
         {std::pair{"transcribing", Phase::transcribing}, std::pair{"cleaning", Phase::cleaning},
          std::pair{"injecting", Phase::injecting}}) {
      const std::string name = "processing(" + m + "," + phaseName + ")";
      applies[{name, "keyDown(d)"}] = {S::processing(mode, phase), busy};
      applies[{name, "keyDown(c)"}] = {S::processing(mode, phase), busy};
      applies[{name, "error"}] = {failedNow, processingFailed};
      // injected applies in every phase, not only injecting, and always finishes with history and
      // the done sound.
      applies[{name, "injected"}] = {S::idle(), finished};
      // Escape cancels transcribing and cleaning, but is ignored once injection has begun.
      if (phase != Phase::injecting) applies[{name, "escape"}] = {S::idle(), pipelineCancelled};
    }
    // The phase-advancing events apply only in their own phase: asrDone only in transcribing,
    // llmDone only in cleaning.
    applies[{"processing(" + m + ",transcribing)", "asrDone"}] = {S::processing(mode, Phase::cleaning),
                                                                  {F::runCleanup()}};
    applies[{"processing(" + m + ",cleaning)", "llmDone"}] = {S::processing(mode, Phase::injecting),
                                                              {F::runInjection()}};
  }

  std::size_t applied = 0, ignored = 0;
  for (const auto& s : states) {
    for (const auto& e : events) {
      SCOPED_TRACE(s.name + " × " + e.name);
      const auto got = DictationReducer::reduce(s.state, e.event, tNow);
      const auto it = applies.find({s.name, e.name});
      if (it == applies.end()) {
        EXPECT_FALSE(got.has_value()) << "expected ignored, got " << got;
        ++ignored;
      } else {
        ASSERT_TRUE(got.has_value()) << "expected " << it->second << ", got ignored";
        EXPECT_EQ(*got, it->second) << "got      " << *got << "\nexpected " << it->second;
        ++applied;
      }
    }
  }
  // If a table key named a state or event missing from the lists, it would never be looked up, and
  // applied would fall short of the table size.
  EXPECT_EQ(applied, applies.size());  // no table row names a missing cell
  EXPECT_EQ(applied + ignored, states.size() * events.size());
}

// A release at exactly 300 ms counts as a hold and goes on to transcribing. Anything shorter
// cancels with no sound and no message, including a zero duration and a negative one from a clock
// stepped back. Twenty minutes still transcribes. The rows run for every release event and three
// start times.
TEST(DictationReducer, HoldThresholdComparesExactly) {
  static_assert(DictationReducer::holdThreshold == milliseconds{300});
  static_assert(DictationReducer::failedLinger == milliseconds{2500});
  struct Row {
    const char* what;
    WallTime::duration held;
    bool transcribed;
  };
  const Row rows[] = {
      {"exactly 0.3 s", 300ms, true},
      {"0.29 s", 290ms, false},
      {"one tick short", duration_cast<WallTime::duration>(300ms) - WallTime::duration{1}, false},
      {"one tick over", duration_cast<WallTime::duration>(300ms) + WallTime::duration{1}, true},
      {"instant", 0ms, false},
      {"clock stepped back", -5s, false},
      {"twenty minutes", 1200s, true},
  };
  // The epoch start makes the clock-stepped-back row land before the epoch itself.
  for (const WallTime start : {t0, WallTime{} + 1000s, WallTime{}}) {
    for (const auto& r : rows) {
      for (const auto& release : {E::keyUp(), E::tapInterrupted(), E::maxDurationReached()}) {
        SCOPED_TRACE(std::string(r.what) + " / " + str(release));
        const auto got =
            DictationReducer::reduce(S::recording(Mode::command, start), release, start + r.held);
        ASSERT_TRUE(got.has_value());
        if (r.transcribed) {
          EXPECT_EQ(*got, (DictationTransition{S::processing(Mode::command, Phase::transcribing),
                                               {F::stopAudioAndTranscribe()}}));
        } else {
          EXPECT_EQ(*got, (DictationTransition{S::idle(),
                                               {F::cancelAudio(), F::hideHUD()}}));  // no sound, no message
        }
      }
    }
  }
}

// The failure carries its message and a deadline 2500 ms after now. A key press one second later
// starts recording at once. The expiry arriving at the old deadline is then ignored, because the
// state is no longer failed.
TEST(DictationReducer, FailureCarriesTheMessageAndItsDeadline) {
  const std::string message = "没有录到声音（麦克风无输入）";
  const auto got = DictationReducer::reduce(S::recording(Mode::dictation, t0), E::error(message), tNow);
  ASSERT_TRUE(got.has_value());
  const auto* failed = got->next.as<S::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, message);
  EXPECT_EQ(failed->until - tNow, milliseconds{2500});
  // A new key press during the display starts at once; the late expiry is then ignored.
  const auto again = DictationReducer::reduce(got->next, E::keyDown(Mode::dictation), tNow + 1s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->next.is<S::Recording>());
  EXPECT_FALSE(DictationReducer::reduce(again->next, E::failedExpired(), tNow + 2500ms).has_value());
}

// Each event arrives 400 ms after the previous one. The key is therefore held past the threshold
// and the run reaches transcribing, cleaning, injecting and idle in turn.
TEST(DictationReducer, AFullDictationRunsThroughEveryPhase) {
  S s = S::idle();
  WallTime now = t0;
  std::vector<std::string> trace;
  for (const auto& e : {E::keyDown(Mode::dictation), E::keyUp(), E::asrDone(), E::llmDone(), E::injected()}) {
    const auto r = DictationReducer::reduce(s, e, now);
    ASSERT_TRUE(r.has_value()) << s << " × " << e;
    s = r->next;
    trace.push_back(str(s));
    now += 400ms;
  }
  EXPECT_EQ(trace.back(), "idle");
  EXPECT_EQ(trace[1], "processing(dictation, transcribing)");
  EXPECT_EQ(trace[3], "processing(dictation, injecting)");
}

// These strings appear in the matrix's failure messages. An ignored result prints as "ignored",
// and a transition prints as the state followed by its bracketed effects.
TEST(DictationReducer, PrintersNameCasesAndPayloads) {
  EXPECT_EQ(str(F::flashHUD("x")), "flashHUD(\"x\")");
  EXPECT_EQ(str(F::playSound(SoundCue::cancel)), "playSound(cancel)");
  EXPECT_EQ(str(F::scheduleFailedExpiry(2500ms)), "scheduleFailedExpiry(2500ms)");
  EXPECT_EQ(str(E::keyDown(Mode::command)), "keyDown(command)");
  EXPECT_EQ(str(std::optional<DictationTransition>{}), "ignored");
  EXPECT_EQ(str(DictationTransition{S::idle(), {F::hideHUD()}}), "idle [hideHUD]");
}
