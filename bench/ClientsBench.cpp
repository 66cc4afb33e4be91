// The speech and language clients' own costs: WAV wrapping of a 120 s take, the one-shot
// request for a 60 s take (WAV, base64, JSON) and reading it back, a realtime session's
// finish against a service that answers at once (goal: under 20 ms), and loopback HTTP
// round trips of both HTTP clients, plain and TLS, for bodies of 1 KB, 20 KB and 1 MB
// (goal: the median within 5 ms of the server's own time).
#include "clients/HttpSupport.h"
#include "clients/OneShotASRSession.h"
#include "clients/QwenRealtimeWSSession.h"
#include "clients/URLSessionLLMClient.h"
#include "core/WAVEncoder.h"
// Shared with the clients' tests (header only).
#include "../tests/clients/ThrowAwayCertificate.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>

namespace {

using namespace tovrin;
using namespace tovrin::clients;
using tovrin::test::ThrowAwayCertificate;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "tovrin_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance =
      QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  return instance ? *instance : *QCoreApplication::instance();
}

QByteArray takeOf(int seconds) {
  QByteArray pcm(seconds * 32000, Qt::Uninitialized);
  for (int i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 131) & 0xff);
  return pcm;
}

ASRSessionConfig hints() {
  ASRSessionConfig c;
  c.languageHints = {"zh", "en"};
  c.contextText = "Tovrin, Qt, QCoro";
  return c;
}

void BM_OneShotRequestBuild60s(benchmark::State& state) {
  const QByteArray pcm = takeOf(60);
  for (auto _ : state) benchmark::DoNotOptimize(OneShotASRSession::requestBody(pcm, "qwen3-asr-flash", hints()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pcm.size());
}
BENCHMARK(BM_OneShotRequestBuild60s)->Unit(benchmark::kMillisecond);

void BM_WavWrap120s(benchmark::State& state) {
  const QByteArray pcm = takeOf(120);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pcm.constData()),
                                            static_cast<std::size_t>(pcm.size()));
  for (auto _ : state) benchmark::DoNotOptimize(WAVEncoder::wrap(bytes, 16000, 1, 16));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pcm.size());
}
BENCHMARK(BM_WavWrap120s)->Unit(benchmark::kMillisecond);

void BM_OneShotRequestParse60s(benchmark::State& state) {
  const QByteArray body = OneShotASRSession::requestBody(takeOf(60), "qwen3-asr-flash", hints());
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body.constData(), body.constData() + body.size());
    const auto& data = j["messages"][1]["content"][0]["input_audio"]["data"].get_ref<const std::string&>();
    benchmark::DoNotOptimize(QByteArray::fromBase64(QByteArray::fromRawData(data.data() + 22, data.size() - 22)));
  }
}
BENCHMARK(BM_OneShotRequestParse60s)->Unit(benchmark::kMillisecond);

// A keep-alive HTTP/1.1 responder on 127.0.0.1, in a thread of its own, plain or TLS with a
// throw-away self-signed certificate. Each reply goes out in one write with TCP_NODELAY, so
// what a round trip costs beyond the server's own time (whole request received to reply
// written) is the client's and the transfer's.
class LoopbackResponder {
 public:
  explicit LoopbackResponder(bool tls) : tls_(tls) {
    if (tls_) {
      const ThrowAwayCertificate cert = ThrowAwayCertificate::make();
      certPem_ = cert.certificatePem;
      keyPem_ = cert.keyPem;
    }
    anchor_.moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(&anchor_, [this] { listen(); }, Qt::BlockingQueuedConnection);
  }
  ~LoopbackResponder() {
    QMetaObject::invokeMethod(&anchor_, [this] { server_.reset(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  QUrl url() const {
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/v1").arg(tls_ ? "https" : "http").arg(port_));
  }
  const QByteArray& certificatePem() const { return certPem_; }
  // The server's own time for the requests answered since the last call.
  std::vector<double> takeServerMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(serverMs_, {});
  }

 private:
  void listen() {
    if (tls_) {
      auto ssl = std::make_unique<QSslServer>();
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      conf.setLocalCertificate(QSslCertificate(certPem_));
      conf.setPrivateKey(QSslKey(keyPem_, QSsl::Ec));
      conf.setAllowedNextProtocols({"http/1.1"});
      ssl->setSslConfiguration(conf);
      server_ = std::move(ssl);
    } else {
      server_ = std::make_unique<QTcpServer>();
    }
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, server_.get(), [this] {
      while (QTcpSocket* s = server_->nextPendingConnection()) serve(s);
    });
    server_->listen(QHostAddress::LocalHost, 0);
    port_ = server_->serverPort();
  }

  void serve(QTcpSocket* s) {
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
      QElapsedTimer own;
      own.start();
      *buffer += s->readAll();
      const qsizetype head = buffer->indexOf("\r\n\r\n");
      if (head < 0) return;
      const QByteArray headers = buffer->left(head).toLower();
      const qsizetype at = headers.indexOf("\r\ncontent-length:");
      const qsizetype length =
          at < 0 ? 0 : headers.mid(at + 17, headers.indexOf("\r\n", at + 2) - at - 17).trimmed().toLongLong();
      if (buffer->size() < head + 4 + length) return;
      const QByteArray body = R"({"choices":[{"message":{"content":"你好"}}]})";
      s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body);
      s->flush();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        serverMs_.push_back(own.nsecsElapsed() / 1e6);
      }
      buffer->remove(0, head + 4 + length);
    });
    QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
  }

  const bool tls_;
  QByteArray keyPem_, certPem_;
  QThread thread_;
  QObject anchor_;
  std::unique_ptr<QTcpServer> server_;
  quint16 port_ = 0;
  std::mutex mutex_;
  std::vector<double> serverMs_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Where the round trips go: the URL, the authority that signed its certificate (HTTPS), and
// the server's own times since the last call (none when the server cannot tell).
struct Endpoint {
  QUrl url;
  QByteArray certificatePem;
  std::function<std::vector<double>()> takeServerMs;
};

Endpoint endpointOf(LoopbackResponder& server) {
  return {server.url(), server.certificatePem(), [&server] { return server.takeServerMs(); }};
}

// Reports each iteration's wall time (manual time) and the medians: client wall, server's
// own time, and their difference, which is what the client and the transfer add.
template <typename Exchange>
void runRoundTrips(benchmark::State& state, const Endpoint& server, Exchange exchange) {
  exchange();  // connect (and handshake) once: the runs measure a reused connection
  server.takeServerMs();
  std::vector<double> wall;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    exchange();
    const double ms = clock.nsecsElapsed() / 1e6;
    wall.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  const double w = median(wall), s = median(server.takeServerMs());
  state.counters["wall_med_ms"] = w;
  state.counters["server_med_ms"] = s;
  state.counters["client_med_ms"] = w - s;
}

// The one-shot client: a take of `range(0)` seconds.
void BM_OneShotLoopbackRoundTrip(benchmark::State& state) {
  app();
  LoopbackResponder server(false);
  const QByteArray pcm = takeOf(static_cast<int>(state.range(0)));
  const PCMChunk chunk{std::vector<std::uint8_t>(pcm.begin(), pcm.end())};
  runRoundTrips(state, endpointOf(server), [&] {
    OneShotASRSession session(server.url(), "qwen3-asr-flash", "k", hints(), nullptr);
    QCoro::waitFor(session.send(chunk));
    benchmark::DoNotOptimize(QCoro::waitFor(session.finish()));
  });
}
BENCHMARK(BM_OneShotLoopbackRoundTrip)->Arg(1)->Arg(10)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Round trips of `size`-byte request bodies through `client`: 0 the language-model client,
// 1 the one-shot client, 2 a plain QNetworkAccessManager POST (the transport the clients
// used before; kept as the baseline).
void roundTrips(benchmark::State& state, const Endpoint& server, std::size_t size, int client) {
  setTrustedCertificates(server.certificatePem);
  if (client == 0) {
    URLSessionLLMClient llm(nullptr);
    LLMProviderConfig config;
    config.baseURL = server.url.toString().toStdString();
    config.model = "m";
    // The JSON around the message is about 90 bytes.
    const std::vector<ChatMessage> messages{ChatMessage::user(std::string(size - 90, 'a'))};
    runRoundTrips(state, server, [&] {
      benchmark::DoNotOptimize(QCoro::waitFor(llm.complete(messages, config, "k", 0.0, 100, std::chrono::seconds(30))));
    });
  } else if (client == 1) {
    // Base64 makes 4 bytes of 3; the JSON around the audio is about 250 bytes.
    const QByteArray pcm =
        takeOf(static_cast<int>(size / 32000) + 1).left(static_cast<qsizetype>((size - 250) * 3 / 4 - 44));
    const PCMChunk chunk{std::vector<std::uint8_t>(pcm.begin(), pcm.end())};
    runRoundTrips(state, server, [&] {
      OneShotASRSession session(server.url, "qwen3-asr-flash", "k", hints(), nullptr);
      QCoro::waitFor(session.send(chunk));
      benchmark::DoNotOptimize(QCoro::waitFor(session.finish()));
    });
  } else {
    QNetworkAccessManager nam;
    QNetworkRequest request(URLSessionLLMClient::makeRequest("/chat/completions", LLMProviderConfig{}, "k"));
    request.setUrl(server.url);
    if (!server.certificatePem.isEmpty()) {
      QSslConfiguration conf = request.sslConfiguration();
      conf.addCaCertificate(QSslCertificate(server.certificatePem));
      request.setSslConfiguration(conf);
    }
    const QByteArray body(static_cast<qsizetype>(size), 'a');
    runRoundTrips(state, server, [&] {
      QNetworkReply* reply = nam.post(request, body);
      QCoro::waitFor(qCoro(reply).waitForFinished());
      benchmark::DoNotOptimize(reply->readAll());
      reply->deleteLater();
    });
  }
  setTrustedCertificates({});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr std::initializer_list<int64_t> kBodySizes{1024, 20 * 1024, 1024 * 1024};

// Plain HTTP/1.1 (tls 0) or HTTP/1.1 over TLS (tls 1) to the in-process responder. CPU is
// the whole process's: client, event loop and the server thread.
void BM_HttpLoopbackRoundTrip(benchmark::State& state) {
  app();
  LoopbackResponder server(state.range(0) == 1);
  roundTrips(state, endpointOf(server), static_cast<std::size_t>(state.range(1)), static_cast<int>(state.range(2)));
}
BENCHMARK(BM_HttpLoopbackRoundTrip)
    ->ArgNames({"tls", "bytes", "client"})
    ->ArgsProduct({{0, 1}, kBodySizes, {0, 1, 2}})
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// HTTP/2 over TLS, as the production endpoints offer it: nginx (when installed; it is not a
// dependency of the project) terminates TLS and HTTP/2 on 127.0.0.1 and passes each request
// over a kept HTTP/1.1 connection to the in-process responder, whose own time is reported.
// nginx's share counts as the client's. CPU is this process's (not nginx's).
class NginxFront {
 public:
  explicit NginxFront(LoopbackResponder& upstream) {
    const ThrowAwayCertificate cert = ThrowAwayCertificate::make();
    certPem_ = cert.certificatePem;
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    port_ = probe.serverPort();
    probe.close();
    write("cert.pem", cert.certificatePem);
    write("key.pem", cert.keyPem);
    write("nginx.conf", QStringLiteral(R"(
pid nginx.pid;
error_log error.log;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path tmp; proxy_temp_path tmp; fastcgi_temp_path tmp; uwsgi_temp_path tmp; scgi_temp_path tmp;
  client_max_body_size 16m;
  client_body_buffer_size 16m;
  upstream app { server 127.0.0.1:%1; keepalive 4; }
  server {
    listen 127.0.0.1:%2 ssl http2;
    ssl_certificate cert.pem;
    ssl_certificate_key key.pem;
    keepalive_requests 1000000;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering on;
    }
  }
}
)").arg(upstream.url().port()).arg(port_).toUtf8());
    QDir(dir_.path()).mkdir("tmp");
    nginx_.start(QStringLiteral("/usr/sbin/nginx"),
                 {"-p", dir_.path() + "/", "-c", dir_.filePath("nginx.conf"), "-g", "daemon off;"});
    nginx_.waitForStarted();
    for (int i = 0; i < 200 && !listening(); ++i) QThread::msleep(10);
  }
  ~NginxFront() {
    nginx_.terminate();
    nginx_.waitForFinished();
  }
  static bool available() { return QFile::exists(QStringLiteral("/usr/sbin/nginx")); }
  bool listening() const {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port_);
    return s.waitForConnected(100);
  }
  QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/v1").arg(port_)); }
  const QByteArray& certificatePem() const { return certPem_; }

 private:
  void write(const char* name, const QByteArray& text) {
    QFile f(dir_.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(text);
  }

  QTemporaryDir dir_;
  QProcess nginx_;
  quint16 port_ = 0;
  QByteArray certPem_;
};

void BM_HttpNginxH2RoundTrip(benchmark::State& state) {
  app();
  if (!NginxFront::available()) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  LoopbackResponder upstream(false);
  NginxFront front(upstream);
  if (!front.listening()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const Endpoint endpoint{front.url(), front.certificatePem(), [&upstream] { return upstream.takeServerMs(); }};
  roundTrips(state, endpoint, static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_HttpNginxH2RoundTrip)
    ->ArgNames({"bytes", "client"})
    ->ArgsProduct({kBodySizes, {0, 1, 2}})
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_RealtimeFinishLoopback(benchmark::State& state) {
  app();
  QWebSocketServer server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
  server.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server, &QWebSocketServer::newConnection, [&server] {
    while (QWebSocket* s = server.nextPendingConnection()) {
      QObject::connect(s, &QWebSocket::textMessageReceived, s, [s](const QString& text) {
        const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value("type").toString();
        if (type == "session.update") s->sendTextMessage(R"({"type":"session.created"})");
        if (type == "session.finish") {
          s->sendTextMessage(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"你好"})");
          s->sendTextMessage(R"({"type":"session.finished"})");
        }
      });
      QObject::connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  const QUrl endpoint(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(server.serverPort()));
  const PCMChunk chunk{std::vector<std::uint8_t>(3200, 1)};
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<QwenRealtimeWSSession>("k", "qwen3-asr-flash-realtime", ASRSessionConfig{}, endpoint);
    QCoro::waitFor(session->connect());
    QCoro::waitFor(session->send(chunk));
    state.ResumeTiming();
    benchmark::DoNotOptimize(QCoro::waitFor(session->finish()));
    state.PauseTiming();
    session.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RealtimeFinishLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
