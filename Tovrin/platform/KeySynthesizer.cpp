#include "platform/KeySynthesizer.h"

namespace tovrin::platform {

QString chordName(KeyChord chord) {
  switch (chord) {
    case KeyChord::CtrlV: return QStringLiteral("Ctrl+V");
    case KeyChord::CtrlC: return QStringLiteral("Ctrl+C");
    case KeyChord::CtrlShiftV: return QStringLiteral("Ctrl+Shift+V");
    case KeyChord::CtrlShiftC: return QStringLiteral("Ctrl+Shift+C");
    case KeyChord::ShiftInsert: return QStringLiteral("Shift+Insert");
  }
  return QString();
}

}  // namespace tovrin::platform
