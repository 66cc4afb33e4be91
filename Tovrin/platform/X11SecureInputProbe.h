#pragma once
// Secure input on X11: another client holds an active keyboard grab (screen lockers,
// pinentry, polkit agents). Password fields do not grab, so they are not seen.
#include "platform/SecureInputProbe.h"

namespace tovrin::platform {

class X11SecureInputProbe final : public SecureInputProbe {
 public:
  ~X11SecureInputProbe() override;
  bool isSecureInputActive() override;

 private:
  void* display_ = nullptr;  // a private connection: its short grab touches nothing else of ours
};

}  // namespace tovrin::platform
