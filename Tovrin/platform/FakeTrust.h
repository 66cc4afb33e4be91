#pragma once
// A trust answer set by the test; counts how often it was asked.
#include "platform/Trust.h"

#include <atomic>
#include <functional>

namespace tovrin::platform {

class FakeTrust final : public Trust {
 public:
  explicit FakeTrust(bool trusted = true) { setTrusted(trusted); }
  void setTrusted(bool on) {
    answer_ = {};
    answer_.displayOpens = on;
    answer_.displayName = QStringLiteral(":0");
    answer_.hasXTest = on;
    answer_.xiMajor = on ? 2 : 0;
    answer_.xiMinor = on ? 2 : 0;
  }
  void setProbe(TrustProbe p) { answer_ = std::move(p); }
  // When set, decides each answer (called with the number of earlier probes).
  void setScript(std::function<bool(int)> script) { script_ = std::move(script); }
  int probes() const { return probes_; }

  TrustProbe probe() override {
    const int n = probes_++;
    if (script_) setTrusted(script_(n));
    return answer_;
  }

 private:
  TrustProbe answer_;
  std::function<bool(int)> script_;
  std::atomic<int> probes_{0};
};

}  // namespace tovrin::platform
