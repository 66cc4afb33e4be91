// The language-model client against a scripted HTTP server on 127.0.0.1.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "clients/HttpSupport.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/URLSessionLLMClient.h"
#include "support/TestSupport.h"

using namespace tovrin;
using namespace tovrin::clients;
using tovrin::test::LoopbackHttpServer;
using tovrin::test::ScriptedReply;
using tovrin::test::runTask;

namespace {

const QByteArray kOkReply =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"好的"},"finish_reason":"stop"}]})";

LLMProviderConfig configFor(const QUrl& base, ProviderKind kind = ProviderKind::openAI) {
  LLMProviderConfig c;
  c.baseURL = base.toString().toStdString();
  c.model = "m";
  c.providerKind = kind;
  c.modelListPath = "/models";
  return c;
}

// Runs a task and gives back the failure it threw, if any.
template <typename T>
std::optional<LLMFailure> failureOf(QCoro::Task<T>&& task) {
  try {
    runTask(std::move(task));
  } catch (const LLMException& e) {
    return e.failure;
  }
  return std::nullopt;
}

std::optional<LLMError> llmErrorOf(const std::optional<LLMFailure>& f) {
  if (!f) return std::nullopt;
  if (auto* e = std::get_if<LLMError>(&*f)) return *e;
  return std::nullopt;
}

class LLMClientTest : public ::testing::Test {
 protected:
  QNetworkAccessManager nam;
  LoopbackHttpServer server;
  URLSessionLLMClient client{&nam};

  LLMReply chat(const LLMProviderConfig& c, const std::string& key = "k",
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const std::vector<ChatMessage> messages{ChatMessage::system("s"), ChatMessage::user("u")};
    return runTask(client.complete(messages, c, key, 0.2, 100, timeout));
  }
};

// ---- Request building

TEST_F(LLMClientTest, RequestLineHeadersAndBodyAreExact) {
  server.reply(ScriptedReply::json(200, kOkReply));
  struct Case {
    const char* name;
    QString basePath;
    std::string key;
    ProviderKind kind;
    std::map<std::string, std::string> extra;
    QByteArray path;
    std::optional<QByteArray> authorization;
    QByteArray contentType;
    bool thinkingOff;
  };
  const std::vector<Case> cases = {
      {"compatible base", "/compatible-mode/v1", "k", ProviderKind::dashscopeCN, {}, "/compatible-mode/v1/chat/completions",
       "Bearer k", "application/json", true},
      {"trailing slash", "/compatible-mode/v1/", "k", ProviderKind::dashscopeIntl, {},
       "/compatible-mode/v1/chat/completions", "Bearer k", "application/json", true},
      {"no path (DeepSeek style)", "", "k", ProviderKind::deepSeek, {}, "/chat/completions", "Bearer k",
       "application/json", false},
      {"empty key sends no authorization", "/v1", "", ProviderKind::ollama, {}, "/v1/chat/completions", std::nullopt,
       "application/json", false},
      {"extra Authorization replaces ours", "/v1", "k", ProviderKind::openAI, {{"Authorization", "Bearer other"}},
       "/v1/chat/completions", "Bearer other", "application/json", false},
      {"extra Content-Type replaces ours", "/v1", "k", ProviderKind::openRouter,
       {{"Content-Type", "application/json; charset=utf-8"}}, "/v1/chat/completions", "Bearer k",
       "application/json; charset=utf-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server.requests().size();
    auto config = configFor(server.url(c.basePath), c.kind);
    config.extraHeaders = c.extra;
    const LLMReply reply = chat(config, c.key);
    EXPECT_EQ(reply.text, "好的");
    EXPECT_EQ(reply.finishReason, "stop");
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto& req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.header("Authorization"), c.authorization);
    EXPECT_LE(req.headerCount("Authorization"), 1);
    EXPECT_EQ(req.header("Content-Type"), c.contentType);
    EXPECT_EQ(req.headerCount("Content-Type"), 1);
    QByteArray expected =
        R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
        R"("temperature":0.2,"max_tokens":100,"stream":false)";
    expected += c.thinkingOff ? R"(,"enable_thinking":false})" : "}";
    EXPECT_EQ(req.body, expected);
  }
}

TEST_F(LLMClientTest, ExtraHeaderThatCouldSplitTheRequestIsDropped) {
  server.reply(ScriptedReply::json(200, kOkReply));
  auto c = configFor(server.url("/v1"));
  c.extraHeaders = {{"X-Evil", "a\r\nX-Injected: 1"}, {"X-Bad\nName", "v"}, {"X-Title", "Tovrin"}};
  chat(c);
  ASSERT_EQ(server.requests().size(), 1);
  const auto& req = server.requests().front();
  EXPECT_EQ(req.header("X-Title"), QByteArray("Tovrin"));
  EXPECT_FALSE(req.header("X-Evil"));
  EXPECT_FALSE(req.header("X-Injected"));
  EXPECT_FALSE(req.header("X-Bad"));
}

// ---- Status table: the thrown error and the probe's report together

TEST_F(LLMClientTest, StatusTableGivesTypedErrorsAndReports) {
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    LLMError error;
    bool keyValid;
    std::optional<std::string> errorCode;
    std::optional<std::string> requestID;
  };
  const std::vector<Case> cases = {
      {"401", 401, R"({"error":{"code":"invalid_api_key"}})", LLMError::unauthorized(), false, "invalid_api_key", {}},
      {"403", 403, "", LLMError::unauthorized(), false, "invalid_api_key", {}},
      {"402 with code", 402, R"({"error":{"code":"Arrearage","message":"pay"}})", LLMError::accountIssue("Arrearage"),
       true, "Arrearage", {}},
      {"402 without body", 402, "", LLMError::accountIssue("arrearage"), true, "arrearage", {}},
      {"404", 404, R"({"error":{"code":"model_not_found"}})", LLMError::modelNotFound(), true, "model_not_found", {}},
      {"429 ignores Retry-After", 429, "{}", LLMError::rateLimited(std::nullopt), true, "Throttling.RateQuota", {}},
      {"500 insufficient_quota", 500, R"({"error":{"code":"insufficient_quota"}})",
       LLMError::accountIssue("insufficient_quota"), true, "insufficient_quota", {}},
      {"500 Arrears", 500, R"({"code":"Arrears.Overdue"})", LLMError::accountIssue("Arrears.Overdue"), true,
       "Arrears.Overdue", {}},
      {"400 Arrearage: arrears in any case", 400, R"({"error":{"code":"Arrearage","message":"pay"},"request_id":"r"})",
       LLMError::accountIssue("Arrearage"), true, "Arrearage", {}},
      {"403 ARREARS is still unauthorized", 403, R"({"code":"ARREARS"})", LLMError::unauthorized(), false,
       "invalid_api_key", {}},
      {"500 ARREARS", 500, R"({"code":"ARREARS"})", LLMError::accountIssue("ARREARS"), true, "ARREARS", {}},
      {"500 Quota is case-sensitive", 500, R"({"error":{"code":"Quota","message":"m"}})",
       LLMError::http(500, "Quota", "m"), true, "Quota", {}},
      {"500 not JSON", 500, "<html>oops</html>", LLMError::http(500), true, std::nullopt, {}},
      {"numeric code falls back to type", 400, R"({"error":{"code":7,"type":"invalid_request_error"}})",
       LLMError::http(400, "invalid_request_error"), true, "invalid_request_error", {}},
      {"request id carried", 503, R"({"request_id":"rid-1","code":"Busy","message":"later"})",
       LLMError::http(503, "Busy", "later", "rid-1"), true, "Busy", "rid-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply r = ScriptedReply::json(c.status, c.body);
    r.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("30")));
    server.reply(r);
    const auto error = llmErrorOf(failureOf(client.complete({ChatMessage::user("u")}, configFor(server.url("/v1")), "k",
                                                            0.0, 10, std::chrono::seconds(5))));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);

    const ConnectivityReport report = runTask(client.testConnectivity(configFor(server.url("/v1")), "k"));
    EXPECT_EQ(report.keyValid, c.keyValid);
    EXPECT_FALSE(report.modelCallable);
    EXPECT_FALSE(report.latencyMS);
    EXPECT_EQ(report.errorCode, c.errorCode);
    EXPECT_EQ(report.requestID, c.requestID);
  }
}

// ---- Reply content

TEST(LLMClientContent, ContentTable) {
  struct Case {
    const char* name;
    QByteArray body;
    std::optional<LLMReply> reply;
    std::optional<std::string> decode;
  };
  const std::string noMessage = "响应缺少 choices[0].message";
  const std::string badContent = "无法解析 message.content";
  const std::vector<Case> cases = {
      {"kept untrimmed", R"({"choices":[{"message":{"content":"  hi\n"}}]})", LLMReply{"  hi\n", ""}, {}},
      {"finish reason length carried", R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})",
       LLMReply{"cut", "length"}, {}},
      {"parts joined, part without text skipped",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"A"},{"type":"image"},{"text":"B"}]}}]})",
       LLMReply{"AB", ""}, {}},
      {"no text parts", R"({"choices":[{"message":{"content":[{"type":"x"}]}}]})", LLMReply{"", ""}, {}},
      {"choices empty", R"({"choices":[]})", {}, noMessage},
      {"choices missing", R"({"id":"x"})", {}, noMessage},
      {"choices not array", R"({"choices":{"message":{}}})", {}, noMessage},
      {"message not object", R"({"choices":[{"message":"hi"}]})", {}, noMessage},
      {"top level array", R"([1,2])", {}, noMessage},
      {"content null", R"({"choices":[{"message":{"content":null}}]})", {}, badContent},
      {"content absent", R"({"choices":[{"message":{}}]})", {}, badContent},
      {"content number", R"({"choices":[{"message":{"content":3}}]})", {}, badContent},
      {"array with a non-object", R"({"choices":[{"message":{"content":[{"text":"a"},"b"]}}]})", {}, badContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const LLMReply r = URLSessionLLMClient::parseChatContent(c.body);
      ASSERT_TRUE(c.reply);
      EXPECT_EQ(r, *c.reply);
    } catch (const LLMException& e) {
      ASSERT_TRUE(c.decode) << e.what();
      EXPECT_EQ(std::get<LLMError>(e.failure), LLMError::decode(*c.decode));
    }
  }
}

TEST_F(LLMClientTest, HostileSuccessRepliesFailWithoutCrashing) {
  // Not JSON at all: the parser's failure, not an LLMError.
  for (const QByteArray& body : {QByteArray("not json"), QByteArray(256 * 1024, '['), QByteArray("\xff\xfe\x00", 3)}) {
    server.reply(ScriptedReply::json(200, body));
    const auto f = failureOf(client.complete({ChatMessage::user("u")}, configFor(server.url("/v1")), "k", 0.0, 10,
                                             std::chrono::seconds(10)));
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::holds_alternative<OtherLLMError>(*f));
  }
}

TEST_F(LLMClientTest, HugeReplyIsReadWhole) {
  const QByteArray text(4 * 1024 * 1024, 'x');
  server.reply(ScriptedReply::json(200, R"({"choices":[{"message":{"content":")" + text + R"("}}]})"));
  EXPECT_EQ(chat(configFor(server.url("/v1")), "k", std::chrono::seconds(20)).text.size(), text.size());
}

// ---- The time-out race

TEST_F(LLMClientTest, HeldReplyEndsInTimeoutAndDropsTheConnection) {
  server.reply(ScriptedReply::hang());
  QElapsedTimer clock;
  clock.start();
  const auto error = llmErrorOf(failureOf(client.complete({ChatMessage::user("u")}, configFor(server.url("/v1")), "k",
                                                          0.0, 10, std::chrono::milliseconds(300))));
  const auto elapsed = clock.elapsed();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LLMError::timeout());
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 1500);
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return server.clientDropsWhileHeld() == 1; }));
}

// A call given up (the dictation was cancelled) leaves nothing running that the service
// would answer and bill: the transfer is dropped at once and the call says it was cancelled.
TEST_F(LLMClientTest, CancelDropsTheCallInFlight) {
  server.reply(ScriptedReply::hang());
  async::CancellationSource cancel;
  bool cancelled = false, ended = false;
  [](QCoro::Task<LLMReply> call, bool& wasCancelled, bool& done) -> QCoro::Task<void> {
    try {
      co_await call;
    } catch (const async::OperationCancelled&) {
      wasCancelled = true;
    } catch (...) {
    }
    done = true;
  }(client.completeUnlessCancelled({ChatMessage::user("u")}, configFor(server.url("/v1")), "k", 0.0, 10,
                                   std::chrono::seconds(60), cancel.token()),
    cancelled, ended);
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return server.requests().size() == 1; }, std::chrono::seconds(10)));
  cancel.cancel();
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return ended; }, std::chrono::seconds(10))) << "the call ran on";
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return server.clientDropsWhileHeld() == 1; }, std::chrono::seconds(10)));

  // Cancelled before it starts: nothing is sent.
  bool refused = false;
  try {
    runTask(client.completeUnlessCancelled({ChatMessage::user("u")}, configFor(server.url("/v1")), "k", 0.0, 10,
                                           std::chrono::seconds(60), cancel.token()));
  } catch (const async::OperationCancelled&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(LLMClientTest, ZeroTimeoutIsTimeoutEvenForAnInstantServer) {
  server.reply(ScriptedReply::json(200, kOkReply));
  const auto error = llmErrorOf(failureOf(client.complete({ChatMessage::user("u")}, configFor(server.url("/v1")), "k",
                                                          0.0, 10, std::chrono::milliseconds(0))));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LLMError::timeout());
}

TEST_F(LLMClientTest, FastErrorBeatsALongTimeout) {
  server.reply(ScriptedReply::json(401, "{}"));
  QElapsedTimer clock;
  clock.start();
  const auto error = llmErrorOf(failureOf(client.complete({ChatMessage::user("u")}, configFor(server.url("/v1")), "k",
                                                          0.0, 10, std::chrono::seconds(30))));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LLMError::unauthorized());
  EXPECT_LT(clock.elapsed(), 5000);
}

TEST_F(LLMClientTest, SlowReplyWithinTheTimeoutIsReturned) {
  ScriptedReply r = ScriptedReply::json(200, kOkReply);
  r.delayMs = 150;
  server.reply(r);
  EXPECT_EQ(chat(configFor(server.url("/v1")), "k", std::chrono::seconds(5)).text, "好的");
}

// ---- Transport failures pass through, with no secret in their text

TEST_F(LLMClientTest, TransportFailureIsNotAnLLMErrorAndCarriesNoSecret) {
  server.reply(ScriptedReply::drop());
  QUrl base = server.url("/v1");
  base.setUserInfo("user:hunter2");
  base.setQuery("key=sk-secret");
  const auto f = failureOf(client.complete({ChatMessage::user("u")}, configFor(base), "sk-secret", 0.0, 10,
                                           std::chrono::seconds(5)));
  ASSERT_TRUE(f);
  ASSERT_TRUE(std::holds_alternative<OtherLLMError>(*f));
  const std::string text = std::get<OtherLLMError>(*f).description;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  const ConnectivityReport report = runTask(client.testConnectivity(configFor(server.url("/v1")), "k"));
  EXPECT_FALSE(report.keyValid);
  EXPECT_FALSE(report.modelCallable);
  ASSERT_TRUE(report.errorCode);
  EXPECT_FALSE(report.errorCode->empty());
}

TEST(HttpSupport, RedactsUserInfoQueryAndFragmentOfEveryURL) {
  EXPECT_EQ(redactUrls("Error transferring https://u:p@host:8443/v1/chat?key=abc#f - server replied: x"),
            "Error transferring https://host:8443/v1/chat - server replied: x");
  EXPECT_EQ(redactUrls("a ws://h/p?model=m and http://k@h2/"), "a ws://h/p and http://h2/");
  EXPECT_EQ(redactUrls("no url here"), "no url here");
}

TEST(HttpSupport, RequestsTimeOutAfterSixtySecondsWithoutTraffic) {
  const QNetworkRequest r = makeBaseRequest(QUrl("https://h/v1"));
  EXPECT_EQ(r.transferTimeout(), 60000);
  EXPECT_EQ(r.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
            static_cast<int>(QNetworkRequest::SameOriginRedirectPolicy));
  const QNetworkRequest chat =
      URLSessionLLMClient::makeRequest("/chat/completions", configFor(QUrl("https://h/v1")), "k");
  EXPECT_EQ(chat.transferTimeout(), 60000);
}

TEST(HttpSupport, AppendsPathComponents) {
  EXPECT_EQ(appendingPathComponent(QUrl("https://h/compatible-mode/v1"), "chat/completions").toString(),
            "https://h/compatible-mode/v1/chat/completions");
  EXPECT_EQ(appendingPathComponent(QUrl("https://h/v1/"), "models").toString(), "https://h/v1/models");
  EXPECT_EQ(appendingPathComponent(QUrl("https://h"), "chat/completions").toString(), "https://h/chat/completions");
  EXPECT_EQ(appendingPathComponent(QUrl("https://h/v1?x=1"), "models").toString(), "https://h/v1/models?x=1");
}

// ---- Probe

TEST_F(LLMClientTest, ProbeSendsPingAndReportsEmptyContentAsNotCallable) {
  server.reply(ScriptedReply::json(200, R"({"choices":[{"message":{"content":""}}]})"));
  const ConnectivityReport report =
      runTask(client.testConnectivity(configFor(server.url("/compatible-mode/v1"), ProviderKind::dashscopeCN), "k"));
  EXPECT_TRUE(report.keyValid);
  EXPECT_FALSE(report.modelCallable);
  ASSERT_TRUE(report.latencyMS);
  EXPECT_GE(*report.latencyMS, 0);
  EXPECT_FALSE(report.errorCode);
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests().front().body,
            R"({"model":"m","messages":[{"role":"user","content":"ping"}],"temperature":0.0,"max_tokens":4,)"
            R"("stream":false,"enable_thinking":false})");

  server.reply(ScriptedReply::json(200, R"({"choices":[{"message":{"content":"pong"}}]})"));
  const ConnectivityReport ok = runTask(client.testConnectivity(configFor(server.url("/v1")), "k"));
  EXPECT_TRUE(ok.keyValid);
  EXPECT_TRUE(ok.modelCallable);
}

// ---- Model list

TEST_F(LLMClientTest, ModelListWithoutPathMakesNoRequest) {
  auto c = configFor(server.url("/v1"));
  c.modelListPath.reset();
  EXPECT_TRUE(runTask(client.listModels(c, "k")).empty());
  tovrin::test::spin(std::chrono::milliseconds(50));
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(LLMClientTest, ModelListIsReadSortedAndStrict) {
  server.reply(ScriptedReply::json(200, R"({"object":"list","data":[{"id":"b"},{"id":"B"},{"name":"x"},{"id":3},{"id":"a"},{"id":"b"}]})"));
  for (const char* path : {"/models", "models"}) {
    SCOPED_TRACE(path);
    auto c = configFor(server.url("/v1/"));
    c.modelListPath = path;
    const auto ids = runTask(client.listModels(c, ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "b"}));
    const auto& req = server.requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_EQ(req.header("Content-Type"), QByteArray("application/json"));
  }
  const std::string shape = "模型列表格式不符合 OpenAI list 形状";
  for (const QByteArray& body : {QByteArray(R"({"data":[{"id":"a"},"b"]})"), QByteArray(R"({"data":{}})"),
                                 QByteArray(R"([])")}) {
    server.reply(ScriptedReply::json(200, body));
    EXPECT_EQ(llmErrorOf(failureOf(client.listModels(configFor(server.url("/v1")), "k"))), LLMError::decode(shape));
  }
  server.reply(ScriptedReply::json(404, "{}"));
  EXPECT_EQ(llmErrorOf(failureOf(client.listModels(configFor(server.url("/v1")), "k"))), LLMError::modelNotFound());
}

}  // namespace
