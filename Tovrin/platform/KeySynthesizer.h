#pragma once
// Synthetic key chords posted to whatever window has the keyboard focus.
// Modifiers the user still holds are released before a chord and pressed again after
// it, so the target sees exactly the chord.
#include <QString>

#include <qcoro/qcorotask.h>

namespace tovrin::platform {

enum class KeyChord {
  CtrlV,
  CtrlC,
  CtrlShiftV,
  CtrlShiftC,
  ShiftInsert,
};

QString chordName(KeyChord chord);  // "Ctrl+V", … for logs and tests

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  // False when no synthetic keys can be made here (no XTest, key not on the keyboard).
  virtual bool canSynthesize() const = 0;
  // Posts the chord: pressed at once, released 10 ms later (targets need the pause)
  // without holding the thread meanwhile. The task ends once the chord is up again:
  // true, or false when nothing could be posted. Chords never overlap: one asked for
  // while another is down goes out after it; with none down, the press is out before
  // post() first returns, so a caller that checked the focus just before is sure of it.
  // The release goes out even if the task is dropped.
  virtual QCoro::Task<bool> post(KeyChord chord) = 0;
};

}  // namespace tovrin::platform
