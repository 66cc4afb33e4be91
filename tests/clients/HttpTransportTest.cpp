// The clients' HTTP transport against scripted servers on 127.0.0.1: redirects, the
// inactivity limit, HTTPS with a certificate that is trusted or not, proxies, unsafe
// headers and oversized replies.
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

#include <utility>

#include <gtest/gtest.h>

#include "clients/HttpSupport.h"
#include "clients/LoopbackHttpServer.h"
#include "clients/OneShotASRSession.h"
#include "clients/URLSessionLLMClient.h"
#include "support/TestSupport.h"

using namespace tovrin;
using namespace tovrin::clients;
using tovrin::test::LoopbackHttpServer;
using tovrin::test::RecordedRequest;
using tovrin::test::ScriptedReply;
using tovrin::test::ThrowAwayCertificate;
using tovrin::test::runTask;

namespace {

const QByteArray kOkReply = R"({"choices":[{"message":{"content":"好的"}}]})";

QNetworkRequest authorizedRequest(const QUrl& url) {
  QNetworkRequest r = makeBaseRequest(url);
  r.setRawHeader("Authorization", "Bearer sk-secret");
  r.setRawHeader("Content-Type", "application/json");
  return r;
}

ScriptedReply redirectTo(int status, const QByteArray& location) {
  ScriptedReply r = ScriptedReply::json(status, "{}");
  r.headers.append(qMakePair(QByteArray("Location"), location));
  return r;
}

TEST(HttpTransport, SameOriginRedirectsAreFollowedAsBrowsersDo) {
  struct Case {
    int status;
    QByteArray method;  // of the second request
    bool bodyKept;
  };
  for (const Case& c : {Case{307, "POST", true}, Case{308, "POST", true}, Case{303, "GET", false},
                        Case{302, "GET", false}, Case{301, "GET", false}}) {
    SCOPED_TRACE(c.status);
    LoopbackHttpServer server;
    server.handle([&](const RecordedRequest& req) {
      return req.path() == "/old" ? redirectTo(c.status, "/new?x=1") : ScriptedReply::json(200, kOkReply);
    });
    const HttpExchange x = runTask(performRequest(authorizedRequest(server.url("/old")), "{\"a\":1}"));
    EXPECT_FALSE(x.transportError);
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(x.body, kOkReply);
    ASSERT_EQ(server.requests().size(), 2);
    const RecordedRequest& second = server.requests()[1];
    EXPECT_EQ(second.target, "/new?x=1");
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.body, c.bodyKept ? QByteArray("{\"a\":1}") : QByteArray());
    EXPECT_EQ(second.header("Authorization"), QByteArray("Bearer sk-secret"));
  }
}

TEST(HttpTransport, RedirectToAnotherOriginFailsAndTheTokenStaysHome) {
  LoopbackHttpServer home, elsewhere;
  home.reply(redirectTo(302, elsewhere.url("/steal").toEncoded()));
  const HttpExchange x = runTask(performRequest(authorizedRequest(home.url("/v1/chat/completions")), "{}"));
  ASSERT_TRUE(x.transportError);
  EXPECT_FALSE(x.status);
  EXPECT_TRUE(x.transportError->contains("redirect", Qt::CaseInsensitive)) << x.transportError->toStdString();
  tovrin::test::spin(std::chrono::milliseconds(50));
  EXPECT_EQ(elsewhere.connectionCount(), 0);
}

TEST(HttpTransport, EndlessRedirectsEndInAFailure) {
  LoopbackHttpServer server;
  server.reply(redirectTo(307, "/again"));
  const HttpExchange x = runTask(performRequest(authorizedRequest(server.url("/again")), QByteArray()));
  ASSERT_TRUE(x.transportError);
  EXPECT_GT(server.requests().size(), 5);
  EXPECT_LT(server.requests().size(), 60);
}

TEST(HttpTransport, AThreeHundredWithoutLocationIsAnHttpReply) {
  LoopbackHttpServer server;
  server.reply(ScriptedReply::json(302, R"({"code":"Moved"})"));
  const HttpExchange x = runTask(performRequest(authorizedRequest(server.url("/v1")), "{}"));
  EXPECT_FALSE(x.transportError);
  EXPECT_EQ(x.status, 302);
  EXPECT_EQ(x.body, R"({"code":"Moved"})");
}

TEST(HttpTransport, ATransferThatMovesNothingEndsWithinASecondOfTheInactivityLimit) {
  // Curl's own low-speed check averaged over whole seconds and ended a silent transfer
  // seconds after its limit; a limit that is no whole number of seconds shows it best.
  for (const int limit : {1000, 2300}) {
    SCOPED_TRACE(limit);
    LoopbackHttpServer server;
    server.reply(ScriptedReply::hang());
    QNetworkRequest request = authorizedRequest(server.url("/v1"));
    request.setTransferTimeout(limit);
    QElapsedTimer clock;
    clock.start();
    const HttpExchange x = runTask(performRequest(request, "{}"));
    const qint64 elapsed = clock.elapsed();
    std::printf("[timeout] a %d ms inactivity limit ended the transfer after %lld ms\n", limit,
                static_cast<long long>(elapsed));
    ASSERT_TRUE(x.transportError);
    EXPECT_FALSE(x.status);
    EXPECT_TRUE(x.transportError->contains("Timeout", Qt::CaseInsensitive)) << x.transportError->toStdString();
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 1000);
    EXPECT_TRUE(tovrin::test::waitUntil([&] { return server.clientDropsWhileHeld() == 1; }));
  }
}

TEST(HttpTransport, AReplyThatKeepsMovingIsNotCutAtTheInactivityLimit) {
  // A body that trickles in, one byte every 300 ms for about 2.4 s, under a 1 s limit.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const QByteArray body = "{\"ok\":1}";
  QTcpSocket* peer = nullptr;
  QTimer drip;
  int sent = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    peer = server.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, [&] {
      if (!peer->readAll().contains("\r\n\r\n") || drip.isActive()) return;
      peer->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n");
      drip.start(300);
    });
  });
  QObject::connect(&drip, &QTimer::timeout, [&] {
    peer->write(body.mid(sent++, 1));
    if (sent == body.size()) drip.stop();
  });
  QNetworkRequest request = authorizedRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(server.serverPort())));
  request.setTransferTimeout(1000);
  const HttpExchange x = runTask(performRequest(request, "{}"));
  EXPECT_FALSE(x.transportError) << x.transportError->toStdString();
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, body);
}

// A server that answers 200 and then sends one byte every 200 ms without end: the
// inactivity limit never fires, so only the deadline ends it. Short limits stand in
// for the real ones (60 s idle, 90 s whole); the margins are generous for a busy machine.
TEST(HttpTransport, AReplyThatTricklesWithoutEndEndsAtTheDeadline) {
  constexpr auto kDeadline = std::chrono::milliseconds(1500);
  LoopbackHttpServer server;
  server.reply(ScriptedReply::trickle(200));
  QElapsedTimer clock;

  {
    SCOPED_TRACE("the transport");
    QNetworkRequest request = authorizedRequest(server.url("/v1"));
    request.setTransferTimeout(1000);
    RequestOptions options;
    options.deadline = kDeadline;
    clock.start();
    const HttpExchange x = runTask(performRequest(request, "{}", options));
    const qint64 elapsed = clock.elapsed();
    std::printf("[deadline] a trickling reply under a %lld ms deadline ended after %lld ms\n",
                static_cast<long long>(kDeadline.count()), static_cast<long long>(elapsed));
    ASSERT_TRUE(x.transportError);
    EXPECT_FALSE(x.status);
    EXPECT_TRUE(x.transportError->contains("no answer within 1500 ms")) << x.transportError->toStdString();
    EXPECT_GE(elapsed, kDeadline.count());
    EXPECT_LT(elapsed, kDeadline.count() + 5000);
  }
  {
    SCOPED_TRACE("one-shot recognition");
    OneShotASRSession session(server.url("/v1"), "qwen3-asr-flash", "sk-secret", {}, nullptr, nullptr,
                              std::chrono::milliseconds(1000), kDeadline);
    runTask(session.send(PCMChunk{std::vector<std::uint8_t>(3200, 1)}));
    clock.start();
    try {
      runTask(session.finish());
      ADD_FAILURE() << "a reply that never ended was taken";
    } catch (const ASRException& e) {
      EXPECT_TRUE(e.error.is<ASRError::Network>()) << e.what();
    }
    EXPECT_GE(clock.elapsed(), kDeadline.count());
    EXPECT_LT(clock.elapsed(), kDeadline.count() + 5000);
  }
  // A language-model call ends at its own time-out; one whose own time-out never comes
  // (its clock stopped) at the transport's deadline, a second behind it.
  async::ManualClock stopped;
  struct LanguageModelCase {
    const char* name;
    async::Clock& clock;
    std::chrono::milliseconds endsAfter;
  };
  for (const LanguageModelCase& c : {LanguageModelCase{"its own time-out", async::Clock::system(), kDeadline},
                                     LanguageModelCase{"the transport's deadline", stopped,
                                                       kDeadline + std::chrono::seconds(1)}}) {
    SCOPED_TRACE(c.name);
    URLSessionLLMClient client(nullptr, c.clock);
    LLMProviderConfig config;
    config.baseURL = server.url("/v1").toString().toStdString();
    config.model = "m";
    clock.start();
    try {
      runTask(client.complete({ChatMessage::user("u")}, config, "sk-secret", 0.0, 10, kDeadline));
      ADD_FAILURE() << "a reply that never ended was taken";
    } catch (const LLMException& e) {
      const auto* llm = std::get_if<LLMError>(&e.failure);
      ASSERT_TRUE(llm) << e.what();
      EXPECT_TRUE(llm->is<LLMError::Timeout>()) << e.what();
    }
    EXPECT_GE(clock.elapsed(), c.endsAfter.count());
    EXPECT_LT(clock.elapsed(), c.endsAfter.count() + 5000);
  }
  // Every transfer was dropped, none left running.
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return server.clientDropsWhileHeld() == 4; }));
}

// A server on 127.0.0.1 that takes a request's body at a set pace, as a slow uplink
// delivers it (or stops taking it partway), then answers at once or never.
class SlowReadingServer {
 public:
  enum class Then { answer, holdBack };
  // `bytesPerTick` every 20 ms; `stopAfter`: stop reading once that much of the body is in.
  SlowReadingServer(int bytesPerTick, Then then, qint64 stopAfter = -1)
      : bytesPerTick_(bytesPerTick), then_(then), stopAfter_(stopAfter) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      peer_ = server_.nextPendingConnection();
      // Qt takes no more from the kernel than this: the rest waits in TCP's flow control.
      peer_->setReadBufferSize(bytesPerTick_);
      pace_.start(20);
    });
    QObject::connect(&pace_, &QTimer::timeout, [this] { take(); });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(server_.serverPort())); }
  // When the whole body had been read, on `clock`.
  std::optional<qint64> bodyReadAt() const { return bodyReadAt_; }
  void startClock() { clock_.start(); }

 private:
  void take() {
    if (!peer_) return;
    const QByteArray got = peer_->read(bytesPerTick_);
    if (headerEnd_ < 0) {
      head_ += got;
      headerEnd_ = head_.indexOf("\r\n\r\n");
      if (headerEnd_ < 0) return;
      const qsizetype at = head_.toLower().indexOf("content-length:");
      length_ = head_.mid(at + 15, head_.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
      received_ = head_.size() - headerEnd_ - 4;
    } else {
      received_ += got.size();
    }
    if (stopAfter_ >= 0 && received_ >= stopAfter_) {
      pace_.stop();
      return;
    }
    if (received_ < length_) return;
    pace_.stop();
    bodyReadAt_ = clock_.elapsed();
    if (then_ == Then::answer)
      peer_->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(kOkReply.size()) + "\r\n\r\n" + kOkReply);
  }

  QTcpServer server_;
  QTcpSocket* peer_ = nullptr;
  QTimer pace_;
  QElapsedTimer clock_;
  const int bytesPerTick_;
  const Then then_;
  const qint64 stopAfter_;
  QByteArray head_;
  qsizetype headerEnd_ = -1;
  qint64 length_ = 0, received_ = 0;
  std::optional<qint64> bodyReadAt_;
};

// A long take on a slow uplink: the deadline bounds the wait for the answer, never a body
// that is still moving; a body that stops moving ends at the inactivity limit. Short limits
// stand in for the real ones (60 s idle, 90 s deadline); 4 MB at about 1.6 MB/s take
// 2.5 s to send, more than twice the deadline.
TEST(HttpTransport, ABodyStillGoingOutIsBoundedByTheInactivityLimitAndTheDeadlineStartsOnceItIsSent) {
  constexpr auto kIdle = std::chrono::milliseconds(1000);
  constexpr auto kDeadline = std::chrono::milliseconds(1000);
  const QByteArray body(4 << 20, 'a');
  struct Case {
    const char* name;
    SlowReadingServer::Then then;
    qint64 stopAfter;
    const char* failure;  // nullptr: the answer arrives
  };
  for (const Case& c : {Case{"answered", SlowReadingServer::Then::answer, -1, nullptr},
                        Case{"never answered", SlowReadingServer::Then::holdBack, -1, "no answer within 1000 ms"},
                        Case{"stops reading", SlowReadingServer::Then::answer, 1 << 20, "nothing moved for 1000 ms"}}) {
    SCOPED_TRACE(c.name);
    SlowReadingServer server(32 * 1024, c.then, c.stopAfter);
    QNetworkRequest request = authorizedRequest(server.url());
    request.setTransferTimeout(static_cast<int>(kIdle.count()));
    RequestOptions options;
    options.deadline = kDeadline;
    QElapsedTimer clock;
    clock.start();
    server.startClock();
    const HttpExchange x = runTask(performRequest(request, body, options));
    const qint64 elapsed = clock.elapsed();
    std::printf("[slow upload] %s: body read after %lld ms, request ended after %lld ms\n", c.name,
                static_cast<long long>(server.bodyReadAt().value_or(-1)), static_cast<long long>(elapsed));
    if (!c.failure) {
      EXPECT_FALSE(x.transportError) << x.transportError->toStdString();
      EXPECT_EQ(x.status, 200);
      EXPECT_EQ(x.body, kOkReply);
      EXPECT_GT(elapsed, 2 * kDeadline.count()) << "the upload was not slow: the case proves nothing";
      continue;
    }
    ASSERT_TRUE(x.transportError);
    EXPECT_FALSE(x.status);
    EXPECT_TRUE(x.transportError->contains(c.failure)) << x.transportError->toStdString();
    if (c.stopAfter < 0) {
      // The deadline counted from the end of the upload, not from the start (the last
      // bytes reach the server's kernel a little before the server reads them).
      ASSERT_TRUE(server.bodyReadAt());
      EXPECT_GE(elapsed, *server.bodyReadAt() + kDeadline.count() / 2);
      EXPECT_LT(elapsed, *server.bodyReadAt() + kDeadline.count() + 5000);
    } else {
      EXPECT_FALSE(server.bodyReadAt());
      EXPECT_LT(elapsed, 15000);
    }
  }
}

TEST(HttpTransport, HttpsIsVerifiedAndWorksWithATrustedCertificate) {
  const ThrowAwayCertificate cert = ThrowAwayCertificate::make();
  ASSERT_FALSE(cert.certificatePem.isEmpty()) << "the openssl tool could not make a certificate";
  LoopbackHttpServer server(cert);
  server.reply(ScriptedReply::json(200, kOkReply));
  URLSessionLLMClient client(nullptr);
  LLMProviderConfig config;
  config.baseURL = server.url("/v1").toString().toStdString();
  config.model = "m";

  // Not trusted: the system's authorities do not know it.
  setTrustedCertificates({});
  const HttpExchange untrusted = runTask(performRequest(authorizedRequest(server.url("/v1")), "{}"));
  ASSERT_TRUE(untrusted.transportError);
  EXPECT_TRUE(server.requests().isEmpty());

  setTrustedCertificates(cert.certificatePem);
  // Trusted, but issued to 127.0.0.1 only: another name for the same server is refused.
  QUrl otherName = server.url("/v1");
  otherName.setHost("localhost");
  const HttpExchange misnamed = runTask(performRequest(authorizedRequest(otherName), "{}"));
  ASSERT_TRUE(misnamed.transportError);
  EXPECT_TRUE(server.requests().isEmpty());

  EXPECT_EQ(runTask(client.complete({ChatMessage::user("u")}, config, "k", 0.0, 10, std::chrono::seconds(10))).text,
            "好的");
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests().back().header("Authorization"), QByteArray("Bearer k"));

  server.reply(ScriptedReply::json(200, R"({"choices":[{"message":{"content":"你好"}}]})"));
  OneShotASRSession session(server.url("/v1"), "qwen3-asr-flash", "k", {}, nullptr);
  runTask(session.send(PCMChunk{std::vector<std::uint8_t>(3200, 1)}));
  EXPECT_EQ(runTask(session.finish()).text, "你好");
  setTrustedCertificates({});
}

TEST(HttpTransport, AWaiterResumedByTheTransportMayDropAndStartOtherTransfers) {
  LoopbackHttpServer server;
  server.handle([](const RecordedRequest& req) {
    return req.path() == "/held" ? ScriptedReply::hang() : ScriptedReply::json(200, kOkReply);
  });
  auto held = std::make_shared<RequestControl>();
  std::optional<HttpExchange> heldResult, next;
  const auto awaitHeld = [&]() -> QCoro::Task<void> {
    RequestOptions options;
    options.control = held;
    heldResult = co_await performRequest(authorizedRequest(server.url("/held")), "{}", options);
  };
  // Resumes from inside the transport's handling of the first reply, drops the held
  // transfer from there and starts another.
  const auto chain = [&]() -> QCoro::Task<void> {
    const HttpExchange first = co_await performRequest(authorizedRequest(server.url("/fast")), "{}");
    EXPECT_EQ(first.status, 200);
    auto abort = std::exchange(held->abort, nullptr);
    EXPECT_TRUE(abort);
    if (abort) abort();
    next = co_await performRequest(authorizedRequest(server.url("/fast")), "{}");
  };
  QCoro::Task<void> heldTask = awaitHeld();
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return server.requests().size() == 1; }));
  runTask(chain());
  ASSERT_TRUE(heldResult);
  ASSERT_TRUE(heldResult->transportError);
  EXPECT_FALSE(heldResult->status);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, kOkReply);
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return server.clientDropsWhileHeld() == 1; }));
}

// Routes every request of the test through an HTTP proxy, as a user's proxy settings would.
class ThroughProxy {
 public:
  explicit ThroughProxy(quint16 port) : systemWide_(QNetworkProxyFactory::usesSystemConfiguration()) {
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", port));
  }
  ~ThroughProxy() {
    QNetworkProxy::setApplicationProxy(QNetworkProxy());
    QNetworkProxyFactory::setUseSystemConfiguration(systemWide_);
  }

 private:
  bool systemWide_;
};

TEST(HttpTransport, RequestsTakeTheProxyQtWouldUseAndHttpsKeepsTheKeyFromIt) {
  LoopbackHttpServer proxy;
  proxy.handle([](const RecordedRequest& req) {
    return req.method == "CONNECT" ? ScriptedReply::json(403, "{}") : ScriptedReply::json(200, R"({"data":[{"id":"m"}]})");
  });
  ThroughProxy route(proxy.port());
  URLSessionLLMClient client(nullptr);
  LLMProviderConfig config;
  config.baseURL = "http://llm.example.invalid/v1";
  config.model = "m";
  config.modelListPath = "/models";
  EXPECT_EQ(runTask(client.listModels(config, "k")), std::vector<std::string>{"m"});
  ASSERT_EQ(proxy.requests().size(), 1);
  EXPECT_EQ(proxy.requests()[0].method, "GET");
  EXPECT_EQ(proxy.requests()[0].target, "http://llm.example.invalid/v1/models");

  // HTTPS is tunnelled: the proxy is asked for a connection and never sees the request.
  const HttpExchange x = runTask(performRequest(authorizedRequest(QUrl("https://llm.example.invalid/v1")), "{}"));
  ASSERT_TRUE(x.transportError);
  ASSERT_EQ(proxy.requests().size(), 2);
  EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[1].target, "llm.example.invalid:443");
  EXPECT_FALSE(proxy.requests()[1].header("Authorization"));
}

TEST(HttpTransport, AKeyWithALineBreakIsNeverSentByEitherClient) {
  LoopbackHttpServer server;
  server.reply(ScriptedReply::json(200, kOkReply));
  const std::string key = "sk-secret\r\nX-Injected: yes";

  URLSessionLLMClient client(nullptr);
  LLMProviderConfig config;
  config.baseURL = server.url("/v1").toString().toStdString();
  config.model = "m";
  try {
    runTask(client.complete({ChatMessage::user("u")}, config, key, 0.0, 10, std::chrono::seconds(10)));
    ADD_FAILURE() << "the request was sent";
  } catch (const LLMException& e) {
    const auto* other = std::get_if<OtherLLMError>(&e.failure);
    ASSERT_TRUE(other) << e.what();
    EXPECT_NE(other->description.find("Authorization"), std::string::npos) << other->description;
    EXPECT_EQ(other->description.find("sk-secret"), std::string::npos) << other->description;
  }

  OneShotASRSession session(server.url("/v1"), "qwen3-asr-flash", key, {}, nullptr);
  runTask(session.send(PCMChunk{std::vector<std::uint8_t>(3200, 1)}));
  try {
    runTask(session.finish());
    ADD_FAILURE() << "the request was sent";
  } catch (const ASRException& e) {
    EXPECT_TRUE(e.error.is<ASRError::Network>()) << e.what();
    EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos) << e.what();
  }
  tovrin::test::spin(std::chrono::milliseconds(50));
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST(HttpTransport, AReplyThatInflatesWithoutEndIsATransportFailure) {
  LoopbackHttpServer server;
  // A megabyte-sized reply arrives whole; forty megabytes of spaces sent as a few
  // kilobytes of deflate stop at the limit.
  const QByteArray big = R"({"choices":[{"message":{"content":")" + QByteArray(2 << 20, 'a') + R"("}}]})";
  server.reply(ScriptedReply::json(200, big));
  EXPECT_EQ(runTask(performRequest(authorizedRequest(server.url("/v1")), "{}")).body.size(), big.size());

  ScriptedReply bomb = ScriptedReply::json(200, qCompress(QByteArray(40 << 20, ' ')).mid(4));
  bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
  server.reply(bomb);
  const HttpExchange x = runTask(performRequest(authorizedRequest(server.url("/v1")), "{}"));
  ASSERT_TRUE(x.transportError);
  EXPECT_FALSE(x.status);
  EXPECT_TRUE(x.body.isEmpty());
  EXPECT_TRUE(x.transportError->contains("too large", Qt::CaseInsensitive)) << x.transportError->toStdString();
}

}  // namespace
