#include "clients/HttpSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <qcoro/qcoronetworkreply.h>
#include <QRegularExpression>

namespace tovrin::clients {

Q_LOGGING_CATEGORY(lcNetwork, "com.tovrin.app.network")

QUrl appendingPathComponent(const QUrl& base, const QString& component) {
  QUrl url = base;
  QString path = url.path(QUrl::FullyDecoded);
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  path += component;
  url.setPath(path, QUrl::DecodedMode);
  return url;
}

QNetworkRequest makeBaseRequest(const QUrl& url) {
  QNetworkRequest request(url);
  request.setTransferTimeout(static_cast<int>(kRequestTimeout.count()));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  return request;
}

QString redactUrls(const QString& text) {
  // scheme://[userinfo@]host-and-path[?query][#fragment]
  static const QRegularExpression url(
      QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)([^\s/?#@]*@)?([^\s?#]*)(\?[^\s#]*)?(#\S*)?)"));
  QString out;
  qsizetype last = 0;
  auto it = url.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    out += text.mid(last, m.capturedStart() - last);
    out += m.captured(1) + m.captured(3);
    last = m.capturedEnd();
  }
  out += text.mid(last);
  return out;
}

std::optional<int> httpStatus(const QNetworkReply* reply) {
  const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!v.isValid()) return std::nullopt;
  bool ok = false;
  const int status = v.toInt(&ok);
  if (!ok || status <= 0) return std::nullopt;
  return status;
}

QString transportErrorDescription(const QNetworkReply* reply) {
  QString text = redactUrls(reply->errorString());
  if (text.trimmed().isEmpty()) {
    text = QStringLiteral("network error %1").arg(static_cast<int>(reply->error()));
  }
  return text;
}

QCoro::Task<HttpExchange> performRequest(QNetworkAccessManager* nam, QNetworkRequest request, QByteArray body,
                                         std::shared_ptr<QPointer<QNetworkReply>> inFlight) {
  QNetworkReply* reply = body.isNull() ? nam->get(request) : nam->post(request, body);
  if (inFlight) *inFlight = reply;
  if (!reply->isFinished()) co_await qCoro(reply).waitForFinished();
  HttpExchange out;
  out.status = httpStatus(reply);
  const auto error = reply->error();
  // An unsuccessful status comes with an error of its own and its body is still read. A
  // 2xx status never raises one, so an error beside it means the body did not arrive
  // whole (cut short, undecodable content): a transport failure.
  const bool success = out.status && *out.status >= 200 && *out.status <= 299;
  if (out.status && !(success && error != QNetworkReply::NoError)) {
    out.body = reply->readAll();
  } else if (error != QNetworkReply::NoError) {
    out.status.reset();
    out.transportError = transportErrorDescription(reply);
  } else {
    out.body = reply->readAll();
  }
  if (inFlight) *inFlight = nullptr;
  reply->deleteLater();
  co_return out;
}

}  // namespace tovrin::clients
