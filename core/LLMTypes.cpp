/*
 * Converts chat messages to and from their {"role","content"} JSON form and renders language-model
 * failures as one-line text. fromJson throws JsonDecodeError on a non-object or a missing, null or
 * non-string role or content; decode wraps it so every such failure comes back as a Decoded error
 * instead. describe visits the error's case and writes its name with its payload, and the free
 * describe and the stream operators reuse it, so log text and LLMException messages read the same.
 */
#include "core/LLMTypes.h"

#include <sstream>

#include <nlohmann/json.hpp>

namespace tovrin {

json::Json ChatMessage::toJson() const {
  json::Json j = json::Json::object();
  j["role"] = role;
  j["content"] = content;
  return j;
}

// Throws rather than returning an error, so it is meant to run inside decodeGuarded or another
// codec; decode is the form that never throws.
ChatMessage ChatMessage::fromJson(const json::Json& j) {
  json::requireObject(j, "message");
  return {json::readString(j, "role"), json::readString(j, "content")};
}

json::Decoded<ChatMessage> ChatMessage::decode(const json::Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

namespace {
// An absent optional prints as "nil", so a missing code gives ", code: nil".
void optText(std::ostringstream& os, const char* label, const std::optional<std::string>& v) {
  os << ", " << label << ": " << (v ? *v : std::string("nil"));
}
}  // namespace

std::string LLMError::describe() const {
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
        } else if constexpr (std::is_same_v<C, Http>) {
          os << "http(status: " << c.status;
          optText(os, "code", c.code);
          optText(os, "message", c.message);
          optText(os, "requestID", c.requestID);
          os << ")";
        } else if constexpr (std::is_same_v<C, Network>) {
          os << "network(" << c.description << ")";
        } else if constexpr (std::is_same_v<C, Decode>) {
          os << "decode(" << c.description << ")";
        } else if constexpr (std::is_same_v<C, Unauthorized>) {
          os << "unauthorized";
        } else if constexpr (std::is_same_v<C, ModelNotFound>) {
          os << "modelNotFound";
        } else {
          os << "timeout";
        }
      },
      value);
  return os.str();
}

std::string describe(const LLMFailure& failure) {
  if (const auto* e = std::get_if<LLMError>(&failure)) return e->describe();
  return std::get<OtherLLMError>(failure).description;
}

std::ostream& operator<<(std::ostream& os, const LLMError& e) { return os << e.describe(); }
std::ostream& operator<<(std::ostream& os, const ChatMessage& m) { return os << m.role << ": " << m.content; }

}  // namespace tovrin
