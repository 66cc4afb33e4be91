#include "clients/LoopbackHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace tovrin::test {

QByteArray RecordedRequest::path() const {
  const int q = target.indexOf('?');
  return q < 0 ? target : target.left(q);
}

std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const {
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  }
  return std::nullopt;
}

int RecordedRequest::headerCount(const QByteArray& name) const {
  int n = 0;
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) ++n;
  }
  return n;
}

LoopbackHttpServer::LoopbackHttpServer(QObject* parent) : QObject(parent), server_(std::make_unique<QTcpServer>()) {
  listen();
}

LoopbackHttpServer::LoopbackHttpServer(const ThrowAwayCertificate& tls, QObject* parent)
    : QObject(parent), tls_(true) {
  auto ssl = std::make_unique<QSslServer>();
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setLocalCertificate(QSslCertificate(tls.certificatePem));
  conf.setPrivateKey(QSslKey(tls.keyPem, QSsl::Ec));
  conf.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
  ssl->setSslConfiguration(conf);
  server_ = std::move(ssl);
  listen();
}

void LoopbackHttpServer::listen() {
  handler_ = [](const RecordedRequest&) { return ScriptedReply::json(200, "{}"); };
  connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::onNewConnection);
  server_->listen(QHostAddress::LocalHost, 0);
}

LoopbackHttpServer::~LoopbackHttpServer() {
  server_->close();
  for (auto* s : findChildren<QTcpSocket*>()) {
    s->disconnect(this);
    s->abort();
  }
}

QUrl LoopbackHttpServer::url(const QString& path) const {
  return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(tls_ ? "https" : "http").arg(port()).arg(path));
}

void LoopbackHttpServer::onNewConnection() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    ++connections_;
    socket->setParent(this);
    socket->setProperty("buffer", QByteArray());
    socket->setProperty("held", false);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      if (socket->property("held").toBool()) ++clientDrops_;
      socket->setProperty("held", false);
      socket->deleteLater();
    });
  }
}

void LoopbackHttpServer::onReadable(QTcpSocket* socket) {
  QByteArray buf = socket->property("buffer").toByteArray() + socket->readAll();
  socket->setProperty("buffer", buf);
  if (socket->property("answered").toBool()) return;
  const int headEnd = buf.indexOf("\r\n\r\n");
  if (headEnd < 0) return;
  RecordedRequest req;
  const QList<QByteArray> lines = buf.left(headEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  req.method = first.value(0);
  req.target = first.value(1);
  qsizetype contentLength = 0;
  for (int i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
    const int colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon);
    // Leading blanks are syntax; trailing ones are kept so a value ending in a space shows.
    QByteArray value = line.mid(colon + 1);
    while (value.startsWith(' ') || value.startsWith('\t')) value.remove(0, 1);
    req.headers.append({name, value});
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) contentLength = value.toLongLong();
  }
  const qsizetype bodyStart = headEnd + 4;
  if (buf.size() - bodyStart < contentLength) return;  // wait for the rest of the body
  req.body = buf.mid(bodyStart, contentLength);
  socket->setProperty("answered", true);
  requests_.append(req);
  answer(socket, handler_(req));
}

int LoopbackHttpServer::answerHeld(const ScriptedReply& r) {
  int answered = 0;
  for (QTcpSocket* s : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
    if (!s->property("hung").toBool() || s->state() != QAbstractSocket::ConnectedState) continue;
    s->setProperty("hung", false);
    answer(s, r);
    ++answered;
  }
  return answered;
}

void LoopbackHttpServer::answer(QTcpSocket* socket, const ScriptedReply& r) {
  switch (r.mode) {
    case ScriptedReply::Mode::Hang:
      socket->setProperty("held", true);
      socket->setProperty("hung", true);
      return;
    case ScriptedReply::Mode::Drop:
      socket->abort();
      return;
    case ScriptedReply::Mode::Trickle: {
      socket->setProperty("held", true);
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
      auto* drip = new QTimer(socket);
      QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write("1\r\n \r\n"); });
      drip->start(std::max(1, r.delayMs));
      return;
    }
    case ScriptedReply::Mode::Answer:
      break;
  }
  auto write = [r](QTcpSocket* s) {
    s->setProperty("held", false);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " Scripted\r\n";
    for (const auto& h : r.headers) out += h.first + ": " + h.second + "\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size() + (r.cutShort ? 1000 : 0)) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += r.body;
    s->write(out);
    s->disconnectFromHost();
  };
  if (r.delayMs <= 0) {
    write(socket);
    return;
  }
  socket->setProperty("held", true);
  QPointer<QTcpSocket> guard(socket);
  QTimer::singleShot(r.delayMs, this, [guard, write] {
    if (guard && guard->state() == QAbstractSocket::ConnectedState) write(guard);
  });
}

}  // namespace tovrin::test
