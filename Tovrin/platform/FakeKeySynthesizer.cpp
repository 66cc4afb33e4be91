#include "platform/FakeKeySynthesizer.h"

namespace tovrin::platform {

bool FakeKeySynthesizer::post(KeyChord chord) {
  ++attempts;
  if (!available) return false;
  posted.push_back(chord);
  if (journal) journal->append(QStringLiteral("keys.") + chordName(chord));
  if (onPost) onPost(chord);
  return true;
}

}  // namespace tovrin::platform
