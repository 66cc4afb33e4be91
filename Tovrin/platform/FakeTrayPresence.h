#pragma once
// A tray presence the test sets by hand, reported as the desktop would.
#include "platform/TrayPresence.h"

namespace tovrin::platform {

class FakeTrayPresence final : public TrayPresence {
 public:
  explicit FakeTrayPresence(State initial = {}) : state_(initial) {}

  State current() const override { return state_; }
  void setHandler(Handler handler) override { handler_ = std::move(handler); }

  // Changes the state and reports it.
  void set(State s) {
    state_ = s;
    if (handler_) handler_(s);
  }
  bool hasHandler() const { return static_cast<bool>(handler_); }

 private:
  State state_;
  Handler handler_;
};

}  // namespace tovrin::platform
