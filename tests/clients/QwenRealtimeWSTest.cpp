// The realtime recognition session against a scripted WebSocket service on 127.0.0.1.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

#include <gtest/gtest.h>

#include "clients/LoopbackHttpServer.h"
#include "clients/LoopbackRealtimeServer.h"
#include "clients/QwenRealtimeWSSession.h"
#include "support/TestSupport.h"

using namespace tovrin;
using namespace tovrin::clients;
using tovrin::test::LoopbackHttpServer;
using tovrin::test::LoopbackRealtimeServer;
using tovrin::test::RealtimeConnection;
using tovrin::test::ScriptedReply;
using tovrin::test::runTask;
using tovrin::test::spin;
using tovrin::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Timings in the order handshake, ready, finish (the same fields checked on the defaults further
// down): 2 s for the upgrade, 1 s for the service to accept, and 400 ms to wait for the end after
// finish. The RunningText test's 350 ms lower bound rests on that last value.
const RealtimeTiming kFast{2000ms, 1000ms, 400ms};

// Wraps the given bytes in one chunk. The byte values show up again, base64-decoded, in the append
// frames the server records.
PCMChunk chunkOf(std::initializer_list<std::uint8_t> bytes) { return PCMChunk{std::vector<std::uint8_t>(bytes)}; }
// Builds a chunk of n equal bytes. Below, 32000 bytes count as 1.0 s of audio and 64000 bytes as
// 2.0 s.
PCMChunk chunkOfSize(std::size_t n, std::uint8_t fill) { return PCMChunk{std::vector<std::uint8_t>(n, fill)}; }

// Runs the task to its end. It returns the ASRError carried by an ASRException, or nullopt if the
// task completed. Any other exception passes through, so an unexpected failure still fails the
// test.
template <typename T>
std::optional<ASRError> asrErrorOf(QCoro::Task<T>&& task) {
  try {
    runTask(std::move(task));
  } catch (const ASRException& e) {
    return e.error;
  }
  return std::nullopt;
}

// Decodes the base64 "audio" field of a recorded client frame. With AbortOnBase64DecodingErrors,
// malformed base64 gives an empty array, which cannot equal the expected bytes.
QByteArray audioOf(const QJsonObject& frame) {
  return QByteArray::fromBase64(frame.value("audio").toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
}

// The "type" key is inserted last, so it overrides any "type" already present in extra.
QJsonObject event(const char* type, QJsonObject extra = {}) {
  extra.insert("type", type);
  return extra;
}

// Each test gets a fresh loopback server. Every session made here points at that server's URL,
// with key "k" and the fast timings unless told otherwise.
class RealtimeTest : public ::testing::Test {
 protected:
  LoopbackRealtimeServer server;

  std::unique_ptr<QwenRealtimeWSSession> makeSession(ASRSessionConfig config = {}, std::string key = "k",
                                                     RealtimeTiming timing = kFast) {
    return std::make_unique<QwenRealtimeWSSession>(key, "qwen3-asr-flash-realtime", config, server.url(), timing);
  }
  // Runs connect to completion, so with the server's default reply the session is already accepted
  // when this returns.
  std::unique_ptr<QwenRealtimeWSSession> connected(ASRSessionConfig config = {}) {
    auto s = makeSession(config);
    runTask(s->connect());
    return s;
  }
  // Dereferences the most recent connection, so it must only be used after a session has opened a
  // socket.
  RealtimeConnection& conn() { return *server.last(); }
};

// ---- Handshake and setup

TEST_F(RealtimeTest, HandshakeCarriesModelKeyAndProtocolVersion) {
  struct Case {
    std::string key;
    QByteArray authorization;  // as the server reads it (surrounding blanks trimmed)
  };
  // With an empty key the request still says "Bearer " with a trailing blank. The server reads it
  // trimmed, as "Bearer".
  for (const Case& c : {Case{"k", "Bearer k"}, Case{"", "Bearer"}}) {
    auto s = makeSession({}, c.key);
    // The request is inspectable before connect runs, so the header is checked both as built and
    // as received.
    EXPECT_EQ(s->connectionRequest().rawHeader("Authorization"), QByteArray("Bearer ") + c.key.c_str());
    runTask(s->connect());
    EXPECT_EQ(conn().url.path(), "/api-ws/v1/realtime");
    EXPECT_EQ(conn().url.query(), "model=qwen3-asr-flash-realtime");
    EXPECT_EQ(conn().header("Authorization").value_or("?").trimmed(), c.authorization);
    EXPECT_EQ(conn().header("OpenAI-Beta"), QByteArray("realtime=v1"));
    runTask(s->cancel());
  }
  // The built-in endpoint has the same path the loopback server is asked for.
  EXPECT_EQ(realtime::productionEndpoint().toString(), "wss://dashscope.aliyuncs.com/api-ws/v1/realtime");
  // The upgrade has the request time-out of every request; then 3 s to be accepted, 2 s to finish.
  EXPECT_EQ(RealtimeTiming{}.handshake, 60000ms);
  EXPECT_EQ(RealtimeTiming{}.ready, 3000ms);
  EXPECT_EQ(RealtimeTiming{}.finish, 2000ms);
}

// The setup frame is compared as an exact string, so key order, number formatting and spacing all
// matter.
TEST_F(RealtimeTest, SetupFrameIsExactForZeroOneAndTwoHints) {
  const std::string base =
      R"({"event_id":"E","type":"session.update","session":{"modalities":["text"],"input_audio_format":"pcm",)"
      R"("sample_rate":16000,"turn_detection":{"type":"server_vad","threshold":0.0,"silence_duration_ms":400})";
  struct Case {
    std::vector<std::string> hints;
    std::string tail;
  };
  // Only exactly one hint adds input_audio_transcription with that language. Zero hints or two
  // hints give the same frame without it.
  const std::vector<Case> cases = {
      {{}, "}}"},
      {{"zh"}, R"(,"input_audio_transcription":{"language":"zh"}}})"},
      {{"zh", "en"}, "}}"},
  };
  for (const Case& c : cases) {
    ASRSessionConfig config;
    config.languageHints = c.hints;
    // A context text is set in every case and never appears in the expected frame.
    config.contextText = "ignored";
    EXPECT_EQ(QwenRealtimeWSSession::setupFrame(config, "E"), base + c.tail);

    // On the wire: the same frame with a fresh event id, first of all frames.
    auto s = connected(config);
    ASSERT_GE(conn().frames.size(), 1);
    const QJsonObject first = conn().events().front();
    const std::string id = first.value("event_id").toString().toStdString();
    // rfind with start position 0 checks that the id begins with "event_".
    EXPECT_EQ(id.rfind("event_", 0), 0u);
    EXPECT_EQ(conn().frames.front().toStdString(), QwenRealtimeWSSession::setupFrame(config, id));
    runTask(s->cancel());
  }
}

// ---- Buffering, order and counting

TEST_F(RealtimeTest, ChunksBeforeAcceptanceAreHeldAndSentInOrderAheadOfTheNext) {
  // With finishOnFinish alone the server never sends session.created, so connect stays pending
  // until the test accepts by hand.
  server.onFrame = LoopbackRealtimeServer::finishOnFinish;  // no automatic acceptance
  auto s = makeSession();
  // The connect task is kept unawaited so sends can happen while the session is still waiting to
  // be accepted.
  auto connecting = s->connect();
  ASSERT_TRUE(waitUntil([&] { return server.last() && conn().frames.size() == 1; }));
  runTask(s->send(chunkOf({1, 2})));
  runTask(s->send(chunkOf({3, 4})));
  runTask(s->send(chunkOf({5, 6})));
  // Gives any early append frame time to reach the server before checking that none did.
  spin(50ms);
  EXPECT_EQ(conn().frames.size(), 1);  // nothing leaves before the session is accepted
  conn().send(event("session.created"));
  runTask(std::move(connecting));
  runTask(s->send(chunkOf({7, 8})));
  ASSERT_TRUE(waitUntil([&] { return conn().frames.size() == 5; }));
  const auto events = conn().events();
  // Frames 1 to 4 are appends carrying, in order, {1,2}, {3,4}, {5,6} and then {7,8}. For example
  // i = 4 expects bytes 7 and 8. So the three held chunks leave ahead of the one sent after
  // acceptance.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(events[i].value("type").toString(), "input_audio_buffer.append");
    QByteArray expected;
    expected.append(char(2 * i - 1)).append(char(2 * i));
    EXPECT_EQ(audioOf(events[i]), expected);
    EXPECT_TRUE(events[i].value("event_id").toString().startsWith("event_"));
  }
  // Every client event carries its own id.
  QSet<QString> ids;
  for (const auto& e : events) ids.insert(e.value("event_id").toString());
  EXPECT_EQ(ids.size(), events.size());
}

TEST_F(RealtimeTest, ChunksStillHeldAtFinishLeaveBeforeTheEndOfInput) {
  server.onFrame = LoopbackRealtimeServer::finishOnFinish;  // never accepts
  // The ready time (5 s) outlasts the test, so finish is called while acceptance is still pending.
  auto s = makeSession({}, "k", RealtimeTiming{2000ms, 5000ms, 1000ms});
  auto connecting = s->connect();
  ASSERT_TRUE(waitUntil([&] { return server.last() && conn().frames.size() == 1; }));
  runTask(s->send(chunkOfSize(32000, 0x11)));
  runTask(s->send(chunkOfSize(32000, 0x22)));
  const ASRResult result = runTask(s->finish());
  EXPECT_EQ(result.text, "");
  // Two 32000-byte chunks count as 2.0 s even though the session was never accepted.
  EXPECT_DOUBLE_EQ(result.audioSeconds, 2.0);
  EXPECT_EQ(conn().types(), (QStringList{"session.update", "input_audio_buffer.append", "input_audio_buffer.append",
                                         "session.finish"}));
  EXPECT_EQ(audioOf(conn().events()[1]), QByteArray(32000, 0x11));
  EXPECT_EQ(audioOf(conn().events()[2]), QByteArray(32000, 0x22));
  // Only presence is checked: the pending connect ends with some ASRError once finish has ended
  // the session.
  EXPECT_TRUE(asrErrorOf(std::move(connecting)));  // the pending connect gives up with the session
}

TEST_F(RealtimeTest, SendAfterFinishOrFailureSendsNothingAndCountsNothing) {
  auto s = connected();
  runTask(s->send(chunkOfSize(32000, 1)));
  const ASRResult result = runTask(s->finish());
  // Only the one chunk sent before finish is counted.
  EXPECT_DOUBLE_EQ(result.audioSeconds, 1.0);
  const int frames = conn().frames.size();
  runTask(s->send(chunkOfSize(32000, 2)));
  spin(50ms);
  EXPECT_EQ(conn().frames.size(), frames);

  auto failed = connected();
  // An error event ends the session on its own; arePartialsFinished turns true without any call
  // from the client.
  conn().send(event("error", {{"error", QJsonObject{{"code", "InvalidApiKey"}}}}));
  ASSERT_TRUE(waitUntil([&] { return failed->arePartialsFinished(); }));
  const int before = conn().frames.size();
  runTask(failed->send(chunkOfSize(100, 3)));
  spin(50ms);
  EXPECT_EQ(conn().frames.size(), before);
  // The failure surfaces again from finish, classified from the event's code.
  EXPECT_EQ(asrErrorOf(failed->finish()), ASRError::unauthorized());
}

// ---- Server events

TEST_F(RealtimeTest, RunningTextAndSentencesBecomePartialsAndTheResult) {
  // acceptOnUpdate accepts but never sends session.finished. So finish must wait out the 400 ms
  // finish time and then return whatever text it has.
  server.onFrame = LoopbackRealtimeServer::acceptOnUpdate;  // never finishes: the result comes at the deadline
  auto s = connected();
  std::vector<ASRPartial> partials;
  QObject::connect(s.get(), &ASRSession::partial, [&](const ASRPartial& p) { partials.push_back(p); });
  const QString textType = "conversation.item.input_audio_transcription.text";
  const QString doneType = "conversation.item.input_audio_transcription.completed";
  // A text event whose text and stash are both empty or missing emits no partial.
  conn().send(QJsonObject{{"type", textType}, {"text", ""}, {"stash", ""}});   // nothing
  conn().send(QJsonObject{{"type", textType}});                                // nothing
  // A non-final partial is the completed sentences so far, then text, then stash. Here that is ""
  // + "你好" + "世" = "你好世".
  conn().send(QJsonObject{{"type", textType}, {"text", "你好"}, {"stash", "世"}});
  // The text from the previous event is not carried over: stash "世界" alone gives "世界".
  conn().send(QJsonObject{{"type", textType}, {"stash", "世界"}});
  conn().send(QJsonObject{{"type", doneType}, {"transcript", "你好世界。"}});
  conn().send(QJsonObject{{"type", doneType}, {"transcript", ""}});  // nothing
  // Completed transcripts accumulate. The second one gives "你好世界。" + "Hi." and is marked final;
  // the empty one before it added nothing.
  conn().send(QJsonObject{{"type", doneType}, {"transcript", "Hi."}});
  conn().send(QJsonObject{{"type", textType}, {"text", "再见"}});
  ASSERT_TRUE(waitUntil([&] { return partials.size() == 5; }));
  const std::vector<ASRPartial> expected = {
      {"你好世", false}, {"世界", false}, {"你好世界。", true}, {"你好世界。Hi.", true}, {"你好世界。Hi.再见", false}};
  EXPECT_EQ(partials, expected);

  QElapsedTimer clock;
  clock.start();
  const ASRResult result = runTask(s->finish());
  EXPECT_GE(clock.elapsed(), 350);  // waited for the end of the session, then took the text so far
  EXPECT_LT(clock.elapsed(), 1500);
  // The result includes the still-unconfirmed text from the last text event, appended to the
  // completed sentences.
  EXPECT_EQ(result.text, "你好世界。Hi.再见");
  EXPECT_TRUE(s->arePartialsFinished());
}

// None of these ends the session: a binary frame, non-JSON text, a non-string type, a JSON array,
// an unknown event type, and a completed event whose transcript is a number. Only the last,
// well-formed transcript reaches the result.
TEST_F(RealtimeTest, GarbageBinaryAndUnknownEventsAreIgnored) {
  auto s = connected();
  conn().socket->sendBinaryMessage(QByteArray("\x00\x01", 2));
  conn().sendText("not json");
  conn().sendText(R"({"type":5})");
  conn().sendText(R"(["session.finished"])");
  conn().send(event("input_audio_buffer.speech_started"));
  conn().send(QJsonObject{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", 7}});
  conn().send(QJsonObject{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", "好"}});
  spin(100ms);
  EXPECT_FALSE(s->arePartialsFinished());
  const ASRResult result = runTask(s->finish());
  EXPECT_EQ(result.text, "好");
}

TEST_F(RealtimeTest, OversizedServerMessageFailsTheSessionInsteadOfFillingMemory) {
  auto s = connected();
  // The text body alone is 17 × 1024 × 1024 characters. The session must fail with a Network error
  // rather than accept the message.
  const QString huge = R"({"type":"conversation.item.input_audio_transcription.text","text":")" +
                       QString(17 * 1024 * 1024, QLatin1Char('x')) + R"("})";
  conn().sendText(huge);
  // The longer 20 s wait allows for pushing that message through the loopback socket.
  ASSERT_TRUE(waitUntil([&] { return s->arePartialsFinished(); }, 20s));
  const auto error = asrErrorOf(s->finish());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
}

// ---- Errors

TEST(RealtimeClassify, ErrorTable) {
  struct Case {
    std::string code, message;
    ASRError expected;
  };
  const std::vector<Case> cases = {
      {"InvalidApiKey", "", ASRError::unauthorized()},
      {"x", "Unauthorized access", ASRError::unauthorized()},
      {"BadRequest", "status 401 from gateway", ASRError::unauthorized()},
      {"Arrearage", "account overdue", ASRError::accountIssue("Arrearage")},
      {"ARREARAGE", "", ASRError::accountIssue("ARREARAGE")},
      {"Throttling.Quota", "", ASRError::accountIssue("Throttling.Quota")},
      {"", "Quota exceeded", ASRError::accountIssue("")},
      {"BadRequest", "invalid api key", ASRError::taskFailed("BadRequest", "invalid api key")},
      {"", "realtime error", ASRError::taskFailed("", "realtime error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.message);
    EXPECT_EQ(QwenRealtimeWSSession::classify(c.code, c.message), c.expected);
  }
}

TEST_F(RealtimeTest, ErrorEventsAreReadAndTheFirstOneWins) {
  struct Case {
    const char* name;
    QString frame;
    ASRError expected;
  };
  // When error is not an object, or its code is not a string, the code is taken as empty. The
  // message then falls back to the top-level message and, failing that, to "realtime error".
  const std::vector<Case> cases = {
      {"code", R"({"type":"error","error":{"code":"InvalidApiKey","message":"bad"}})", ASRError::unauthorized()},
      {"account", R"({"type":"error","error":{"code":"Arrearage"}})", ASRError::accountIssue("Arrearage")},
      {"top-level message", R"({"type":"error","message":"boom"})", ASRError::taskFailed("", "boom")},
      {"nothing", R"({"type":"error"})", ASRError::taskFailed("", "realtime error")},
      {"error not an object", R"({"type":"error","error":"x","message":"m"})", ASRError::taskFailed("", "m")},
      {"numeric code", R"({"type":"error","error":{"code":401}})", ASRError::taskFailed("", "realtime error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connected();
    int finished = 0;
    QObject::connect(s.get(), &ASRSession::partialsFinished, [&] { ++finished; });
    conn().sendText(c.frame);
    // A second error right after the first must neither replace the first error nor emit
    // partialsFinished again.
    conn().sendText(R"({"type":"error","error":{"code":"Second"}})");
    ASSERT_TRUE(waitUntil([&] { return s->arePartialsFinished(); }));
    // Gives a second emission time to arrive before counting.
    spin(30ms);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(asrErrorOf(s->finish()), c.expected);
  }
}

TEST_F(RealtimeTest, ErrorDuringConnectIsThrownAndTheSocketClosed) {
  server.onFrame = [](RealtimeConnection& c, const QJsonObject& e) {
    // The server answers the setup frame with an error instead of accepting, so connect itself
    // must throw.
    if (e.value("type") == "session.update") c.sendText(R"({"type":"error","error":{"code":"Arrearage"}})");
  };
  auto s = makeSession();
  EXPECT_EQ(asrErrorOf(s->connect()), ASRError::accountIssue("Arrearage"));
  EXPECT_TRUE(waitUntil([&] { return conn().disconnected; }));
  // Even on failure the client closes with normal closure, code 1000.
  EXPECT_EQ(conn().closeCode, 1000);
}

// ---- Transport

TEST_F(RealtimeTest, ServiceThatNeverAcceptsTimesOutAndIsClosed) {
  // With no frame handler the server never replies. Connect therefore runs into the 300 ms ready
  // time and fails as a timeout.
  server.onFrame = nullptr;
  auto s = makeSession({}, "k", RealtimeTiming{2000ms, 300ms, 300ms});
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(asrErrorOf(s->connect()), ASRError::timeout());
  // The 280 ms lower bound leaves 20 ms of slack for timer precision.
  EXPECT_GE(clock.elapsed(), 280);
  EXPECT_LT(clock.elapsed(), 1500);
  EXPECT_TRUE(waitUntil([&] { return conn().disconnected; }));
  EXPECT_TRUE(s->arePartialsFinished());
}

TEST_F(RealtimeTest, RefusedUpgradeFailsPromptlyAsNetwork) {
  LoopbackHttpServer http;
  // An HTTP 401 to the upgrade request is reported as a Network error, not as unauthorized.
  http.reply(ScriptedReply::json(401, R"({"code":"InvalidApiKey"})"));
  QUrl endpoint = http.url("/api-ws/v1/realtime");
  endpoint.setScheme("ws");
  QwenRealtimeWSSession s("k", "m", {}, endpoint, RealtimeTiming{5000ms, 3000ms, 2000ms});
  QElapsedTimer clock;
  clock.start();
  const auto error = asrErrorOf(s.connect());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
  // Well under the 5 s handshake time: a refused upgrade fails at once and is not waited out.
  EXPECT_LT(clock.elapsed(), 2000);
  ASSERT_EQ(http.requests().size(), 1);
  // The model is passed as the query parameter; the model name "m" appears there.
  EXPECT_EQ(http.requests().front().target, "/api-ws/v1/realtime?model=m");
}

TEST_F(RealtimeTest, HandshakeThatNeverCompletesIsAbortedAtItsTimeout) {
  LoopbackHttpServer http;
  // The HTTP server holds the upgrade without answering, so only the 300 ms handshake time can end
  // it.
  http.reply(ScriptedReply::hang());
  QUrl endpoint = http.url("/api-ws/v1/realtime");
  endpoint.setScheme("ws");
  QwenRealtimeWSSession s("k", "m", {}, endpoint, RealtimeTiming{300ms, 3000ms, 2000ms});
  QElapsedTimer clock;
  clock.start();
  const auto error = asrErrorOf(s.connect());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
  EXPECT_GE(clock.elapsed(), 280);
  EXPECT_LT(clock.elapsed(), 1500);
  // The client must actively drop the held connection once the handshake times out.
  EXPECT_TRUE(waitUntil([&] { return http.clientDropsWhileHeld() == 1; }));
}

TEST_F(RealtimeTest, ServerDroppingMidStreamFailsTheFinish) {
  auto s = connected();
  runTask(s->send(chunkOf({1, 2})));
  ASSERT_TRUE(waitUntil([&] { return conn().frames.size() == 2; }));
  // Aborting the server side loses the socket without a close handshake.
  conn().socket->abort();
  ASSERT_TRUE(waitUntil([&] { return s->arePartialsFinished(); }));
  runTask(s->send(chunkOf({3, 4})));  // dropped, not counted
  const auto error = asrErrorOf(s->finish());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
}

// A server close that follows session.finished is a normal end: the result keeps the transcript
// and 64000 bytes = 2.0 s.
TEST_F(RealtimeTest, ServerClosingAfterFinishingIsNoFailure) {
  server.onFrame = [](RealtimeConnection& c, const QJsonObject& e) {
    LoopbackRealtimeServer::acceptOnUpdate(c, e);
    if (e.value("type") == "session.finish") {
      c.send(QJsonObject{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", "完"}});
      c.send(QJsonObject{{"type", "session.finished"}});
      c.socket->close();
    }
  };
  auto s = connected();
  runTask(s->send(chunkOfSize(64000, 9)));
  const ASRResult result = runTask(s->finish());
  EXPECT_EQ(result, (ASRResult{"完", 2.0}));
}

// ---- Clean-up

TEST_F(RealtimeTest, CancelClosesOnceWithNormalClosureAndFinishAfterwardsReturnsTheText) {
  auto s = connected();
  int ended = 0;
  QObject::connect(s.get(), &ASRSession::partialsFinished, [&] { ++ended; });
  bool sawPartial = false;
  QObject::connect(s.get(), &ASRSession::partial, [&] { sawPartial = true; });
  conn().send(QJsonObject{{"type", "conversation.item.input_audio_transcription.text"}, {"text", "半句"}});
  ASSERT_TRUE(waitUntil([&] { return sawPartial; }));
  // A second cancel must be harmless: one disconnect, one partialsFinished, and close code 1000.
  runTask(s->cancel());
  runTask(s->cancel());
  EXPECT_TRUE(waitUntil([&] { return conn().disconnected; }));
  EXPECT_EQ(conn().disconnects, 1);
  EXPECT_EQ(conn().closeCode, 1000);
  EXPECT_EQ(ended, 1);
  const int frames = conn().frames.size();
  QElapsedTimer clock;
  clock.start();
  // After cancel, finish returns the text received so far at once and sends no further frames.
  EXPECT_EQ(runTask(s->finish()).text, "半句");
  EXPECT_LT(clock.elapsed(), 300);  // nothing more can arrive: no wait
  EXPECT_EQ(conn().frames.size(), frames);
}

TEST_F(RealtimeTest, ConnectAfterCancelFailsWithoutOpeningASocket) {
  auto s = makeSession();
  runTask(s->cancel());
  const auto error = asrErrorOf(s->connect());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<ASRError::Network>()) << error->describe();
  // Waits so that any stray socket would have reached the server before checking that none did.
  spin(300ms);
  EXPECT_TRUE(server.connections().empty());
}

TEST_F(RealtimeTest, DestroyingAnOpenSessionClosesItsSocket) {
  auto s = connected();
  // Only destruction closes the socket here; neither cancel nor finish is called.
  s.reset();
  EXPECT_TRUE(waitUntil([&] { return conn().disconnected; }));
  EXPECT_EQ(conn().closeCode, 1000);
}

// ---- Provider

TEST_F(RealtimeTest, ProviderChecksTheKeyAndMakesConnectedSessions) {
  QUrl endpoint = server.url();
  // The query is cleared because the provider adds the model query itself. The connection URL
  // below shows model=qwen3-asr-flash-realtime, the provider's model argument.
  endpoint.setQuery(QString());
  const QwenASRRealtimeProvider noKey("qwen3-asr-flash-realtime", "通义千问 ASR 实时",
                                      ASRCapabilities::streamingPartials(), "https://unused", "", "m", endpoint, kFast);
  // An empty key fails validation as unauthorized.
  EXPECT_EQ(asrErrorOf(noKey.validateCredentials()), ASRError::unauthorized());

  const QwenASRRealtimeProvider provider("qwen3-asr-flash-realtime", "通义千问 ASR 实时",
                                         ASRCapabilities::streamingPartials(), "https://unused", "k",
                                         "qwen3-asr-flash-realtime", endpoint, kFast);
  EXPECT_FALSE(asrErrorOf(provider.validateCredentials()));
  EXPECT_EQ(provider.id(), "qwen3-asr-flash-realtime");
  EXPECT_EQ(provider.capabilities(), ASRCapabilities::streamingPartials());
  // makeSession returns an already connected session whose first frame is the setup frame.
  std::shared_ptr<ASRSession> session = runTask(provider.makeSession({}));
  ASSERT_TRUE(session);
  EXPECT_EQ(conn().types().front(), "session.update");
  EXPECT_EQ(conn().url.query(), "model=qwen3-asr-flash-realtime");
  runTask(session->send(chunkOf({1, 2})));
  // With no transcript events the finished result text is empty.
  EXPECT_EQ(runTask(session->finish()).text, "");
}

}  // namespace
