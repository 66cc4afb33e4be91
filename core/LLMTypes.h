#pragma once
// The values that cross the language-model boundary: chat messages, the reply,
// the connectivity probe's report and the typed errors. The asynchronous operations
// themselves are declared where they are awaited (the app's clients).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "core/JsonCodec.h"
#include "core/VariantCase.h"

namespace tovrin {

// One message of a chat conversation; sent unchanged in list order.
struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;

  static ChatMessage system(std::string content) { return {"system", std::move(content)}; }
  static ChatMessage user(std::string content) { return {"user", std::move(content)}; }
  static ChatMessage assistant(std::string content) { return {"assistant", std::move(content)}; }

  bool operator==(const ChatMessage&) const = default;

  // Wire form {"role":…,"content":…}.
  json::Json toJson() const;
  static ChatMessage fromJson(const json::Json& j);
  static json::Decoded<ChatMessage> decode(const json::Json& j);
};

// The assistant's reply exactly as received, with the service's finish reason
// ("stop", "length", …; empty when the service sent none) so a reply cut off at the
// token cap can be told from a complete one.
struct LLMReply {
  std::string text;
  std::string finishReason;

  bool truncated() const { return finishReason == "length"; }
  bool operator==(const LLMReply&) const = default;
};

// Result of a short probe of key and model; every failure is folded in here.
struct ConnectivityReport {
  bool keyValid = false;
  bool modelCallable = false;
  std::optional<std::int64_t> latencyMS;  // of the successful test completion
  std::optional<std::string> errorCode;   // absent on success
  std::optional<std::string> requestID;   // when the error reply carried one

  bool operator==(const ConnectivityReport&) const = default;
};

// The typed error of every language-model operation; equal only when the case and
// every payload are equal.
struct LLMError {
  struct AccountIssue {
    std::string code;
    bool operator==(const AccountIssue&) const = default;
  };
  struct RateLimited {
    std::optional<double> retryAfter;  // seconds
    bool operator==(const RateLimited&) const = default;
  };
  struct Http {
    int status = 0;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> requestID;
    bool operator==(const Http&) const = default;
  };
  struct Network {
    std::string description;
    bool operator==(const Network&) const = default;
  };
  struct Decode {
    std::string description;
    bool operator==(const Decode&) const = default;
  };
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  struct ModelNotFound {
    bool operator==(const ModelNotFound&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };

  using Case =
      std::variant<AccountIssue, RateLimited, Http, Network, Decode, Unauthorized, ModelNotFound, Timeout>;
  Case value;

  static LLMError accountIssue(std::string code) { return {AccountIssue{std::move(code)}}; }
  static LLMError rateLimited(std::optional<double> retryAfter) { return {RateLimited{retryAfter}}; }
  static LLMError http(int status, std::optional<std::string> code = std::nullopt,
                       std::optional<std::string> message = std::nullopt,
                       std::optional<std::string> requestID = std::nullopt) {
    return {Http{status, std::move(code), std::move(message), std::move(requestID)}};
  }
  static LLMError network(std::string description) { return {Network{std::move(description)}}; }
  static LLMError decode(std::string description) { return {Decode{std::move(description)}}; }
  static LLMError unauthorized() { return {Unauthorized{}}; }
  static LLMError modelNotFound() { return {ModelNotFound{}}; }
  static LLMError timeout() { return {Timeout{}}; }

  TOVRIN_VARIANT_CASE_ACCESS

  // A readable one-line description (for logs and test messages; no secrets in it).
  std::string describe() const;

  bool operator==(const LLMError&) const = default;
};

// Any error other than LLMError, kept as its description (a transport failure of
// the platform, an unexpected exception). Cleanup records it as an HTTP-error text.
struct OtherLLMError {
  std::string description;
  bool operator==(const OtherLLMError&) const = default;
};

// What a language-model operation can fail with.
using LLMFailure = std::variant<LLMError, OtherLLMError>;

std::string describe(const LLMFailure& failure);

// Thrown by the app's awaited operations; carries the failure unchanged.
struct LLMException : std::exception {
  explicit LLMException(LLMFailure f) : failure(std::move(f)), text_(describe(failure)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  LLMFailure failure;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const LLMError& e);
std::ostream& operator<<(std::ostream& os, const ChatMessage& m);

}  // namespace tovrin
