#include "platform/SyntheticKeyGate.h"

namespace tovrin {

std::atomic<int> SyntheticKeyGate::count_{0};

void SyntheticKeyGate::begin() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }

void SyntheticKeyGate::end() noexcept {
  // Never below zero: an unmatched end() must not hide the next chord.
  int current = count_.load(std::memory_order_acquire);
  while (current > 0 &&
         !count_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

bool SyntheticKeyGate::inFlight() noexcept { return count_.load(std::memory_order_acquire) > 0; }

}  // namespace tovrin
