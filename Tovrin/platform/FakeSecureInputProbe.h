#pragma once
#include "platform/SecureInputProbe.h"

namespace tovrin::platform {

class FakeSecureInputProbe final : public SecureInputProbe {
 public:
  bool active = false;
  int probes = 0;
  bool isSecureInputActive() override {
    ++probes;
    return active;
  }
};

}  // namespace tovrin::platform
