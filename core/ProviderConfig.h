#pragma once
// The configured language-model and recognition services as the user keeps them in
// "providers.json", the built-in presets the provider editor starts from, and the
// coordinator's in-memory verdict on the default service's account.
//
// The API key is never part of a configuration: it lives in the keyring under the
// configuration's `keychainAccount`.
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/JsonCodec.h"
#include "core/Uuid.h"

namespace tovrin {

// ---- Language-model services

// The preset family of an OpenAI-compatible language-model service. Behaviour that
// depends on the family is derived from this, never from the URL.
enum class ProviderKind {
  dashscopeCN,
  dashscopeIntl,
  openAI,
  modelScope,
  deepSeek,
  siliconFlow,
  ollama,
  openRouter,
  custom,
};

namespace ProviderKinds {
// Every kind in declaration order (the order the provider editor lists them).
const std::array<ProviderKind, 9>& allCases();
// The stored raw value, equal to the case name.
std::string_view rawValue(ProviderKind kind);
// Exact, case-sensitive; any other text is no kind.
std::optional<ProviderKind> fromRawValue(std::string_view raw);
}  // namespace ProviderKinds

// One header of `extraHeaders` may be put on the wire only when its name is an HTTP
// token (non-empty; letters, digits and !#$%&'*+-.^_`|~) and its value holds no CR,
// LF or NUL. A header failing this would let a hand-edited file inject headers or
// split the request, so the client drops it (and logs that) and the editor refuses it.
// Decoding the providers file does not apply this check: one bad header must not
// cost the user every configured provider.
bool isSendableHeader(std::string_view name, std::string_view value);

// The lenient URL check applied when reading stored configurations: any non-empty
// text without white space or control characters. Stricter checks belong to the editor.
bool isReadableURL(std::string_view text);

// Whether `url` carries user information ("user:password@") before its host. A password
// there would sit in clear in the providers file and go out with every request, so the
// editor refuses it and the store never takes one in. Found as liberally as a lenient
// URL reader would: any "@" after the scheme and its slashes, before the first "/", "?"
// or "#" (so also in text that has no scheme at all).
bool hasUserInfo(std::string_view url);
// `url` without its user information (up to and including the last "@" of that part);
// unchanged when it has none.
std::string withoutUserInfo(std::string_view url);

struct LLMProviderConfig {
  Uuid id;
  std::string displayName;
  std::string baseURL;  // OpenAI-compatible API root; request paths are appended to it
  std::string keychainAccount;
  std::string model;
  std::map<std::string, std::string> extraHeaders;  // sent after the standard headers
  ProviderKind providerKind = ProviderKind::custom;
  std::optional<std::string> modelListPath;  // relative to baseURL; absent: no model list

  // DashScope needs "enable_thinking": false in chat and probe bodies.
  bool injectsDisableThinking() const;
  // A local server may take long to load a model: cleanup gives it the long time-out.
  bool exemptFromDeadline() const;

  bool operator==(const LLMProviderConfig&) const = default;

  json::Json toJson() const;
  static LLMProviderConfig fromJson(const json::Json& j);  // throws json::JsonDecodeError
  static json::Decoded<LLMProviderConfig> decode(const json::Json& j);
};

// The coordinator's view of the default language-model service's account. Never stored.
class ProviderHealth {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct Backoff {
    TimePoint until;
    bool operator==(const Backoff&) const = default;
  };
  struct AccountIssue {
    std::string code;
    bool operator==(const AccountIssue&) const = default;
  };

  ProviderHealth() = default;  // ok
  static ProviderHealth ok() { return ProviderHealth(Ok{}); }
  static ProviderHealth backoff(TimePoint until) { return ProviderHealth(Backoff{until}); }
  static ProviderHealth accountIssue(std::string code) {
    return ProviderHealth(AccountIssue{std::move(code)});
  }

  bool isOk() const { return std::holds_alternative<Ok>(value_); }
  const Backoff* asBackoff() const { return std::get_if<Backoff>(&value_); }
  const AccountIssue* asAccountIssue() const { return std::get_if<AccountIssue>(&value_); }
  const std::variant<Ok, Backoff, AccountIssue>& value() const { return value_; }

  bool operator==(const ProviderHealth&) const = default;

 private:
  explicit ProviderHealth(std::variant<Ok, Backoff, AccountIssue> v) : value_(std::move(v)) {}
  std::variant<Ok, Backoff, AccountIssue> value_;
};

namespace ProviderPresets {

struct Template {
  ProviderKind kind;
  std::string displayName;
  std::string baseURL;  // plain text; may be empty
  std::optional<std::string> defaultModel;
  bool hasModelList = true;
  std::map<std::string, std::string> extraHeaders;

  bool operator==(const Template&) const = default;
};

// The built-in default service's endpoint and model.
inline constexpr const char* kDashScopeCNBaseURL = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr const char* kDefaultModel = "qwen3.5-flash";
inline constexpr const char* kDefaultKeychainAccount = "dashscope";
// The product's home page, sent to OpenRouter as "HTTP-Referer".
const std::string& homepageURL();

// Nine rows, one per ProviderKind, in ProviderKind order. Built once.
const std::vector<Template>& templates();
// The row of `kind`.
const Template& templateFor(ProviderKind kind);

// The built-in default: DashScope (China), a fresh id on every call.
LLMProviderConfig makeDefaultLLM(const std::string& keychainAccount);

}  // namespace ProviderPresets

// ---- Recognition services

enum class ASRProviderKind {
  qwenASRFlash,
  openAICompatTranscription,
  paraformerRealtime,
};

namespace ASRProviderKinds {
const std::array<ASRProviderKind, 3>& allCases();
std::string_view rawValue(ASRProviderKind kind);
std::optional<ASRProviderKind> fromRawValue(std::string_view raw);  // exact, case-sensitive
}  // namespace ASRProviderKinds

struct ASRProviderConfig {
  Uuid id;
  std::string displayName;
  ASRProviderKind kind = ASRProviderKind::qwenASRFlash;
  std::string baseURL;  // OpenAI-compatible endpoint of one-shot recognition
  std::string model;
  std::string keychainAccount;
  std::vector<std::string> languageHints;

  bool operator==(const ASRProviderConfig&) const = default;

  json::Json toJson() const;
  static ASRProviderConfig fromJson(const json::Json& j);  // throws json::JsonDecodeError
  static json::Decoded<ASRProviderConfig> decode(const json::Json& j);
};

}  // namespace tovrin
