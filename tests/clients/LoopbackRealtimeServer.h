#pragma once
// A scripted realtime speech-recognition WebSocket service on 127.0.0.1 (no TLS).
// Every connection records its handshake (URL and headers) and every text frame;
// `onFrame` scripts the answers. By default a "session.update" is answered with
// "session.created" and a "session.finish" with "session.finished".
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QUrl>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace tovrin::test {

struct RealtimeConnection {
  QWebSocket* socket = nullptr;  // server side; null once gone
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  QStringList frames;  // text frames in arrival order
  int binaryFrames = 0;
  bool disconnected = false;
  int disconnects = 0;
  std::optional<int> closeCode;  // the client's close code, when it sent one

  std::optional<QByteArray> header(const QByteArray& name) const;
  QList<QJsonObject> events() const;  // frames parsed as JSON objects
  QStringList types() const;          // their "type" members
  void send(const QJsonObject& event) const;
  void sendText(const QString& text) const;
};

// No Q_OBJECT: it declares no signals, and test headers are not run through moc.
class LoopbackRealtimeServer : public QObject {
 public:
  explicit LoopbackRealtimeServer(QObject* parent = nullptr);
  ~LoopbackRealtimeServer() override;

  // ws://127.0.0.1:<port>/api-ws/v1/realtime?model=<model>
  QUrl url(const QString& model = QStringLiteral("qwen3-asr-flash-realtime")) const;

  // Called for every text frame that parses as a JSON object, after it is recorded.
  // Replaces the default script.
  std::function<void(RealtimeConnection&, const QJsonObject&)> onFrame;

  // The default script's pieces, for tests that want them back in their own.
  static void acceptOnUpdate(RealtimeConnection& c, const QJsonObject& e);
  static void finishOnFinish(RealtimeConnection& c, const QJsonObject& e);

  const std::vector<std::unique_ptr<RealtimeConnection>>& connections() const { return conns_; }
  RealtimeConnection* last() const { return conns_.empty() ? nullptr : conns_.back().get(); }

 private:
  QWebSocketServer server_;
  std::vector<std::unique_ptr<RealtimeConnection>> conns_;
};

}  // namespace tovrin::test
