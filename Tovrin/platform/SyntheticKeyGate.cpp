#include "platform/SyntheticKeyGate.h"

#include <limits>

namespace tovrin::platform {

namespace {
std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::atomic<int> SyntheticKeyGate::count_{0};
std::atomic<std::uint64_t> SyntheticKeyGate::begun_{0};
std::atomic<std::int64_t> SyntheticKeyGate::lastEndNs_{std::numeric_limits<std::int64_t>::min() / 2};

void SyntheticKeyGate::begin() noexcept {
  begun_.fetch_add(1, std::memory_order_acq_rel);
  count_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t SyntheticKeyGate::begun() noexcept { return begun_.load(std::memory_order_acquire); }

void SyntheticKeyGate::end() noexcept {
  lastEndNs_.store(steadyNowNs(), std::memory_order_release);
  // Never below zero: an unmatched end() must not hide the next chord.
  int current = count_.load(std::memory_order_acquire);
  while (current > 0 &&
         !count_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

bool SyntheticKeyGate::inFlight() noexcept {
  if (count_.load(std::memory_order_acquire) > 0) return true;
  const auto sinceEnd = steadyNowNs() - lastEndNs_.load(std::memory_order_acquire);
  return sinceEnd < std::chrono::duration_cast<std::chrono::nanoseconds>(kGrace).count();
}

}  // namespace tovrin::platform
