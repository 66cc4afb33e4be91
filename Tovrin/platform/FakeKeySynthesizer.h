#pragma once
// Records every chord it is asked to post; can be told to fail.
#include <QStringList>

#include <functional>
#include <vector>

#include "platform/KeySynthesizer.h"

namespace tovrin::platform {

class FakeKeySynthesizer final : public KeySynthesizer {
 public:
  bool available = true;  // canSynthesize(); when false, post() fails
  std::vector<KeyChord> posted;  // chords actually posted
  int attempts = 0;
  std::function<void(KeyChord)> onPost;  // the "target app" reacting to a posted chord
  QStringList* journal = nullptr;

  bool canSynthesize() const override { return available; }
  bool post(KeyChord chord) override;
};

}  // namespace tovrin::platform
