#include "stores/ProviderStore.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/JsonCodec.h"
#include "stores/StoreLogging.h"

namespace tovrin {

json::Json ProviderPayload::toJson() const {
  json::Json j = json::Json::object();
  json::Json l = json::Json::array();
  for (const auto& c : llm) l.push_back(c.toJson());
  json::Json a = json::Json::array();
  for (const auto& c : asr) a.push_back(c.toJson());
  j["llm"] = std::move(l);
  j["asr"] = std::move(a);
  if (defaultLLMID) j["defaultLLMID"] = defaultLLMID->toString();
  if (defaultASRID) j["defaultASRID"] = defaultASRID->toString();
  return j;
}

json::Decoded<ProviderPayload> ProviderPayload::decode(const json::Json& j) {
  return json::decodeGuarded([&] {
    json::requireObject(j, "providers");
    ProviderPayload p;
    for (const auto& e : json::requireArray(json::requireKey(j, "llm"), "llm")) {
      p.llm.push_back(LLMProviderConfig::fromJson(e));
    }
    for (const auto& e : json::requireArray(json::requireKey(j, "asr"), "asr")) {
      p.asr.push_back(ASRProviderConfig::fromJson(e));
    }
    p.defaultLLMID = json::readOptUuid(j, "defaultLLMID");
    p.defaultASRID = json::readOptUuid(j, "defaultASRID");
    return p;
  });
}

ProviderPayload ProviderStore::seed() {
  ProviderPayload p;
  p.llm.push_back(ProviderPresets::makeDefaultLLM(ProviderPresets::kDefaultKeychainAccount));
  ASRProviderConfig asr;
  asr.id = Uuid::random();
  asr.displayName = "通义千问 ASR Flash";
  asr.kind = ASRProviderKind::qwenASRFlash;
  asr.baseURL = ProviderPresets::kDashScopeCNBaseURL;
  asr.model = "qwen3-asr-flash";
  asr.keychainAccount = ProviderPresets::kDefaultKeychainAccount;
  asr.languageHints = {"zh", "en"};
  p.asr.push_back(std::move(asr));
  p.defaultLLMID = p.llm.front().id;
  p.defaultASRID = p.asr.front().id;
  return p;
}

ProviderStore::ProviderStore(QString root, QObject* parent) : QObject(parent), files_(std::move(root)) {
  JsonLoadReport report;
  auto loaded = files_.load<ProviderPayload>(kFileName, &ProviderPayload::decode, &report);
  keptAside_ = report.keptAsidePath;
  if (loaded) {
    payload_ = std::move(*loaded);
    // Such an address still works (the client sends its user information), so it is kept
    // until the user edits the entry, which takes it out; only the name is logged.
    auto warn = [](const std::string& name, const std::string& url) {
      if (hasUserInfo(url))
        qCWarning(lcStore()).noquote()
            << QStringLiteral("%1 中「%2」的地址含用户名或密码，编辑该服务时会去掉")
                   .arg(kFileName, QString::fromStdString(withoutUserInfo(name)));  // a name may be the address
    };
    for (const auto& c : payload_.llm) warn(c.displayName, c.baseURL);
    for (const auto& c : payload_.asr) warn(c.displayName, c.baseURL);
    return;
  }
  payload_ = seed();
  // A missing file is seeded at once. An undecodable one has been moved aside (it keeps
  // the user's custom providers), so the seed takes its place; if it could not be moved,
  // it is left alone rather than overwritten. So is one that exists but cannot be read.
  if (report.outcome == JsonLoadReport::Outcome::Missing || !report.keptAsidePath.isEmpty()) {
    files_.save(kFileName, payload_.toJson());
  }
}

namespace {
template <typename Config>
std::optional<Config> resolveDefault(const std::vector<Config>& list, const std::optional<Uuid>& id) {
  if (id) {
    for (const auto& c : list) {
      if (c.id == *id) return c;
    }
  }
  if (list.empty()) return std::nullopt;
  return list.front();
}
}  // namespace

std::optional<LLMProviderConfig> ProviderStore::defaultLLM() const {
  return resolveDefault(payload_.llm, payload_.defaultLLMID);
}

std::optional<ASRProviderConfig> ProviderStore::defaultASR() const {
  return resolveDefault(payload_.asr, payload_.defaultASRID);
}

void ProviderStore::commit() {
  files_.save(kFileName, payload_.toJson());
  emit payloadChanged();
}

void ProviderStore::setDefaultLLM(const Uuid& id) {
  payload_.defaultLLMID = id;
  commit();
}

void ProviderStore::removeLLM(const Uuid& id) {
  std::erase_if(payload_.llm, [&](const LLMProviderConfig& c) { return c.id == id; });
  if (payload_.defaultLLMID == id) {
    payload_.defaultLLMID =
        payload_.llm.empty() ? std::nullopt : std::optional<Uuid>(payload_.llm.front().id);
  }
  commit();
}

namespace {
// A password in the address would be written in clear next to keys kept in the key
// store: it is never taken in (the editor refuses such an address before this).
LLMProviderConfig withoutCredentials(LLMProviderConfig config) {
  if (hasUserInfo(config.baseURL)) {
    // A service saved without a name is named by its address.
    if (config.displayName == config.baseURL) config.displayName = withoutUserInfo(config.displayName);
    config.baseURL = withoutUserInfo(config.baseURL);
    qCWarning(lcStore()).noquote() << QStringLiteral("「%1」的地址含用户名或密码，已去掉后保存")
                                          .arg(QString::fromStdString(withoutUserInfo(config.displayName)));
  }
  return config;
}
}  // namespace

void ProviderStore::updateLLM(const LLMProviderConfig& config) {
  auto it = std::find_if(payload_.llm.begin(), payload_.llm.end(),
                         [&](const LLMProviderConfig& c) { return c.id == config.id; });
  if (it == payload_.llm.end()) return;
  *it = withoutCredentials(config);
  commit();
}

void ProviderStore::addLLM(const LLMProviderConfig& config, bool makeDefault) {
  payload_.llm.push_back(withoutCredentials(config));
  if (makeDefault || !payload_.defaultLLMID) payload_.defaultLLMID = config.id;
  commit();
}

}  // namespace tovrin
