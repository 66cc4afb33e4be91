#pragma once
// A reachability source the test sets by hand; it records how often it was read.
#include "platform/Reachability.h"

namespace tovrin::platform {

class FakeReachability final : public Reachability {
 public:
  explicit FakeReachability(State initial = State::Online, bool available = true)
      : state_(initial), available_(available) {}

  bool available() const override { return available_; }
  State current() const override {
    ++reads_;
    return state_;
  }
  void setHandler(Handler handler) override { handler_ = std::move(handler); }

  // Changes the state and reports it, as the system would on the main thread.
  void set(State s) {
    state_ = s;
    if (handler_) handler_(s);
  }
  // Changes the state without reporting it (a change the backend has not announced yet).
  void setQuietly(State s) { state_ = s; }
  bool hasHandler() const { return static_cast<bool>(handler_); }
  int reads() const { return reads_; }

 private:
  State state_;
  bool available_;
  Handler handler_;
  mutable int reads_ = 0;
};

}  // namespace tovrin::platform
