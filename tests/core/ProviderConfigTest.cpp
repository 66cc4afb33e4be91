#include "core/ProviderConfig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

using namespace tovrin;
using json::Json;

namespace {

Json llmJson() {
  return Json::parse(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","displayName":"阿里云百炼（中国）",
    "baseURL":"https://dashscope.aliyuncs.com/compatible-mode/v1","keychainAccount":"dashscope",
    "model":"qwen3.5-flash","extraHeaders":{},"providerKind":"dashscopeCN","modelListPath":"/models"})");
}

Json asrJson() {
  return Json::parse(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","displayName":"通义千问 ASR Flash",
    "kind":"qwenASRFlash","baseURL":"https://dashscope.aliyuncs.com/compatible-mode/v1",
    "model":"qwen3-asr-flash","keychainAccount":"dashscope","languageHints":["zh","en"]})");
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

LLMProviderConfig configOfKind(ProviderKind kind, std::string url) {
  LLMProviderConfig c = LLMProviderConfig::fromJson(llmJson());
  c.providerKind = kind;
  c.baseURL = std::move(url);
  return c;
}

}  // namespace

// ---- ProviderKind

TEST(ProviderKind, RawValuesAreCaseNamesInDeclarationOrder) {
  const std::vector<std::string> expected = {"dashscopeCN", "dashscopeIntl", "openAI",
                                             "modelScope",  "deepSeek",      "siliconFlow",
                                             "ollama",      "openRouter",    "custom"};
  const auto& all = ProviderKinds::allCases();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(ProviderKinds::rawValue(all[i]), expected[i]);
    EXPECT_EQ(ProviderKinds::fromRawValue(expected[i]), all[i]);
  }
  for (const char* bad : {"DashscopeIntl", "dashscopeintl", "OPENAI", "", " ollama", "foo"}) {
    EXPECT_FALSE(ProviderKinds::fromRawValue(bad)) << bad;
  }
}

TEST(ProviderKind, DerivedFlagsDependOnTheKindAlone) {
  for (ProviderKind kind : ProviderKinds::allCases()) {
    const bool dashscope = kind == ProviderKind::dashscopeCN || kind == ProviderKind::dashscopeIntl;
    const bool ollama = kind == ProviderKind::ollama;
    // Whatever the URL says: a DashScope or loopback endpoint under another kind changes nothing.
    for (const char* url : {"https://dashscope.aliyuncs.com/compatible-mode/v1", "http://127.0.0.1:11434/v1",
                            "https://example.com"}) {
      const auto c = configOfKind(kind, url);
      EXPECT_EQ(c.injectsDisableThinking(), dashscope) << ProviderKinds::rawValue(kind) << " " << url;
      EXPECT_EQ(c.exemptFromDeadline(), ollama) << ProviderKinds::rawValue(kind) << " " << url;
    }
  }
}

// ---- LLMProviderConfig codec

TEST(LLMProviderConfigCodec, RoundTripKeepsFieldsAndKeyOrder) {
  LLMProviderConfig c{*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                      "My server",
                      "https://llm.example.com:8443/api/v1?x=1",
                      "acct-1",
                      "m/1",
                      {{"X-A", "1"}, {"Authorization", "Bearer other"}},
                      ProviderKind::openRouter,
                      "/v2/models"};
  const Json out = c.toJson();
  EXPECT_EQ(keysOf(out), (std::vector<std::string>{"id", "displayName", "baseURL", "keychainAccount", "model",
                                                   "extraHeaders", "providerKind", "modelListPath"}));
  EXPECT_EQ(out["id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
  auto back = LLMProviderConfig::decode(json::parse(json::dump(out, 2)));
  ASSERT_TRUE(back.ok()) << back.error().what();
  EXPECT_EQ(back.value(), c);
}

TEST(LLMProviderConfigCodec, ModelListPathIsOptional) {
  for (bool asNull : {false, true}) {
    Json j = llmJson();
    if (asNull) {
      j["modelListPath"] = nullptr;
    } else {
      j.erase("modelListPath");
    }
    auto c = LLMProviderConfig::decode(j);
    ASSERT_TRUE(c.ok()) << c.error().what();
    EXPECT_FALSE(c.value().modelListPath.has_value());
    EXPECT_FALSE(c.value().toJson().contains("modelListPath"));
    EXPECT_EQ(c.value().toJson().size(), 7u);
  }
}

TEST(LLMProviderConfigCodec, EmptyExtraHeadersWriteAsEmptyObject) {
  auto c = LLMProviderConfig::decode(llmJson());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.value().extraHeaders.empty());
  EXPECT_EQ(c.value().toJson()["extraHeaders"].dump(), "{}");
}

TEST(LLMProviderConfigCodec, MalformedRecordsFail) {
  struct Case {
    const char* label;
    const char* key;
    Json value;  // a discarded json means "remove the key"
  };
  const std::vector<Case> cases = {
      {"missing id", "id", Json(Json::value_t::discarded)},
      {"missing displayName", "displayName", Json(Json::value_t::discarded)},
      {"missing baseURL", "baseURL", Json(Json::value_t::discarded)},
      {"missing keychainAccount", "keychainAccount", Json(Json::value_t::discarded)},
      {"missing model", "model", Json(Json::value_t::discarded)},
      {"missing extraHeaders", "extraHeaders", Json(Json::value_t::discarded)},
      {"missing providerKind", "providerKind", Json(Json::value_t::discarded)},
      {"null id", "id", nullptr},
      {"null displayName", "displayName", nullptr},
      {"null baseURL", "baseURL", nullptr},
      {"null keychainAccount", "keychainAccount", nullptr},
      {"null model", "model", nullptr},
      {"null extraHeaders", "extraHeaders", nullptr},
      {"null providerKind", "providerKind", nullptr},
      {"kind wrong case", "providerKind", "DashscopeIntl"},
      {"kind unknown", "providerKind", "foo"},
      {"kind number", "providerKind", 0},
      {"id not uuid", "id", "dashscope"},
      {"id braces", "id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
      {"header value number", "extraHeaders", Json::parse(R"({"X-A":1})")},
      {"header value null", "extraHeaders", Json::parse(R"({"X-A":null})")},
      {"headers as array", "extraHeaders", Json::parse(R"([["X-A","1"]])")},
      {"empty URL", "baseURL", ""},
      {"URL with space", "baseURL", "https://a b/v1"},
      {"URL with newline", "baseURL", "https://a/v1\n"},
      {"URL number", "baseURL", 5},
      {"model number", "model", 5},
      {"modelListPath number", "modelListPath", 5},
      {"displayName bool", "displayName", false},
  };
  for (const auto& c : cases) {
    Json j = llmJson();
    if (c.value.is_discarded()) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    EXPECT_FALSE(LLMProviderConfig::decode(j).ok()) << c.label;
  }
  for (const Json& j : {Json(nullptr), Json::array(), Json("x")}) {
    EXPECT_FALSE(LLMProviderConfig::decode(j).ok());
  }
}

TEST(LLMProviderConfigCodec, ReadingIsLenientAboutURLsAndHeaders) {
  // Stored data the editor would refuse still loads: losing a whole providers file to one
  // odd value costs the user far more than carrying it.
  Json j = llmJson();
  j["baseURL"] = "localhost:8080";
  j["extraHeaders"] = {{"X-Bad", "a\r\nInjected: 1"}, {"Bad Name", "v"}};
  j["futureKey"] = {1, 2};
  auto c = LLMProviderConfig::decode(j);
  ASSERT_TRUE(c.ok()) << c.error().what();
  EXPECT_EQ(c.value().baseURL, "localhost:8080");
  EXPECT_EQ(c.value().extraHeaders.at("X-Bad"), "a\r\nInjected: 1");
  EXPECT_FALSE(c.value().toJson().contains("futureKey"));
}

TEST(UserInfo, IsFoundBeforeTheHostAndOnlyThere) {
  struct Case {
    const char* url;
    bool has;
    const char* without;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", false, "https://api.example.com/v1"},
      {"http://user:pw@example.com/v1", true, "http://example.com/v1"},
      {"http://user@example.com:8080/v1", true, "http://example.com:8080/v1"},
      {"http://:pw@[::1]:8080/v1", true, "http://[::1]:8080/v1"},
      {"http://@example.com/v1", true, "http://example.com/v1"},
      {"https://u:p@ss@example.com", true, "https://example.com"},       // the last "@" ends it
      {"HTTPS:///u:p@example.com/v1", true, "HTTPS:///example.com/v1"},  // however many slashes
      {"http:\\\\u:p@example.com/v1", true, "http:\\\\example.com/v1"},
      {"user:pw@example.com/v1", true, "example.com/v1"},                // no scheme at all
      {"localhost:8080/v1", false, "localhost:8080/v1"},
      {"http://example.com/v1/@models", false, "http://example.com/v1/@models"},
      {"http://example.com?who=a@b", false, "http://example.com?who=a@b"},
      {"http://example.com#a@b", false, "http://example.com#a@b"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasUserInfo(c.url), c.has) << c.url;
    EXPECT_EQ(withoutUserInfo(c.url), c.without) << c.url;
    EXPECT_FALSE(hasUserInfo(withoutUserInfo(c.url))) << c.url;
  }
}

TEST(ExtraHeaders, OnlyTokenNamesAndSingleLineValuesAreSendable) {
  struct Case {
    std::string name;
    std::string value;
    bool sendable;
  };
  const std::vector<Case> cases = {
      {"X-Title", "Tovrin", true},
      {"HTTP-Referer", "https://tovrin.app", true},
      {"Authorization", "Bearer sk-1", true},
      {"X-Empty", "", true},
      {"X-Unicode", "魔搭", true},
      {"x!#$%&'*+-.^_`|~9", "v", true},
      {"X-A", "a\r\nInjected: 1", false},
      {"X-A", "a\nb", false},
      {"X-A", "a\rb", false},
      {"X-A", std::string("a\0b", 3), false},
      {"X-A\r\nInjected", "1", false},
      {"X-A\n", "1", false},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"X-A:", "v", false},
      {"(X)", "v", false},
      {"魔搭", "v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSendableHeader(c.name, c.value), c.sendable) << '"' << c.name << "\" / \"" << c.value << '"';
  }
}

// ---- Presets

TEST(ProviderPresets, NineTemplatesInKindOrder) {
  const auto& t = ProviderPresets::templates();
  ASSERT_EQ(t.size(), 9u);
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].kind, ProviderKinds::allCases()[i]);
    EXPECT_TRUE(t[i].hasModelList);
    EXPECT_EQ(&ProviderPresets::templateFor(t[i].kind), &t[i]);
  }
  struct Row {
    const char* displayName;
    const char* baseURL;
    std::optional<std::string> model;
  };
  const std::vector<Row> rows = {
      {"阿里云百炼（中国）", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen3.5-flash"},
      {"阿里云 Model Studio（国际）", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
       "qwen3.5-flash"},
      {"OpenAI", "https://api.openai.com/v1", "gpt-4o-mini"},
      {"ModelScope 魔搭", "https://api-inference.modelscope.cn/v1", std::nullopt},
      {"DeepSeek", "https://api.deepseek.com", "deepseek-chat"},
      {"SiliconFlow 硅基流动", "https://api.siliconflow.cn/v1", std::nullopt},
      {"Ollama（本地）", "http://127.0.0.1:11434/v1", std::nullopt},
      {"OpenRouter", "https://openrouter.ai/api/v1", std::nullopt},
      {"自定义", "", std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(t[i].displayName, rows[i].displayName) << i;
    EXPECT_EQ(t[i].baseURL, rows[i].baseURL) << i;
    EXPECT_EQ(t[i].defaultModel, rows[i].model) << i;
    if (t[i].kind == ProviderKind::openRouter) {
      ASSERT_EQ(t[i].extraHeaders.size(), 2u);
      EXPECT_EQ(t[i].extraHeaders.at("X-Title"), "Tovrin");
      EXPECT_EQ(t[i].extraHeaders.at("HTTP-Referer"), ProviderPresets::homepageURL());
      for (const auto& [name, value] : t[i].extraHeaders) EXPECT_TRUE(isSendableHeader(name, value));
    } else {
      EXPECT_TRUE(t[i].extraHeaders.empty()) << i;
    }
  }
}

TEST(ProviderPresets, DefaultLLMDiffersOnlyInId) {
  const auto a = ProviderPresets::makeDefaultLLM("dashscope");
  const auto b = ProviderPresets::makeDefaultLLM("dashscope");
  EXPECT_NE(a.id, b.id);
  auto bSameId = b;
  bSameId.id = a.id;
  EXPECT_EQ(a, bSameId);

  EXPECT_EQ(a.displayName, "阿里云百炼（中国）");
  EXPECT_EQ(a.baseURL, ProviderPresets::templateFor(ProviderKind::dashscopeCN).baseURL);
  EXPECT_EQ(a.keychainAccount, "dashscope");
  EXPECT_EQ(a.model, "qwen3.5-flash");
  EXPECT_TRUE(a.extraHeaders.empty());
  EXPECT_EQ(a.providerKind, ProviderKind::dashscopeCN);
  EXPECT_EQ(a.modelListPath, "/models");
  EXPECT_EQ(ProviderPresets::makeDefaultLLM("other").keychainAccount, "other");

  // The stored form, byte for byte: key order, full-width parentheses, {} for no headers.
  EXPECT_EQ(
      json::dump(a.toJson()),
      R"({"id":")" + a.id.toString() +
          R"(","displayName":"阿里云百炼（中国）","baseURL":"https://dashscope.aliyuncs.com/compatible-mode/v1",)"
          R"("keychainAccount":"dashscope","model":"qwen3.5-flash","extraHeaders":{},)"
          R"("providerKind":"dashscopeCN","modelListPath":"/models"})");

  auto back = LLMProviderConfig::decode(a.toJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), a);
}

// ---- ProviderHealth

TEST(ProviderHealth, EqualityComparesCaseAndPayload) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(ProviderHealth(), ProviderHealth::ok());
  EXPECT_TRUE(ProviderHealth().isOk());
  EXPECT_EQ(ProviderHealth::backoff(t), ProviderHealth::backoff(t));
  EXPECT_NE(ProviderHealth::backoff(t), ProviderHealth::backoff(t + std::chrono::seconds(1)));
  EXPECT_NE(ProviderHealth::backoff(t), ProviderHealth::accountIssue(""));
  EXPECT_NE(ProviderHealth::backoff(t), ProviderHealth::ok());
  EXPECT_EQ(ProviderHealth::accountIssue("Arrearage"), ProviderHealth::accountIssue("Arrearage"));
  EXPECT_NE(ProviderHealth::accountIssue("Arrearage"), ProviderHealth::accountIssue("402"));
  ASSERT_NE(ProviderHealth::backoff(t).asBackoff(), nullptr);
  EXPECT_EQ(ProviderHealth::backoff(t).asBackoff()->until, t);
  EXPECT_EQ(ProviderHealth::accountIssue("x").asAccountIssue()->code, "x");
}

// ---- ASRProviderConfig

TEST(ASRProviderKind, RawValuesAreCaseNamesInDeclarationOrder) {
  const std::vector<std::string> expected = {"qwenASRFlash", "openAICompatTranscription",
                                             "paraformerRealtime"};
  const auto& all = ASRProviderKinds::allCases();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(ASRProviderKinds::rawValue(all[i]), expected[i]);
    EXPECT_EQ(ASRProviderKinds::fromRawValue(expected[i]), all[i]);
  }
  EXPECT_FALSE(ASRProviderKinds::fromRawValue("QwenASRFlash"));
  EXPECT_FALSE(ASRProviderKinds::fromRawValue(""));
}

TEST(ASRProviderConfigCodec, RoundTripAndKinds) {
  for (const char* kind : {"qwenASRFlash", "openAICompatTranscription", "paraformerRealtime"}) {
    Json j = asrJson();
    j["kind"] = kind;
    j["unknown"] = true;
    auto c = ASRProviderConfig::decode(j);
    ASSERT_TRUE(c.ok()) << kind << ": " << c.error().what();
    const Json out = c.value().toJson();
    EXPECT_EQ(out["kind"], kind);
    EXPECT_EQ(out["id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(keysOf(out), (std::vector<std::string>{"id", "displayName", "kind", "baseURL", "model",
                                                     "keychainAccount", "languageHints"}));
    auto back = ASRProviderConfig::decode(json::parse(json::dump(out, 2)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.value());
  }
}

TEST(ASRProviderConfigCodec, MalformedRecordsFail) {
  const Json base = asrJson();
  for (auto it = base.begin(); it != base.end(); ++it) {
    Json missing = base;
    missing.erase(it.key());
    EXPECT_FALSE(ASRProviderConfig::decode(missing).ok()) << "without " << it.key();
    Json nulled = base;
    nulled[it.key()] = nullptr;
    EXPECT_FALSE(ASRProviderConfig::decode(nulled).ok()) << "null " << it.key();
  }
  const std::vector<std::pair<const char*, Json>> bad = {
      {"kind", "QwenASRFlash"}, {"kind", "whisper"},      {"baseURL", ""},
      {"baseURL", "a b"},       {"languageHints", "zh"},  {"languageHints", Json::parse(R"(["zh",1])")},
      {"id", "not-a-uuid"},     {"model", Json::array()},
  };
  for (const auto& [key, value] : bad) {
    Json j = base;
    j[key] = value;
    EXPECT_FALSE(ASRProviderConfig::decode(j).ok()) << key << " = " << value.dump();
  }
}
