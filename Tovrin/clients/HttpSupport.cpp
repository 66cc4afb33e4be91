#include "clients/HttpSupport.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <sys/ioctl.h>
#include <linux/sockios.h>

#include "async/Async.h"
#include "clients/CurlLibrary.h"
#include "core/ProviderConfig.h"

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

namespace {

// Redirects followed for one request before it fails.
constexpr int kMaxRedirects = 20;

// How much of a body curl hands on per write. Its default (64 KB) makes a take of a
// megabyte or more over HTTP/2 take a dozen rounds of framing and flow control.
constexpr long kUploadChunk = 512 * 1024;

// The most a reply may hold, once decoded. Replies are a transcript, a chat answer or a
// model list; a server that sends more (or a compressed body that inflates without end)
// gets a clear failure instead of all the memory.
constexpr qsizetype kMaxReply = 32 * 1024 * 1024;

// The value Qt's client sent; some gateways refuse a request without any.
constexpr const char* kUserAgent = "Mozilla/5.0";

std::mutex trustMutex;
QByteArray trustedPem;  // empty: the system's authorities

// One transfer (one hop of a request) and what it brought back.
struct Transfer {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  QByteArray body;  // what curl sends; it must outlive the transfer
  QByteArray received;
  char error[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  // Who ended the transfer before curl did, if anyone.
  enum class Ending { none, idle, deadline, cancelled };
  Ending endedBy = Ending::none;
  std::chrono::milliseconds deadline{0};
  bool tooLarge = false;
  async::Trigger finished;
  // The inactivity limit: the last moment a byte moved either way.
  std::chrono::milliseconds idleLimit{0};
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
  curl_off_t sent = 0, got = 0;
  // The connection's socket, as curl last reported it (-1: none yet), and how many bytes
  // the peer had not yet acknowledged at the last look.
  curl_socket_t socket = CURL_SOCKET_BAD;
  int unacknowledged = -1;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

size_t collect(char* data, size_t size, size_t count, void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  const auto n = static_cast<qsizetype>(size * count);
  if (n > kMaxReply - t->received.size()) {
    t->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->received.append(data, n);
  return size * count;
}

// Curl's progress report: any byte moved in either direction restarts the inactivity limit.
int noteProgress(void* transfer, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(transfer);
  if (dlnow != t->got || ulnow != t->sent) {
    t->got = dlnow;
    t->sent = ulnow;
    t->lastProgress = std::chrono::steady_clock::now();
  }
  return 0;
}

// One curl multi handle per thread, driven by that thread's event loop: a socket notifier
// for each socket curl watches and a timer for curl's own deadlines. The multi handle keeps
// connections (and TLS sessions) open between requests of the thread.
class CurlEngine {
 public:
  static CurlEngine& forThisThread() {
    if (!current) {
      static std::once_flag global;
      std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
      current = new CurlEngine();
      if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        qAddPostRoutine([] { delete std::exchange(current, nullptr); });
      } else if (QThread* thread = QThread::currentThread()) {
        QObject::connect(thread, &QThread::finished, thread, [] { delete std::exchange(current, nullptr); },
                         Qt::DirectConnection);
      }
    }
    return *current;
  }

  void start(const std::shared_ptr<Transfer>& t) {
    running_.emplace(t->easy, t);
    curl_multi_add_handle(multi_, t->easy);
  }

  // Drops a running transfer of `engine` (its connection is closed) for the reason `why`,
  // unless it has ended already or that engine has gone with its thread or application.
  // `notify`: the waiter resumes, as for any other end; without it nobody is told (the
  // waiter is going away).
  static void abort(const CurlEngine* engine, const std::shared_ptr<Transfer>& t, Transfer::Ending why,
                    bool notify) {
    if (engine != current || current->running_.erase(t->easy) == 0) return;
    curl_multi_remove_handle(current->multi_, t->easy);
    t->endedBy = why;
    t->result = CURLE_ABORTED_BY_CALLBACK;
    if (notify) t->finished.fire();
  }

 private:
  CurlEngine() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
  }
  ~CurlEngine() {
    for (auto& [easy, t] : running_) curl_multi_remove_handle(multi_, easy);
    running_.clear();
    curl_multi_cleanup(multi_);  // closes the sockets, telling onSocket
    delete notifiers_;
  }

  struct Watch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
    auto* engine = static_cast<CurlEngine*>(self);
    if (const auto running = engine->running_.find(easy); running != engine->running_.end())
      running->second->socket = what == CURL_POLL_REMOVE ? CURL_SOCKET_BAD : fd;
    if (what == CURL_POLL_REMOVE) {
      const auto it = engine->sockets_.find(fd);
      if (it != engine->sockets_.end()) {
        // Curl may be closing the socket from inside one of its notifier's signals.
        for (QSocketNotifier* n : {it->second.read, it->second.write}) {
          n->setEnabled(false);
          n->deleteLater();
        }
        engine->sockets_.erase(it);
      }
      return 0;
    }
    auto [it, added] = engine->sockets_.try_emplace(fd);
    if (added) {
      it->second.read = new QSocketNotifier(fd, QSocketNotifier::Read, engine->notifiers_);
      it->second.write = new QSocketNotifier(fd, QSocketNotifier::Write, engine->notifiers_);
      QObject::connect(it->second.read, &QSocketNotifier::activated, engine->notifiers_,
                       [engine, fd] { engine->act(fd, CURL_CSELECT_IN); });
      QObject::connect(it->second.write, &QSocketNotifier::activated, engine->notifiers_,
                       [engine, fd] { engine->act(fd, CURL_CSELECT_OUT); });
    }
    it->second.read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    it->second.write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* self) {
    auto* engine = static_cast<CurlEngine*>(self);
    // Curl must not be re-entered from here: even "now" goes through the event loop.
    if (ms < 0) {
      engine->timer_.stop();
    } else {
      engine->timer_.start(static_cast<int>(ms));
    }
    return 0;
  }

  void act(curl_socket_t fd, int events) {
    int stillRunning = 0;
    curl_multi_socket_action(multi_, fd, events, &stillRunning);
    // Collect first, then resume the waiters: a resumed waiter may start or abort transfers.
    std::vector<std::shared_ptr<Transfer>> done;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto it = running_.find(msg->easy_handle);
      if (it == running_.end()) continue;
      it->second->result = msg->data.result;
      done.push_back(std::move(it->second));
      running_.erase(it);
      curl_multi_remove_handle(multi_, msg->easy_handle);
    }
    for (const auto& t : done) t->finished.fire();
  }

  static thread_local CurlEngine* current;

  CURLM* multi_;
  QTimer timer_;
  QObject* notifiers_ = new QObject();
  std::unordered_map<curl_socket_t, Watch> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

thread_local CurlEngine* CurlEngine::current = nullptr;

// The proxy Qt's network stack picks for `url` (the application's, else the system's:
// proxy variables, desktop settings; never one for a loopback host), so these requests
// take the same route as the realtime WebSocket. None usable: a direct connection.
void useProxyOf(CURL* e, const QUrl& url) {
  const bool https = url.scheme().compare("https", Qt::CaseInsensitive) == 0;
  for (const QNetworkProxy& p : QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url))) {
    const char* scheme = nullptr;
    switch (p.type()) {
      case QNetworkProxy::NoProxy:
        break;
      case QNetworkProxy::HttpProxy:
        scheme = "http";
        break;
      case QNetworkProxy::HttpCachingProxy:  // cannot tunnel
        if (https) continue;
        scheme = "http";
        break;
      case QNetworkProxy::Socks5Proxy:
        scheme = "socks5h";  // the proxy resolves the host name, as Qt lets it
        break;
      default:
        continue;
    }
    if (!scheme) break;
    QUrl proxy;
    proxy.setScheme(QString::fromLatin1(scheme));
    proxy.setHost(p.hostName());
    proxy.setPort(p.port());
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.toEncoded().constData());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // the exceptions have been judged already
    if (!p.user().isEmpty()) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, p.user().toUtf8().constData());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, p.password().toUtf8().constData());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    return;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // direct; not curl's own reading of the environment
}

std::shared_ptr<Transfer> makeTransfer(const QUrl& url, const QNetworkRequest& request, const QByteArray& body) {
  auto t = std::make_shared<Transfer>();
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.toEncoded().constData());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  useProxyOf(e, url);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);   // redirects are judged here, per hop
  {
    std::lock_guard<std::mutex> lock(trustMutex);
    if (!trustedPem.isEmpty()) {
      curl_blob blob{const_cast<char*>(trustedPem.constData()), static_cast<size_t>(trustedPem.size()),
                     CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  // The transfer time-out: a connection not made, or a transfer that moves nothing, within
  // it. Curl's own low-speed check averages over whole seconds and ends such a transfer
  // seconds late, so the idle time is watched here (see `performRequest`), from the
  // progress curl reports.
  const int limitMs = request.transferTimeout();
  if (limitMs > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limitMs));
    t->idleLimit = std::chrono::milliseconds(limitMs);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &noteProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (body.isNull()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    t->body = body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.constData());
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadChunk);
  }
  // Curl would hold a body back for a "100 Continue" first: a round trip for nothing.
  t->headers = curl_slist_append(t->headers, "Expect:");
  for (const QByteArray& name : request.rawHeaderList()) {
    const QByteArray value = request.rawHeader(name);
    // "Name;" is how curl is told to send a header with an empty value.
    const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.constData());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

QString transportErrorOf(const Transfer& t) {
  switch (t.endedBy) {
    case Transfer::Ending::idle:
      return QStringLiteral("Timeout was reached: nothing moved for %1 ms").arg(t.idleLimit.count());
    case Transfer::Ending::deadline:
      return QStringLiteral("Timeout was reached: no answer within %1 ms of sending the request")
          .arg(t.deadline.count());
    case Transfer::Ending::cancelled:
      return QStringLiteral("Operation canceled");
    case Transfer::Ending::none:
      break;
  }
  if (t.tooLarge) return QStringLiteral("Reply too large: more than %1 MB").arg(kMaxReply / (1024 * 1024));
  QString text = QString::fromUtf8(curl_easy_strerror(t.result));
  const QString detail = QString::fromUtf8(t.error).trimmed();
  if (!detail.isEmpty() && detail != text) text += QStringLiteral(": ") + detail;
  return redactUrls(text);
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  const auto defaultPort = [](const QUrl& u) { return u.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80; };
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// Drops the transfer when the awaiting coroutine is destroyed before it ends.
struct DropOnExit {
  const CurlEngine* engine;
  std::shared_ptr<Transfer> transfer;
  ~DropOnExit() { CurlEngine::abort(engine, transfer, Transfer::Ending::cancelled, false); }
};

// Bytes written to `fd` that its peer has not acknowledged yet (Linux: SIOCOUTQ); -1 when
// unknown. What curl counts as sent has only reached the kernel: on a slow uplink the
// socket's buffer takes seconds to drain.
int unacknowledgedBytes(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return -1;
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// How often a body on its way is looked at, for when it has all arrived.
constexpr std::chrono::milliseconds kSendingCheck{100};

}  // namespace

void setTrustedCertificates(const QByteArray& pem) {
  std::lock_guard<std::mutex> lock(trustMutex);
  trustedPem = pem;
}

QCoro::Task<HttpExchange> performRequest(QNetworkRequest request, QByteArray body, RequestOptions options) {
  using Clock = std::chrono::steady_clock;
  const auto policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt();
  const std::chrono::milliseconds deadline = options.deadline;
  const std::shared_ptr<RequestControl> control = std::move(options.control);
  // What is left of the deadline: only the time spent waiting for an answer counts.
  Clock::duration waitLeft = deadline;
  const bool followRedirects = policy != QNetworkRequest::ManualRedirectPolicy;
  QUrl url = request.url();
  HttpExchange out;
  if (std::optional<QString> missing = curlUnavailable()) {
    out.transportError = std::move(*missing);
    co_return out;
  }
  // A line break in a header would end it early and start another of the value's choosing
  // (the key comes from the Keychain, extra headers from the provider file): refuse the
  // request before anything is sent, naming the header but never its value.
  for (const QByteArray& name : request.rawHeaderList()) {
    if (!isSendableHeader(name.toStdString(), request.rawHeader(name).toStdString())) {
      out.transportError = QStringLiteral("Request header \"%1\" cannot be sent safely; nothing was sent")
                               .arg(QString::fromLatin1(name.toPercentEncoding()));
      co_return out;
    }
  }
  // Deleted later: the request may end inside a timer's own signal.
  struct Later {
    void operator()(QTimer* timer) const {
      timer->stop();
      timer->deleteLater();
    }
  };
  for (int hop = 0;; ++hop) {
    CurlEngine& engine = CurlEngine::forThisThread();
    const std::shared_ptr<Transfer> t = makeTransfer(url, request, body);
    const Clock::time_point hopStart = Clock::now();
    engine.start(t);
    DropOnExit guard{&engine, t};
    // The inactivity limit, checked when it could first have passed and again at each
    // moment it then could, so it ends the transfer within a timer's precision of it.
    std::unique_ptr<QTimer, Later> idleWatch;
    if (t->idleLimit > std::chrono::milliseconds::zero()) {
      t->lastProgress = Clock::now();
      idleWatch.reset(new QTimer());
      idleWatch->setSingleShot(true);
      idleWatch->setTimerType(Qt::PreciseTimer);
      QTimer* watch = idleWatch.get();
      QObject::connect(watch, &QTimer::timeout, watch, [engine = &engine, weak = std::weak_ptr<Transfer>(t), watch] {
        const std::shared_ptr<Transfer> live = weak.lock();
        if (!live) return;
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - live->lastProgress);
        if (idle < live->idleLimit) {
          watch->start(live->idleLimit - idle);
          return;
        }
        CurlEngine::abort(engine, live, Transfer::Ending::idle, true);
      });
      idleWatch->start(t->idleLimit);
    }
    // The deadline runs while the answer is awaited: from the moment the whole body has
    // reached the server (at once when there is none) to the hop's end.
    std::unique_ptr<QTimer, Later> deadlineWatch;
    std::optional<Clock::time_point> waitingSince;
    const auto startWaiting = [&, engine = &engine, weak = std::weak_ptr<Transfer>(t)] {
      waitingSince = Clock::now();
      if (deadline <= std::chrono::milliseconds::zero()) return;
      t->deadline = deadline;
      deadlineWatch.reset(new QTimer());
      deadlineWatch->setSingleShot(true);
      deadlineWatch->setTimerType(Qt::PreciseTimer);
      QObject::connect(deadlineWatch.get(), &QTimer::timeout, deadlineWatch.get(), [engine, weak] {
        if (const std::shared_ptr<Transfer> live = weak.lock())
          CurlEngine::abort(engine, live, Transfer::Ending::deadline, true);
      });
      deadlineWatch->start(std::max(std::chrono::milliseconds::zero(), std::chrono::ceil<std::chrono::milliseconds>(waitLeft)));
    };
    // A body is sent once curl has handed all of it on and the peer has acknowledged every
    // byte; until then the kernel's draining of it counts as movement for the inactivity
    // limit, which curl, having nothing left to write, no longer reports.
    std::unique_ptr<QTimer, Later> sendingWatch;
    const curl_off_t bodySize = body.isNull() ? 0 : static_cast<curl_off_t>(body.size());
    if (bodySize == 0) {
      startWaiting();
    } else {
      sendingWatch.reset(new QTimer());
      sendingWatch->setInterval(kSendingCheck);
      QObject::connect(sendingWatch.get(), &QTimer::timeout, sendingWatch.get(), [&, weak = std::weak_ptr<Transfer>(t)] {
        const std::shared_ptr<Transfer> live = weak.lock();
        if (!live || waitingSince) return;
        curl_off_t handedOn = 0;
        curl_easy_getinfo(live->easy, CURLINFO_SIZE_UPLOAD_T, &handedOn);
        const int queued = unacknowledgedBytes(live->socket);
        if (queued >= 0 && live->unacknowledged >= 0 && queued < live->unacknowledged)
          live->lastProgress = Clock::now();
        live->unacknowledged = queued;
        if (handedOn >= bodySize && queued <= 0) {
          sendingWatch->stop();
          startWaiting();
        }
      });
      sendingWatch->start();
    }
    if (control) {
      control->abort = [engine = &engine, weak = std::weak_ptr<Transfer>(t)] {
        if (auto live = weak.lock()) CurlEngine::abort(engine, live, Transfer::Ending::cancelled, true);
      };
    }
    co_await t->finished;
    if (control) control->abort = nullptr;
    if (sendingWatch) sendingWatch->stop();
    if (waitingSince) waitLeft -= Clock::now() - *waitingSince;

    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status <= 299;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A transfer curl did not finish has no status of its own, whatever its headers said.
    const bool whole = t->result == CURLE_OK;
    if (lcNetwork().isDebugEnabled()) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - hopStart).count();
      const char* method = body.isNull() ? "GET" : "POST";
      if (whole || (status > 0 && !success)) {
        long version = 0;
        curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
        qCDebug(lcNetwork, "%s %s: %ld over HTTP/%s in %.1f ms", method, qPrintable(url.path()), status,
                version == CURL_HTTP_VERSION_2_0 ? "2" : "1.1", ms);
      } else {
        qCDebug(lcNetwork, "%s %s: failed after %.1f ms: %s", method, qPrintable(url.path()), ms,
                qUtf8Printable(transportErrorOf(*t)));
      }
    }
    const char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    if (whole && redirect && location && followRedirects) {
      const QUrl next = QUrl::fromEncoded(QByteArray(location));
      if (!sameOrigin(url, next)) {
        out.transportError = QStringLiteral("Insecure redirect: the server sent the request to another origin");
        co_return out;
      }
      if (hop + 1 > kMaxRedirects) {
        out.transportError = QStringLiteral("Too many redirects");
        co_return out;
      }
      // As browsers do: a 303, and a 301 or 302 after a POST, continue as a GET.
      if (status == 303 || ((status == 301 || status == 302) && !body.isNull())) body = QByteArray();
      url = next;
      continue;
    }
    if (status > 0) out.status = static_cast<int>(status);
    // An unsuccessful status keeps its body, as far as it came. A 2xx status with a
    // failure beside it did not arrive whole (cut short, undecodable content): a
    // transport failure.
    if (whole || (out.status && !success)) {
      out.body = std::move(t->received);
    } else {
      out.status.reset();
      out.transportError = transportErrorOf(*t);
      out.pastDeadline = t->endedBy == Transfer::Ending::deadline;
    }
    co_return out;
  }
}

}  // namespace tovrin::clients
