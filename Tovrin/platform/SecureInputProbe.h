#pragma once
// "Secure input": another client holds the keyboard (a screen locker, a pinentry or
// polkit prompt). Typing or pasting into it must not happen.
namespace tovrin::platform {

class SecureInputProbe {
 public:
  virtual ~SecureInputProbe() = default;
  virtual bool isSecureInputActive() = 0;
};

}  // namespace tovrin::platform
