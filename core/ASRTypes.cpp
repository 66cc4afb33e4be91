#include "core/ASRTypes.h"

#include <sstream>

namespace tovrin {

std::string ASRError::describe() const {
  std::ostringstream os;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AccountIssue>) {
          os << "accountIssue(code: " << c.code << ")";
        } else if constexpr (std::is_same_v<C, RateLimited>) {
          os << "rateLimited(retryAfter: ";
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
