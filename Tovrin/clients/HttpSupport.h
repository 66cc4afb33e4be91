#pragma once
// Pieces shared by the HTTP clients (one-shot recognition and the language-model client):
// URL joining, the request defaults, the transport (libcurl driven from the Qt event loop),
// telling an HTTP reply from a transport failure, and error texts that are safe to keep
// (no query string, user info or header of a request).
#include <QByteArray>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tovrin::clients {

Q_DECLARE_LOGGING_CATEGORY(lcNetwork)  // "com.tovrin.app.network"

// Inactivity limit of every request and of the WebSocket upgrade.
inline constexpr std::chrono::milliseconds kRequestTimeout{60000};
// The most the wait for an answer may take, however its bytes move: a server that keeps a
// reply alive with a byte now and then would otherwise hold it for ever. It counts from
// the moment the request's body has gone out: a long take on a slow uplink takes as long
// as it takes to send, bounded by the inactivity limit alone while it moves.
inline constexpr std::chrono::milliseconds kRequestDeadline{90000};

// `base` with `component` appended as a path component: a "/" is inserted when the base
// path does not end in one; a "/" inside `component` stays a separator. Query and
// fragment of the base are kept.
QUrl appendingPathComponent(const QUrl& base, const QString& component);

// A request with the clients' defaults: the 60 s transfer time-out, redirects followed
// only within the same origin (the bearer token never travels to another host). TLS is
// always verified against the system's certificate authorities.
QNetworkRequest makeBaseRequest(const QUrl& url);

// Every absolute URL inside `text` loses its user info, query and fragment.
QString redactUrls(const QString& text);

// The outcome of one request: an HTTP response (status and body, also for error
// statuses), or a transport failure (its redacted description), never both.
struct HttpExchange {
  std::optional<int> status;  // absent: no HTTP response (transport failure)
  QByteArray body;
  std::optional<QString> transportError;
  bool pastDeadline = false;  // the transport failure is the deadline's
};

// Lets whoever started a request end it early. While the request runs, `abort` drops the
// transfer (its connection is closed) and the request ends as a transport failure; before
// and after, it is empty. Call it through a copy taken with std::exchange: the request
// resumes inside the call and clears the hook.
struct RequestControl {
  std::function<void()> abort;
};

// How one request is run, beside what the request itself carries.
struct RequestOptions {
  // The most the wait for the answer may take (every hop's wait added up, redirects
  // included), counted while no body is on its way; zero or less: none. A body that is
  // still going out is bounded only by the request's transfer time-out.
  std::chrono::milliseconds deadline = kRequestDeadline;
  std::shared_ptr<RequestControl> control;
};

// Sends `request` (POST when `body` is not null, else GET) and awaits the whole reply, on
// the calling thread's event loop. What the request carries is honoured: URL, raw headers,
// transfer time-out (the limit on a transfer that moves no byte either way, the kernel's
// sending of a body included) and redirect policy (same-origin redirects are followed, a
// redirect elsewhere is a transport failure); `options.deadline` bounds the wait for the
// answer (reaching it is a transport failure).
// Nagle's algorithm is off on every connection, so a request's last segment never waits
// for the server's delayed acknowledgement; connections are kept and reused per thread,
// and HTTPS endpoints that offer HTTP/2 get it. A 2xx response cut off by a transport
// error counts as a transport failure, and so does a reply of more than 32 MB once decoded.
// A header whose name is no token or whose value holds CR, LF or NUL fails the request
// before anything is sent. The proxy is the one Qt would use for the URL (the application's
// or the system's). Destroying the awaiting coroutine drops the transfer.
// Pass `options` as a named local: a braced temporary in a co_await is not safe with g++ 12.
QCoro::Task<HttpExchange> performRequest(QNetworkRequest request, QByteArray body, RequestOptions options = {});

// Replaces the certificate authorities that HTTPS requests trust (PEM, one or more
// certificates); an empty text restores the system's. For tests and benchmarks against a
// loopback server with a throw-away certificate.
void setTrustedCertificates(const QByteArray& pem);

}  // namespace tovrin::clients
