#pragma once
// Whether this process may watch the keyboard and post synthetic keys.
//
// On X11 any client may read raw keys and post XTest events, so "trusted" means the
// machinery is there: the display opens, it has XTEST and XInput 2.1 or later, and the
// session is not Wayland (under XWayland keys and pastes reach only X clients). There
// is no permission to grant, so an untrusted state is explained, never requested.
#include <QString>

namespace tovrin::platform {

struct TrustProbe {
  bool wayland = false;         // XDG_SESSION_TYPE=wayland
  bool displayOpens = false;
  QString displayName;          // as given by DISPLAY
  bool hasXTest = false;
  int xiMajor = 0, xiMinor = 0;  // 0.0 when XInput is absent

  bool trusted() const;
  // Why the process is not trusted, in words for the user (empty when trusted).
  QString missingReason() const;
};

class Trust {
 public:
  virtual ~Trust() = default;
  virtual TrustProbe probe() = 0;
  bool isTrusted() { return probe().trusted(); }
  QString missingReason() { return probe().missingReason(); }
};

// Probes the display named by DISPLAY (or `displayName`) afresh on every call.
class X11Trust final : public Trust {
 public:
  explicit X11Trust(QString displayName = {}) : displayName_(std::move(displayName)) {}
  TrustProbe probe() override;

 private:
  QString displayName_;
};

}  // namespace tovrin::platform
