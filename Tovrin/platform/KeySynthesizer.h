#pragma once
// Synthetic key chords posted to whatever window has the keyboard focus.
// Modifiers the user still holds are released before a chord and pressed again after
// it, so the target sees exactly the chord.
#include <QString>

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
  // Posts the chord (press, a 10 ms pause, release). False when nothing could be posted.
  virtual bool post(KeyChord chord) = 0;
};

}  // namespace tovrin::platform
