#pragma once
// Pieces shared by the HTTP clients (one-shot recognition and the language-model client):
// URL joining, the request defaults, telling an HTTP reply from a transport failure, and
// error texts that are safe to keep (no query string, user info or header of a request).
#include <QByteArray>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkReply;

namespace tovrin::clients {

Q_DECLARE_LOGGING_CATEGORY(lcNetwork)  // "com.tovrin.app.network"

// Inactivity limit of every request and of the WebSocket upgrade.
inline constexpr std::chrono::milliseconds kRequestTimeout{60000};

// `base` with `component` appended as a path component: a "/" is inserted when the base
// path does not end in one; a "/" inside `component` stays a separator. Query and
// fragment of the base are kept.
QUrl appendingPathComponent(const QUrl& base, const QString& component);

// A request with the clients' defaults: the 60 s transfer time-out, redirects followed
// only within the same origin (the bearer token never travels to another host), TLS
// verified as Qt does by default.
QNetworkRequest makeBaseRequest(const QUrl& url);

// Every absolute URL inside `text` loses its user info, query and fragment.
QString redactUrls(const QString& text);

// The HTTP status of a finished reply, or nullopt when no HTTP response arrived.
std::optional<int> httpStatus(const QNetworkReply* reply);

// The reply's transport error text with URLs redacted; never empty.
QString transportErrorDescription(const QNetworkReply* reply);

// The outcome of one request: an HTTP response (status and body, also for error
// statuses), or a transport failure (its redacted description), never both.
struct HttpExchange {
  std::optional<int> status;  // absent: no HTTP response (transport failure, or not HTTP)
  QByteArray body;
  std::optional<QString> transportError;
};

// Sends `request` (POST when `body` is not null, else GET) and awaits the whole reply.
// `inFlight`, when given, points at the reply while it runs, so a caller that stops
// waiting can abort it. A 2xx response cut off by a transport error counts as a
// transport failure.
QCoro::Task<HttpExchange> performRequest(QNetworkAccessManager* nam, QNetworkRequest request, QByteArray body,
                                         std::shared_ptr<QPointer<QNetworkReply>> inFlight = {});

}  // namespace tovrin::clients
