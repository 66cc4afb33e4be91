#pragma once
// A scripted HTTP/1.1 responder on 127.0.0.1 for the network clients' tests.
// It records every request (line, raw headers in order, body) and answers each with
// a scripted reply: a status with headers and body, a reply held back for a while,
// no reply at all (the connection stays open), a dropped connection, or a 200 whose
// chunked body trickles in a byte at a time and never ends.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "clients/ThrowAwayCertificate.h"

class QTcpSocket;

namespace tovrin::test {

struct RecordedRequest {
  QByteArray method;
  QByteArray target;  // path and query as sent on the request line
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;

  QByteArray path() const;  // target without the query
  // Case-insensitive; nullopt when absent. A header sent twice gives the first.
  std::optional<QByteArray> header(const QByteArray& name) const;
  int headerCount(const QByteArray& name) const;
};

struct ScriptedReply {
  enum class Mode { Answer, Hang, Drop, Trickle };
  Mode mode = Mode::Answer;
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;  // Content-Length is added
  QByteArray body;
  int delayMs = 0;  // Answer only: hold the reply this long; Trickle: the time between bytes
  bool cutShort = false;  // Answer only: announce more body than is sent, then close

  static ScriptedReply json(int status, QByteArray body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return r;
  }
  static ScriptedReply hang() {
    ScriptedReply r;
    r.mode = Mode::Hang;
    return r;
  }
  static ScriptedReply trickle(int everyMs) {
    ScriptedReply r;
    r.mode = Mode::Trickle;
    r.delayMs = everyMs;
    return r;
  }
  static ScriptedReply drop() {
    ScriptedReply r;
    r.mode = Mode::Drop;
    return r;
  }
};

// No Q_OBJECT: it declares no signals, and test headers are not run through moc.
class LoopbackHttpServer : public QObject {
 public:
  explicit LoopbackHttpServer(QObject* parent = nullptr);
  // Serves HTTPS with `tls` (HTTP/1.1 only).
  explicit LoopbackHttpServer(const ThrowAwayCertificate& tls, QObject* parent = nullptr);
  ~LoopbackHttpServer() override;

  quint16 port() const { return server_->serverPort(); }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  QUrl url(const QString& path = QString()) const;

  void reply(ScriptedReply r) {
    handler_ = [r](const RecordedRequest&) { return r; };
  }
  void handle(std::function<ScriptedReply(const RecordedRequest&)> h) { handler_ = std::move(h); }
  // Answers with `r` every request still held by a hang() reply, in the order they came;
  // how many it answered. A test lets a held reply go on an event of its own.
  int answerHeld(const ScriptedReply& r);

  const QList<RecordedRequest>& requests() const { return requests_; }
  int connectionCount() const { return connections_; }
  // Connections the client closed while the server still held its reply back.
  int clientDropsWhileHeld() const { return clientDrops_; }

 private:
  void onNewConnection();
  void onReadable(QTcpSocket* socket);
  void answer(QTcpSocket* socket, const ScriptedReply& r);

  void listen();

  std::unique_ptr<QTcpServer> server_;
  bool tls_ = false;
  std::function<ScriptedReply(const RecordedRequest&)> handler_;
  QList<RecordedRequest> requests_;
  int connections_ = 0;
  int clientDrops_ = 0;
};

}  // namespace tovrin::test
