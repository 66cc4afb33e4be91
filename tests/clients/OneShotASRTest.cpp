// One-shot recognition against a scripted HTTP server on 127.0.0.1.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "clients/LoopbackHttpServer.h"
#include "clients/OneShotASRSession.h"
#include "core/JsonCodec.h"
#include "core/WAVEncoder.h"
#include "support/TestSupport.h"

using namespace tovrin;
using namespace tovrin::clients;
using tovrin::test::LoopbackHttpServer;
using tovrin::test::ScriptedReply;
using tovrin::test::runTask;
using tovrin::test::waitUntil;
using namespace std::chrono_literals;

namespace {

const QByteArray kReply = R"({"choices":[{"message":{"role":"assistant","content":" 你好 "}}]})";

std::optional<ASRError> asrErrorOf(QCoro::Task<ASRResult>&& task) {
  try {
    runTask(std::move(task));
  } catch (const ASRException& e) {
    return e.error;
  }
  return std::nullopt;
}

PCMChunk pcmOf(const QByteArray& bytes) {
  return PCMChunk{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

QByteArray somePCM(int n) {
  QByteArray pcm(n, Qt::Uninitialized);
  for (int i = 0; i < n; ++i) pcm[i] = static_cast<char>((i * 37) & 0xff);
  return pcm;
}

class OneShotTest : public ::testing::Test {
 protected:
  QNetworkAccessManager nam;
  LoopbackHttpServer server;

  std::unique_ptr<OneShotASRSession> session(ASRSessionConfig config = {}, std::string key = "k",
                                             QString basePath = "/compatible-mode/v1") {
    return std::make_unique<OneShotASRSession>(server.url(basePath), "qwen3-asr-flash", key, config, &nam);
  }
};

TEST_F(OneShotTest, NothingToRecognizeMakesNoRequest) {
  server.reply(ScriptedReply::json(200, kReply));
  auto s = session();
  EXPECT_TRUE(s->arePartialsFinished());
  EXPECT_EQ(runTask(s->finish()), (ASRResult{"", 0}));
  runTask(s->send(pcmOf(somePCM(640))));
  runTask(s->cancel());
  EXPECT_EQ(runTask(s->finish()), (ASRResult{"", 0}));
  tovrin::test::spin(std::chrono::milliseconds(50));
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(OneShotTest, RequestIsExactAndTheTranscriptUntrimmed) {
  server.reply(ScriptedReply::json(200, kReply));
  struct Case {
    const char* name;
    std::vector<std::string> hints;
    std::optional<std::string> context;
    bool itn;
    std::string key;
    QString basePath;
    std::string options;
    std::string systemText;
  };
  const std::vector<Case> cases = {
      {"one hint", {"zh"}, "词表", true, "k", "/compatible-mode/v1", R"({"enable_itn":true,"language":"zh"})", "词表"},
      {"two hints, trailing slash", {"zh", "en"}, std::nullopt, false, "k", "/compatible-mode/v1/",
       R"({"enable_itn":false})", ""},
      {"no hints, empty key", {}, std::nullopt, true, "", "/compatible-mode/v1", R"({"enable_itn":true})", ""},
      // A context that looks like the audio member must not confuse where the audio goes.
      {"context mimics the audio member", {"en"}, R"("data:audio/wav;base64,")", true, "k", "/compatible-mode/v1",
       R"({"enable_itn":true,"language":"en"})", R"(\"data:audio/wav;base64,\")"},
  };
  const QByteArray pcm = somePCM(32000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASRSessionConfig config;
    config.languageHints = c.hints;
    config.contextText = c.context;
    config.enableITN = c.itn;
    auto s = session(config, c.key, c.basePath);
    runTask(s->send(pcmOf(pcm.left(12000))));
    runTask(s->send(pcmOf(pcm.mid(12000))));
    const ASRResult result = runTask(s->finish());
    EXPECT_EQ(result, (ASRResult{" 你好 ", 1.0}));

    const auto& req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/compatible-mode/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), QByteArray("Bearer ") + c.key.c_str());
    EXPECT_EQ(req.header("Content-Type"), QByteArray("application/json"));

    const auto wav = WAVEncoder::wrap(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.constData()), pcm.size()), 16000, 1,
        16);
    const QByteArray b64 = QByteArray(reinterpret_cast<const char*>(wav.data()), wav.size()).toBase64();
    const std::string expected = R"({"model":"qwen3-asr-flash","asr_options":)" + c.options +
                                 R"(,"messages":[{"role":"system","content":[{"type":"text","text":")" +
                                 c.systemText +
                                 R"("}]},{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"data:audio/wav;base64,)" +
                                 b64.toStdString() + R"(","format":"wav"}}]}]})";
    EXPECT_EQ(req.body.toStdString(), expected);

    // And read back: the WAV's bytes from 44 on are the PCM exactly.
    const QJsonObject body = QJsonDocument::fromJson(req.body).object();
    const QString data =
        body["messages"].toArray()[1].toObject()["content"].toArray()[0].toObject()["input_audio"].toObject()["data"].toString();
    ASSERT_TRUE(data.startsWith("data:audio/wav;base64,"));
    const QByteArray file = QByteArray::fromBase64(data.mid(22).toLatin1());
    ASSERT_EQ(file.size(), 44 + pcm.size());
    EXPECT_EQ(file.left(4), "RIFF");
    EXPECT_EQ(file.mid(44), pcm);
  }
}

TEST(OneShotRequest, AudioIsStandardPaddedBase64ForEveryLengthRemainder) {
  // The WAV file is 44 bytes plus the PCM: these lengths cover all three remainders of 3.
  for (const int n : {0, 1, 2, 3, 4, 5, 64, 32001}) {
    SCOPED_TRACE(n);
    const QByteArray pcm = somePCM(n);
    const auto wav = WAVEncoder::wrap(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.constData()), pcm.size()), 16000, 1,
        16);
    const QByteArray expected = QByteArray(reinterpret_cast<const char*>(wav.data()), wav.size()).toBase64();
    const QByteArray body = OneShotASRSession::requestBody(pcm, "m", {});
    const QString data = QJsonDocument::fromJson(body)
                             .object()["messages"].toArray()[1].toObject()["content"].toArray()[0]
                             .toObject()["input_audio"].toObject()["data"].toString();
    EXPECT_EQ(data.toLatin1(), "data:audio/wav;base64," + expected);
  }
}

TEST_F(OneShotTest, StatusTable) {
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    ASRError expected;
  };
  const std::vector<Case> cases = {
      {"401", 401, "{}", ASRError::unauthorized()},
      {"403", 403, "", ASRError::unauthorized()},
      {"402", 402, R"({"error":{"code":"Arrearage"}})", ASRError::accountIssue("Arrearage")},
      {"402 without body", 402, "", ASRError::accountIssue("402")},
      {"429 ignores Retry-After", 429, R"({"code":"Throttling"})", ASRError::rateLimited(std::nullopt)},
      {"404 with code and message", 404, R"({"error":{"code":"ModelNotFound","message":"no such model"}})",
       ASRError::taskFailed("ModelNotFound", "no such model")},
      {"400 Arrearage, the service's own code", 400, R"({"error":{"code":"Arrearage","message":"m"}})",
       ASRError::accountIssue("Arrearage")},
      {"400 ARREARAGE", 400, R"({"code":"ARREARAGE","message":"m"})", ASRError::accountIssue("ARREARAGE")},
      {"400 quota in any case", 400, R"({"error":{"code":"Free.QUOTA.Exhausted"}})",
       ASRError::accountIssue("Free.QUOTA.Exhausted")},
      {"500 empty body", 500, "", ASRError::taskFailed("500", "")},
      {"500 not JSON", 500, "<html/>", ASRError::taskFailed("500", "")},
      {"numeric error.code falls back to the top-level code", 400,
       R"({"error":{"code":12,"message":"inner"},"code":"Top","message":"outer"})",
       ASRError::taskFailed("Top", "inner")},
      {"numeric code, no top-level code", 400, R"({"error":{"code":12}})", ASRError::taskFailed("400", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply r = ScriptedReply::json(c.status, c.body);
    r.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("5")));
    server.reply(r);
    auto s = session();
    runTask(s->send(pcmOf(somePCM(64))));
    EXPECT_EQ(asrErrorOf(s->finish()), c.expected);
    EXPECT_EQ(OneShotASRSession::mapHTTPError(c.status, c.body), c.expected);
  }
}

TEST(OneShotReply, ReplyTable) {
  struct Case {
    const char* name;
    QByteArray body;
    std::optional<std::string> text;
    std::optional<std::string> decode;
  };
  const std::string noMessage = "响应缺少 choices[0].message";
  const std::string badContent = "无法解析 content";
  const std::vector<Case> cases = {
      {"string untrimmed", R"({"choices":[{"message":{"content":"\n a "}}]})", "\n a ", {}},
      {"parts joined", R"({"choices":[{"message":{"content":[{"text":"甲"},{"type":"x"},{"text":"乙"}]}}]})", "甲乙", {}},
      {"no text parts", R"({"choices":[{"message":{"content":[]}}]})", "", {}},
      {"choices empty", R"({"choices":[]})", {}, noMessage},
      {"no choices", R"({})", {}, noMessage},
      {"message missing", R"({"choices":[{}]})", {}, noMessage},
      {"content null", R"({"choices":[{"message":{"content":null}}]})", {}, badContent},
      {"content object", R"({"choices":[{"message":{"content":{"text":"a"}}}]})", {}, badContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::string text = OneShotASRSession::parseTranscript(c.body);
      ASSERT_TRUE(c.text);
      EXPECT_EQ(text, *c.text);
    } catch (const ASRException& e) {
      ASSERT_TRUE(c.decode) << e.what();
      EXPECT_EQ(e.error, ASRError::taskFailed("decode", *c.decode));
    }
  }
  // Not JSON: the parser's own failure, not an ASRError.
  EXPECT_THROW(OneShotASRSession::parseTranscript("<html>"), json::JsonDecodeError);
}

TEST_F(OneShotTest, SuccessThatIsNotJSONIsTheParsersError) {
  server.reply(ScriptedReply::json(200, "upstream exploded"));
  auto s = session();
  runTask(s->send(pcmOf(somePCM(64))));
  EXPECT_THROW(runTask(s->finish()), json::JsonDecodeError);
}

TEST_F(OneShotTest, TransportFailureKeepsTheTakeForASecondFinish) {
  server.reply(ScriptedReply::drop());
  auto s = session();
  const QByteArray pcm = somePCM(3200);
  runTask(s->send(pcmOf(pcm)));
  const auto error = asrErrorOf(s->finish());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();

  server.reply(ScriptedReply::json(200, kReply));
  EXPECT_EQ(runTask(s->finish()), (ASRResult{" 你好 ", 0.1}));
  // Qt may resend a request whose connection closed before any reply; every copy is the same take.
  ASSERT_GE(server.requests().size(), 2);
  for (const auto& req : server.requests()) EXPECT_EQ(req.body, server.requests().front().body);
}

// A recognition given up (the user cancelled the take) leaves nothing running that the
// service would answer and bill: cancel drops the request in flight.
TEST_F(OneShotTest, CancelDropsTheRequestInFlight) {
  server.reply(ScriptedReply::hang());
  auto s = session();
  runTask(s->send(pcmOf(somePCM(3200))));
  std::optional<ASRError> error;
  bool ended = false;
  [](QCoro::Task<ASRResult> finish, std::optional<ASRError>& out, bool& done) -> QCoro::Task<void> {
    try {
      co_await finish;
    } catch (const ASRException& e) {
      out = e.error;
    }
    done = true;
  }(s->finish(), error, ended);
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 10s));
  runTask(s->cancel());
  EXPECT_TRUE(waitUntil([&] { return ended; }, 10s)) << "the request ran on";
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
  EXPECT_TRUE(waitUntil([&] { return server.clientDropsWhileHeld() == 1; }, 10s)) << "the connection was closed";
}

TEST_F(OneShotTest, SuccessCutShortIsATransportFailure) {
  ScriptedReply r = ScriptedReply::json(200, R"({"choices":[{"message":{"content":"半)");
  r.cutShort = true;
  server.reply(r);
  auto s = session();
  runTask(s->send(pcmOf(somePCM(64))));
  const auto error = asrErrorOf(s->finish());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
}

TEST_F(OneShotTest, SuccessWhoseBodyCannotBeDecodedIsATransportFailure) {
  // A 2xx whose body the transport could not read (here: compressed data that is not) is
  // a failed transfer, not a reply to parse.
  ScriptedReply r = ScriptedReply::json(200, "not gzip at all");
  r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
  server.reply(r);
  auto s = session();
  runTask(s->send(pcmOf(somePCM(64))));
  const auto error = asrErrorOf(s->finish());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
}

TEST_F(OneShotTest, ProviderChecksTheKeyAndMakesSessionsOnItsEndpoint) {
  server.reply(ScriptedReply::json(200, kReply));
  const auto caps = ASRCapabilities::contextBiasing() | ASRCapabilities::inlineAudioUpload();
  const QwenASRFlashProvider noKey("qwen3-asr-flash", "通义千问 ASR Flash", caps,
                                   server.url("/compatible-mode/v1").toString().toStdString(), "qwen3-asr-flash", "",
                                   &nam);
  try {
    runTask(noKey.validateCredentials());
    ADD_FAILURE() << "an empty key must be refused";
  } catch (const ASRException& e) {
    EXPECT_EQ(e.error, ASRError::unauthorized());
  }
  const QwenASRFlashProvider provider("qwen3-asr-flash", "通义千问 ASR Flash", caps,
                                      server.url("/compatible-mode/v1").toString().toStdString(), "qwen3-asr-flash",
                                      "k", &nam);
  runTask(provider.validateCredentials());
  EXPECT_EQ(provider.capabilities().rawValue, 12);
  auto s = runTask(provider.makeSession({}));
  EXPECT_TRUE(s->arePartialsFinished());
  runTask(s->send(pcmOf(somePCM(64))));
  EXPECT_EQ(runTask(s->finish()).text, " 你好 ");
  EXPECT_EQ(server.requests().back().target, "/compatible-mode/v1/chat/completions");
  EXPECT_TRUE(server.requests().back().body.startsWith(R"({"model":"qwen3-asr-flash",)"));
}

}  // namespace
