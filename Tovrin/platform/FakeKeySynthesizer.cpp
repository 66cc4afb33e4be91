#include "platform/FakeKeySynthesizer.h"

namespace tovrin::platform {

QCoro::Task<bool> FakeKeySynthesizer::post(KeyChord chord) {
  ++attempts;
  if (!available) co_return false;
  posted.push_back(chord);
  if (journal) journal->append(QStringLiteral("keys.") + chordName(chord));
  if (onPost) onPost(chord);
  if (gap.count() > 0) {
    async::Clock& waitOn = *clock;
    co_await async::sleepFor(gap, waitOn);
  }
  ++released;
  if (journal) journal->append(QStringLiteral("keys.up"));
  co_return true;
}

}  // namespace tovrin::platform
