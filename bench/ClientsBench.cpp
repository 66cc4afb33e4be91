// The recognition clients' own costs: WAV wrapping of a 120 s take, the one-shot request
// for a 60 s take (WAV, base64, JSON) and reading it back, and the client-side time of a
// loopback one-shot round trip and of a realtime session's finish against a service that
// answers at once (goal: under 20 ms each).
#include "clients/OneShotASRSession.h"
#include "clients/QwenRealtimeWSSession.h"
#include "core/WAVEncoder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <span>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace {

using namespace tovrin;
using namespace tovrin::clients;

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

// A minimal HTTP responder that answers every request at once.
class InstantHttp {
 public:
  InstantHttp() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, buffer] {
          *buffer += s->readAll();
          const int head = buffer->indexOf("\r\n\r\n");
          if (head < 0) return;
          const int lenAt = buffer->indexOf("Content-Length: ");
          const qsizetype length = lenAt < 0 ? 0 : buffer->mid(lenAt + 16, buffer->indexOf("\r\n", lenAt) - lenAt - 16).toLongLong();
          if (buffer->size() < head + 4 + length) return;
          const QByteArray body = R"({"choices":[{"message":{"content":"你好"}}]})";
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
          buffer->clear();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(server_.serverPort())); }

 private:
  QTcpServer server_;
};

void BM_OneShotLoopbackRoundTrip(benchmark::State& state) {
  app();
  InstantHttp http;
  QNetworkAccessManager nam;
  const QByteArray pcm = takeOf(static_cast<int>(state.range(0)));
  const PCMChunk chunk{std::vector<std::uint8_t>(pcm.begin(), pcm.end())};
  for (auto _ : state) {
    OneShotASRSession session(http.url(), "qwen3-asr-flash", "k", hints(), &nam);
    QCoro::waitFor(session.send(chunk));
    benchmark::DoNotOptimize(QCoro::waitFor(session.finish()));
  }
}
BENCHMARK(BM_OneShotLoopbackRoundTrip)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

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
