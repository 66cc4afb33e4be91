#pragma once
// Tray colours the test sets by hand.
#include "platform/TrayColors.h"

namespace tovrin::platform {

class FakeTrayColors final : public TrayColors {
 public:
  std::optional<TrayPalette> current() const override { return palette_; }
  void setHandler(Handler handler) override { handler_ = std::move(handler); }

  // Changes the colours and reports it, as a tray would.
  void set(std::optional<TrayPalette> palette) {
    palette_ = std::move(palette);
    if (handler_) handler_();
  }

 private:
  std::optional<TrayPalette> palette_;
  Handler handler_;
};

}  // namespace tovrin::platform
