#include "platform/SoundPlayer.h"

namespace tovrin::platform {

QString soundCueName(SoundCue cue) {
  switch (cue) {
    case SoundCue::Tink: return QStringLiteral("Tink");
    case SoundCue::Pop: return QStringLiteral("Pop");
    case SoundCue::Bottle: return QStringLiteral("Bottle");
    case SoundCue::Basso: return QStringLiteral("Basso");
  }
  return QString();
}

}  // namespace tovrin::platform
