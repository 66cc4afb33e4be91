/*
 * Implements the text-length bound for a take and the readable forms of recognition values.
 * codePointBoundFor turns seconds of audio into a code-point ceiling; tooLongForAudio compares a
 * UTF-8 text against it and stops counting once past it. describe renders each error case, and the
 * error's stream operator reuses it.
 */
#include "core/ASRTypes.h"

#include <algorithm>
#include <sstream>

namespace tovrin {

std::size_t ASRResult::codePointBoundFor(double audioSeconds) {
  // Written as a negation so NaN, zero and negative lengths all fall to the floor of 300.
  if (!(audioSeconds > 0)) return kMinCodePointBound;
  // A take is at most twenty minutes; the cap keeps a nonsense length from overflowing.
  const double bound = std::min(audioSeconds, 1.0e6) * static_cast<double>(kMaxCodePointsPerSecond);
  // Example: 10 s gives 10 × 50 = 500; 2 s gives 100, which the floor raises to 300.
  return std::max(kMinCodePointBound, static_cast<std::size_t>(bound));
}

bool ASRResult::tooLongForAudio(std::string_view text, double audioSeconds) {
  const std::size_t bound = codePointBoundFor(audioSeconds);
  if (text.size() <= bound) return false;  // never more code points than bytes
  std::size_t codePoints = 0;
  for (const char c : text) {
    // Every byte but a UTF-8 continuation byte starts a code point.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++codePoints > bound) return true;
  }
  return false;
}

std::string ASRError::describe() const {
  std::ostringstream os;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AccountIssue>) {
          os << "accountIssue(code: " << c.code << ")";
        } else if constexpr (std::is_same_v<C, RateLimited>) {
          os << "rateLimited(retryAfter: ";
          // An absent wait prints as "nil".
          if (c.retryAfter)
            os << *c.retryAfter;
          else
            os << "nil";
          os << ")";
        } else if constexpr (std::is_same_v<C, AudioTooLong>) {
          os << "audioTooLong(limitSeconds: " << c.limitSeconds << ")";
        } else if constexpr (std::is_same_v<C, TaskFailed>) {
          os << "taskFailed(code: " << c.code << ", message: " << c.message << ")";
        } else if constexpr (std::is_same_v<C, Network>) {
          os << "network(" << c.description << ")";
        } else if constexpr (std::is_same_v<C, Unauthorized>) {
          os << "unauthorized";
        } else {
          // Timeout is the only case left after the six above.
          os << "timeout";
        }
      },
      value);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const ASRError& e) { return os << e.describe(); }
std::ostream& operator<<(std::ostream& os, const ASRPartial& p) {
  return os << "ASRPartial(" << p.text << (p.isSentenceFinal ? ", final)" : ")");
}
std::ostream& operator<<(std::ostream& os, const ASRResult& r) {
  return os << "ASRResult(" << r.text << ", " << r.audioSeconds << " s)";
}

}  // namespace tovrin
