#pragma once
// A keymap the test sets: which keys are AltGr, or none readable at all. A change is
// reported once something watches, as the desktop would.
#include "platform/KeyboardLayout.h"

#include <set>
#include <utility>

namespace tovrin::platform {

class FakeKeyboardLayout final : public KeyboardLayout {
 public:
  // The keys that are AltGr (right Alt, 61, on a German or French keymap; none on a US one).
  explicit FakeKeyboardLayout(std::set<std::int64_t> altGrKeys = {}) : altGr_(std::move(altGrKeys)) {}

  std::optional<bool> isAltGr(std::int64_t keyCode) override {
    ++reads_;
    if (!readable_) return std::nullopt;
    return altGr_.count(keyCode) > 0;
  }
  void watch(Handler onChange) override { handler_ = std::move(onChange); }

  // Another keymap becomes active (`setxkbmap de`, …).
  void switchTo(std::set<std::int64_t> altGrKeys) {
    altGr_ = std::move(altGrKeys);
    if (handler_) handler_();
  }
  void setReadable(bool on) { readable_ = on; }
  bool watched() const { return static_cast<bool>(handler_); }
  int reads() const { return reads_; }

 private:
  std::set<std::int64_t> altGr_;
  bool readable_ = true;
  Handler handler_;
  int reads_ = 0;
};

}  // namespace tovrin::platform
