#include "core/ProviderConfig.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/RecordFields.h"

// The product's home page is a build setting (-DTOVRIN_HOMEPAGE_URL="...").
#ifndef TOVRIN_HOMEPAGE_URL
#define TOVRIN_HOMEPAGE_URL "https://tovrin.app"
#endif

namespace tovrin {

using json::Json;

// ---- ProviderKind

namespace ProviderKinds {

namespace {
constexpr std::array<std::string_view, 9> kRaw = {
    "dashscopeCN", "dashscopeIntl", "openAI",     "modelScope", "deepSeek",
    "siliconFlow", "ollama",        "openRouter", "custom",
};
}  // namespace

const std::array<ProviderKind, 9>& allCases() {
  static const std::array<ProviderKind, 9> kAll = {
      ProviderKind::dashscopeCN, ProviderKind::dashscopeIntl, ProviderKind::openAI,
      ProviderKind::modelScope,  ProviderKind::deepSeek,      ProviderKind::siliconFlow,
      ProviderKind::ollama,      ProviderKind::openRouter,    ProviderKind::custom,
  };
  return kAll;
}

std::string_view rawValue(ProviderKind kind) { return kRaw.at(static_cast<std::size_t>(kind)); }

std::optional<ProviderKind> fromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kRaw.size(); ++i) {
    if (kRaw[i] == raw) return allCases()[i];
  }
  return std::nullopt;
}

}  // namespace ProviderKinds

// ---- Checks

namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// ASCII controls, DEL, and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool hasControlOrSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
      if (next == 0xA0) return true;  // no-break space
    }
  }
  return false;
}

}  // namespace

bool isSendableHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool isReadableURL(std::string_view text) { return !text.empty() && !hasControlOrSpace(text); }

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSlash(char c) { return c == '/' || c == '\\'; }

// Where the user information, if any, would stand: from after "scheme:" and its slashes
// (from the start when no slash follows the first colon: "user:pw@host" has no scheme)
// to the first "/", "?" or "#".
std::pair<std::size_t, std::size_t> authorityBounds(std::string_view url) {
  std::size_t begin = 0;
  if (!url.empty() && isAsciiAlpha(url[0])) {
    std::size_t i = 1;
    while (i < url.size() && (isAsciiAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
      ++i;
    if (i + 1 < url.size() && url[i] == ':' && isSlash(url[i + 1])) begin = i + 1;
  }
  while (begin < url.size() && isSlash(url[begin])) ++begin;
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return {begin, end};
}

}  // namespace

bool hasUserInfo(std::string_view url) {
  const auto [begin, end] = authorityBounds(url);
  return url.substr(begin, end - begin).find('@') != std::string_view::npos;
}

std::string withoutUserInfo(std::string_view url) {
  const auto [begin, end] = authorityBounds(url);
  const std::size_t at = url.substr(begin, end - begin).rfind('@');
  std::string out(url);
  if (at != std::string_view::npos) out.erase(begin, at + 1);
  return out;
}

namespace {

std::string readURL(const Json& obj, std::string_view key) {
  std::string url = json::readString(obj, key);
  if (!isReadableURL(url)) throw json::JsonDecodeError("\"" + std::string(key) + "\" is not a valid URL");
  return url;
}

}  // namespace

// ---- LLMProviderConfig

bool LLMProviderConfig::injectsDisableThinking() const {
  return providerKind == ProviderKind::dashscopeCN || providerKind == ProviderKind::dashscopeIntl;
}

bool LLMProviderConfig::exemptFromDeadline() const { return providerKind == ProviderKind::ollama; }

Json LLMProviderConfig::toJson() const {
  Json j = Json::object();
  j["id"] = id.toString();
  j["displayName"] = displayName;
  j["baseURL"] = baseURL;
  j["keychainAccount"] = keychainAccount;
  j["model"] = model;
  j["extraHeaders"] = fields::stringMap(extraHeaders);
  j["providerKind"] = std::string(ProviderKinds::rawValue(providerKind));
  if (modelListPath) j["modelListPath"] = *modelListPath;
  return j;
}

LLMProviderConfig LLMProviderConfig::fromJson(const Json& j) {
  json::requireObject(j, "LLMProviderConfig");
  LLMProviderConfig c;
  c.id = json::readUuid(j, "id");
  c.displayName = json::readString(j, "displayName");
  c.baseURL = readURL(j, "baseURL");
  c.keychainAccount = json::readString(j, "keychainAccount");
  c.model = json::readString(j, "model");
  c.extraHeaders = fields::readStringMap(j, "extraHeaders");
  const std::string kind = json::readString(j, "providerKind");
  auto parsed = ProviderKinds::fromRawValue(kind);
  if (!parsed) throw json::JsonDecodeError("\"providerKind\" names no provider kind: " + kind);
  c.providerKind = *parsed;
  c.modelListPath = json::readOptString(j, "modelListPath");
  return c;
}

json::Decoded<LLMProviderConfig> LLMProviderConfig::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- Presets

namespace ProviderPresets {

const std::string& homepageURL() {
  static const std::string kURL = TOVRIN_HOMEPAGE_URL;
  return kURL;
}

const std::vector<Template>& templates() {
  static const std::vector<Template> kTemplates = {
      {ProviderKind::dashscopeCN, "阿里云百炼（中国）", kDashScopeCNBaseURL, kDefaultModel, true, {}},
      {ProviderKind::dashscopeIntl,
       "阿里云 Model Studio（国际）",
       "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
       kDefaultModel,
       true,
       {}},
      {ProviderKind::openAI, "OpenAI", "https://api.openai.com/v1", "gpt-4o-mini", true, {}},
      {ProviderKind::modelScope,
       "ModelScope 魔搭",
       "https://api-inference.modelscope.cn/v1",
       std::nullopt,
       true,
       {}},
      {ProviderKind::deepSeek, "DeepSeek", "https://api.deepseek.com", "deepseek-chat", true, {}},
      {ProviderKind::siliconFlow,
       "SiliconFlow 硅基流动",
       "https://api.siliconflow.cn/v1",
       std::nullopt,
       true,
       {}},
      // The loopback address, not "localhost": that may resolve to ::1 first, while
      // Ollama listens on 127.0.0.1 by default.
      {ProviderKind::ollama, "Ollama（本地）", "http://127.0.0.1:11434/v1", std::nullopt, true, {}},
      {ProviderKind::openRouter,
       "OpenRouter",
       "https://openrouter.ai/api/v1",
       std::nullopt,
       true,
       {{"HTTP-Referer", homepageURL()}, {"X-Title", "Tovrin"}}},
      {ProviderKind::custom, "自定义", "", std::nullopt, true, {}},
  };
  return kTemplates;
}

const Template& templateFor(ProviderKind kind) { return templates().at(static_cast<std::size_t>(kind)); }

LLMProviderConfig makeDefaultLLM(const std::string& keychainAccount) {
  LLMProviderConfig c;
  c.id = Uuid::random();
  c.displayName = "阿里云百炼（中国）";
  c.baseURL = kDashScopeCNBaseURL;
  c.keychainAccount = keychainAccount;
  c.model = kDefaultModel;
  c.providerKind = ProviderKind::dashscopeCN;
  c.modelListPath = "/models";
  return c;
}

}  // namespace ProviderPresets

// ---- ASRProviderKind and ASRProviderConfig

namespace ASRProviderKinds {

namespace {
constexpr std::array<std::string_view, 3> kRaw = {"qwenASRFlash", "openAICompatTranscription",
                                                  "paraformerRealtime"};
}  // namespace

const std::array<ASRProviderKind, 3>& allCases() {
  static const std::array<ASRProviderKind, 3> kAll = {ASRProviderKind::qwenASRFlash,
                                                      ASRProviderKind::openAICompatTranscription,
                                                      ASRProviderKind::paraformerRealtime};
  return kAll;
}

std::string_view rawValue(ASRProviderKind kind) { return kRaw.at(static_cast<std::size_t>(kind)); }

std::optional<ASRProviderKind> fromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kRaw.size(); ++i) {
    if (kRaw[i] == raw) return allCases()[i];
  }
  return std::nullopt;
}

}  // namespace ASRProviderKinds

Json ASRProviderConfig::toJson() const {
  Json j = Json::object();
  j["id"] = id.toString();
  j["displayName"] = displayName;
  j["kind"] = std::string(ASRProviderKinds::rawValue(kind));
  j["baseURL"] = baseURL;
  j["model"] = model;
  j["keychainAccount"] = keychainAccount;
  j["languageHints"] = fields::stringArray(languageHints);
  return j;
}

ASRProviderConfig ASRProviderConfig::fromJson(const Json& j) {
  json::requireObject(j, "ASRProviderConfig");
  ASRProviderConfig c;
  c.id = json::readUuid(j, "id");
  c.displayName = json::readString(j, "displayName");
  const std::string kind = json::readString(j, "kind");
  auto parsed = ASRProviderKinds::fromRawValue(kind);
  if (!parsed) throw json::JsonDecodeError("\"kind\" names no recognition provider kind: " + kind);
  c.kind = *parsed;
  c.baseURL = readURL(j, "baseURL");
  c.model = json::readString(j, "model");
  c.keychainAccount = json::readString(j, "keychainAccount");
  c.languageHints = json::readStringArray(j, "languageHints");
  return c;
}

json::Decoded<ASRProviderConfig> ASRProviderConfig::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

}  // namespace tovrin
