#include "clients/LoopbackRealtimeServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QWebSocket>

namespace tovrin::test {

std::optional<QByteArray> RealtimeConnection::header(const QByteArray& name) const {
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  }
  return std::nullopt;
}

QList<QJsonObject> RealtimeConnection::events() const {
  QList<QJsonObject> out;
  for (const QString& f : frames) {
    const QJsonDocument d = QJsonDocument::fromJson(f.toUtf8());
    if (d.isObject()) out.append(d.object());
  }
  return out;
}

QStringList RealtimeConnection::types() const {
  QStringList out;
  for (const QJsonObject& e : events()) out.append(e.value("type").toString());
  return out;
}

void RealtimeConnection::send(const QJsonObject& event) const {
  sendText(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
}

void RealtimeConnection::sendText(const QString& text) const {
  if (socket) socket->sendTextMessage(text);
}

void LoopbackRealtimeServer::acceptOnUpdate(RealtimeConnection& c, const QJsonObject& e) {
  if (e.value("type").toString() == "session.update") {
    c.send(QJsonObject{{"type", "session.created"}, {"session", QJsonObject{{"id", "sess_1"}}}});
  }
}

void LoopbackRealtimeServer::finishOnFinish(RealtimeConnection& c, const QJsonObject& e) {
  if (e.value("type").toString() == "session.finish") c.send(QJsonObject{{"type", "session.finished"}});
}

LoopbackRealtimeServer::LoopbackRealtimeServer(QObject* parent)
    : QObject(parent), server_(QStringLiteral("loopback-realtime"), QWebSocketServer::NonSecureMode) {
  onFrame = [](RealtimeConnection& c, const QJsonObject& e) {
    acceptOnUpdate(c, e);
    finishOnFinish(c, e);
  };
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* s = server_.nextPendingConnection()) {
      s->setParent(this);
      auto conn = std::make_unique<RealtimeConnection>();
      RealtimeConnection* c = conn.get();
      c->socket = s;
      c->url = s->requestUrl();
      const QNetworkRequest req = s->request();
      for (const QByteArray& name : req.rawHeaderList()) c->headers.append({name, req.rawHeader(name)});
      conns_.push_back(std::move(conn));
      connect(s, &QWebSocket::textMessageReceived, this, [this, c](const QString& text) {
        c->frames.append(text);
        const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8());
        if (d.isObject() && onFrame) onFrame(*c, d.object());
      });
      connect(s, &QWebSocket::binaryMessageReceived, this, [c](const QByteArray&) { ++c->binaryFrames; });
      connect(s, &QWebSocket::disconnected, this, [c, s] {
        c->disconnected = true;
        ++c->disconnects;
        const int code = static_cast<int>(s->closeCode());
        if (code != 0) c->closeCode = code;
        c->socket = nullptr;
        s->deleteLater();
      });
    }
  });
}

LoopbackRealtimeServer::~LoopbackRealtimeServer() {
  for (auto& c : conns_) {
    if (c->socket) {
      c->socket->disconnect(this);
      c->socket->abort();
    }
  }
  server_.close();
}

QUrl LoopbackRealtimeServer::url(const QString& model) const {
  return QUrl(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime?model=%2").arg(server_.serverPort()).arg(model));
}

}  // namespace tovrin::test
