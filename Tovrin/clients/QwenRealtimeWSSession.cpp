#include "clients/QwenRealtimeWSSession.h"

#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include "clients/HttpSupport.h"
#include "core/JsonCodec.h"

namespace tovrin::clients {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A server message larger than this closes the socket (and fails the session).
constexpr quint64 kMaxIncomingMessage = 16 * 1024 * 1024;

std::string newEventId() {
  return "event_" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

std::string stringOr(const Json& obj, const char* key, std::string fallback = {}) {
  if (!obj.is_object()) return fallback;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::optional<std::string> optString(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

QCoro::Task<void> awaitTrigger(async::Trigger trigger) { co_await trigger; }

[[noreturn]] void throwASR(const ASRError& e) { throw ASRException(e); }

}  // namespace

QUrl realtime::productionEndpoint() {
  return QUrl(QStringLiteral("wss://%1%2").arg(QLatin1String(kHost), QLatin1String(kPath)));
}

QwenRealtimeWSSession::QwenRealtimeWSSession(std::string apiKey, std::string model, ASRSessionConfig config,
                                             QUrl endpoint, Timing timing, QObject* parent)
    : ASRSession(parent),
      apiKey_(std::move(apiKey)),
      model_(std::move(model)),
      config_(std::move(config)),
      url_([&] {
        QUrl url = endpoint;
        QUrlQuery query(url);
        query.removeAllQueryItems(QStringLiteral("model"));
        query.addQueryItem(QStringLiteral("model"), QString::fromStdString(model_));
        url.setQuery(query);
        return url;
      }()),
      timing_(timing) {
  socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  socket_->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
  QObject::connect(socket_, &QWebSocket::connected, this, [this] {
    socketOpen_ = true;
    notify();
  });
  QObject::connect(socket_, &QWebSocket::textMessageReceived, this, &QwenRealtimeWSSession::handleMessage);
  // Binary frames carry nothing this session reads.
  QObject::connect(socket_, &QWebSocket::disconnected, this, &QwenRealtimeWSSession::handleTransportEnd);
  QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this](QAbstractSocket::SocketError) {
                     if (cleanedUp_ || sessionFinished_) return;
                     fail(ASRError::network(redactUrls(socket_->errorString()).toStdString()));
                   });
}

QwenRealtimeWSSession::~QwenRealtimeWSSession() {
  if (!socket_) return;
  socket_->disconnect(this);
  if (socket_->state() == QAbstractSocket::UnconnectedState) return;
  // A session dropped without cancel() still says goodbye; a close handshake in flight is
  // let finish on its own (bounded below) rather than cut off; a pending upgrade is dropped.
  QWebSocket* socket = socket_;
  socket->setParent(nullptr);
  if (!cleanedUp_) {
    if (socket->state() == QAbstractSocket::ConnectedState) {
      socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    } else {
      socket->abort();
    }
  }
  QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(5000, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

QNetworkRequest QwenRealtimeWSSession::connectionRequest() const {
  QNetworkRequest request(url_);
  request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(apiKey_));
  request.setRawHeader(realtime::kProtocolHeader, realtime::kProtocolVersion);
  return request;
}

std::string QwenRealtimeWSSession::setupFrame(const ASRSessionConfig& config, const std::string& eventId) {
  Json session = Json::object();
  session[realtime::kOutputKindsMember] = Json::array({"text"});
  session["input_audio_format"] = "pcm";
  session["sample_rate"] = 16000;
  Json vad = Json::object();
  vad["type"] = "server_vad";
  vad["threshold"] = 0.0;
  vad["silence_duration_ms"] = 400;
  session["turn_detection"] = std::move(vad);
  if (config.languageHints.size() == 1) {
    Json transcription = Json::object();
    transcription["language"] = config.languageHints.front();
    session["input_audio_transcription"] = std::move(transcription);
  }
  Json frame = Json::object();
  frame["event_id"] = eventId;
  frame["type"] = "session.update";
  frame["session"] = std::move(session);
  return json::dump(frame);
}

std::string QwenRealtimeWSSession::audioFrame(const QByteArray& pcm, const std::string& eventId) {
  const QByteArray b64 = pcm.toBase64();
  std::string out;
  out.reserve(static_cast<std::size_t>(b64.size()) + eventId.size() + 64);
  out += R"({"event_id":)";
  out += json::dump(Json(eventId));
  out += R"(,"type":"input_audio_buffer.append","audio":")";
  out.append(b64.constData(), static_cast<std::size_t>(b64.size()));
  out += "\"}";
  return out;
}

std::string QwenRealtimeWSSession::finishFrame(const std::string& eventId) {
  Json frame = Json::object();
  frame["event_id"] = eventId;
  frame["type"] = "session.finish";
  return json::dump(frame);
}

ASRError QwenRealtimeWSSession::classify(const std::string& code, const std::string& message) {
  const QString text = QString::fromStdString(code + " " + message).toLower();
  if (text.contains(QLatin1String("unauthorized")) || text.contains(QLatin1String("invalidapikey")) ||
      text.contains(QLatin1String("401"))) {
    return ASRError::unauthorized();
  }
  if (text.contains(QLatin1String("quota")) || text.contains(QLatin1String("arrearage")) ||
      text.contains(QLatin1String("402"))) {
    return ASRError::accountIssue(code);
  }
  return ASRError::taskFailed(code, message);
}

void QwenRealtimeWSSession::notify() {
  if (waiters_.empty()) return;
  // Resume the waiters from the event loop, not from inside the socket's signal.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  QTimer::singleShot(0, this, [waiters] {
    for (const auto& w : waiters) w.fire();
  });
}

QCoro::Task<bool> QwenRealtimeWSSession::waitFor(std::function<bool()> done, std::chrono::milliseconds limit) {
  QPointer<QwenRealtimeWSSession> self(this);
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining <= std::chrono::milliseconds::zero()) co_return false;
    async::Trigger trigger;
    waiters_.push_back(trigger);
    co_await async::withTimeout(awaitTrigger(trigger), remaining);
    // After a time-out the waiter still hangs on the trigger, holding its own frames;
    // release it now rather than on a notify that may never come.
    trigger.fire();
    if (!self) co_return false;
  }
  co_return true;
}

void QwenRealtimeWSSession::fail(ASRError error) {
  if (!failure_) failure_ = std::move(error);
  finishPartials();
  notify();
}

bool QwenRealtimeWSSession::sendFrame(const std::string& json) {
  if (!socket_ || cleanedUp_ || socket_->state() != QAbstractSocket::ConnectedState) return false;
  const qint64 written = socket_->sendTextMessage(QString::fromStdString(json));
  return written == static_cast<qint64>(json.size());
}

bool QwenRealtimeWSSession::sendAudio(const QByteArray& pcm) { return sendFrame(audioFrame(pcm, newEventId())); }

void QwenRealtimeWSSession::handleTransportEnd() {
  if (cleanedUp_ || sessionFinished_) return;
  QString why = redactUrls(socket_ ? socket_->errorString() : QString());
  if (socket_ && socket_->closeCode() != QWebSocketProtocol::CloseCodeNormal) {
    why = QStringLiteral("WebSocket closed (%1 %2) %3")
              .arg(static_cast<int>(socket_->closeCode()))
              .arg(socket_->closeReason(), why)
              .trimmed();
  }
  if (why.trimmed().isEmpty()) why = QStringLiteral("WebSocket closed");
  fail(ASRError::network(why.toStdString()));
}

void QwenRealtimeWSSession::handleMessage(const QString& text) {
  // The receive loop ends with the session or its first failure.
  if (cleanedUp_ || sessionFinished_ || failure_) return;
  const std::string raw = text.toStdString();
  const Json event = Json::parse(raw, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return;
  const auto type = optString(event, "type");
  if (!type) return;

  if (*type == realtime::kSessionCreated || *type == "session.updated") {
    sessionReady_ = true;
    notify();
  } else if (*type == "conversation.item.input_audio_transcription.text") {
    const std::string running = stringOr(event, "text") + stringOr(event, "stash");
    if (running.empty()) return;
    currentText_ = running;
    yieldPartial(ASRPartial{finalizedText_ + running, false});
  } else if (*type == "conversation.item.input_audio_transcription.completed") {
    const std::string transcript = stringOr(event, "transcript");
    if (transcript.empty()) return;
    finalizedText_ += transcript;
    currentText_.clear();
    yieldPartial(ASRPartial{finalizedText_, true});
  } else if (*type == "session.finished" || *type == "session.closed") {
    sessionFinished_ = true;
    finishPartials();
    notify();
  } else if (*type == "error") {
    const auto err = event.find("error");
    const Json errorObject = (err != event.end() && err->is_object()) ? *err : Json::object();
    const std::string code = stringOr(errorObject, "code");
    const std::string message = stringOr(errorObject, "message", stringOr(event, "message", "realtime error"));
    fail(classify(code, message));
  }
}

void QwenRealtimeWSSession::cleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  if (socket_) {
    if (socket_->state() == QAbstractSocket::ConnectedState) {
      socket_->close(QWebSocketProtocol::CloseCodeNormal, QString());
    } else if (socket_->state() != QAbstractSocket::UnconnectedState) {
      socket_->abort();
    }
  }
  finishPartials();
  notify();
}

QCoro::Task<void> QwenRealtimeWSSession::connect() {
  QPointer<QwenRealtimeWSSession> self(this);
  if (cleanedUp_) {
    // Cancelled before it was started: opening now would leave a socket nobody closes.
    fail(ASRError::network("session cancelled"));
    throwASR(*failure_);
  }
  socket_->open(connectionRequest());

  // The upgrade: Qt's socket has no handshake time-out of its own.
  const bool opened =
      co_await waitFor([this] { return socketOpen_ || failure_.has_value() || cleanedUp_; }, timing_.handshake);
  if (!self) throwASR(ASRError::network("session released"));
  if (!opened || !socketOpen_) {
    fail(cleanedUp_ ? ASRError::network("session cancelled") : ASRError::network("WebSocket handshake timed out"));
    const ASRError error = *failure_;
    cleanUp();
    throwASR(error);
  }

  if (!sendFrame(setupFrame(config_, newEventId()))) {
    fail(ASRError::network("session.update could not be sent"));
    const ASRError error = *failure_;
    cleanUp();
    throwASR(error);
  }

  co_await waitFor([this] { return sessionReady_ || failure_.has_value() || cleanedUp_; }, timing_.ready);
  if (!self) throwASR(ASRError::network("session released"));
  if (sessionReady_ && !cleanedUp_) co_return;
  // A connection that did not become a session is closed, never left open.
  const ASRError error = failure_ ? *failure_ : cleanedUp_ ? ASRError::network("session cancelled") : ASRError::timeout();
  cleanUp();
  throwASR(error);
}

QCoro::Task<void> QwenRealtimeWSSession::send(PCMChunk chunk) {
  if (finished_ || failure_) co_return;
  audioByteCount_ += static_cast<qint64>(chunk.pcm16k.size());
  QByteArray bytes(reinterpret_cast<const char*>(chunk.pcm16k.data()), static_cast<qsizetype>(chunk.pcm16k.size()));
  if (!sessionReady_) {
    preStartBuffer_.push_back(std::move(bytes));
    co_return;
  }
  std::vector<QByteArray> toSend = std::move(preStartBuffer_);
  preStartBuffer_.clear();
  toSend.push_back(std::move(bytes));
  for (const QByteArray& pcm : toSend) {
    if (!sendAudio(pcm)) {
      fail(ASRError::network("audio frame could not be sent"));
      break;
    }
  }
  co_return;
}

QCoro::Task<ASRResult> QwenRealtimeWSSession::finish() {
  QPointer<QwenRealtimeWSSession> self(this);
  std::vector<QByteArray> held;
  if (!failure_) {
    held = std::move(preStartBuffer_);
    preStartBuffer_.clear();
  }
  for (const QByteArray& pcm : held) sendAudio(pcm);  // failures here are ignored
  finished_ = true;
  const qint64 bytes = audioByteCount_;
  sendFrame(finishFrame(newEventId()));  // a failure here is ignored

  co_await waitFor([this] { return sessionFinished_ || failure_.has_value() || cleanedUp_; }, timing_.finish);
  if (!self) throwASR(ASRError::network("session released"));
  if (!sessionFinished_ && failure_) {
    const ASRError error = *failure_;
    cleanUp();
    throwASR(error);
  }
  const std::string text = finalizedText_ + currentText_;
  const std::optional<ASRError> failure = failure_;
  cleanUp();
  // A failure that came with the end of the session costs the text only when there is none.
  if (failure && text.empty()) throwASR(*failure);
  co_return ASRResult::forAudio(text, static_cast<std::size_t>(bytes));
}

QCoro::Task<void> QwenRealtimeWSSession::cancel() {
  cleanUp();
  co_return;
}

// ---- Provider

QwenASRRealtimeProvider::QwenASRRealtimeProvider(std::string id, std::string displayName,
                                                 ASRCapabilities capabilities, std::string baseURL,
                                                 std::string apiKey, std::string model, QUrl endpoint,
                                                 RealtimeTiming timing)
    : id_(std::move(id)),
      displayName_(std::move(displayName)),
      capabilities_(capabilities),
      baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      model_(std::move(model)),
      endpoint_(std::move(endpoint)),
      timing_(timing) {}

QCoro::Task<void> QwenASRRealtimeProvider::validateCredentials() const {
  if (apiKey_.empty()) throwASR(ASRError::unauthorized());
  co_return;
}

QCoro::Task<std::shared_ptr<ASRSession>> QwenASRRealtimeProvider::makeSession(ASRSessionConfig config) const {
  // Released through the event loop: a session may be dropped from inside its own signal.
  std::shared_ptr<QwenRealtimeWSSession> session(
      new QwenRealtimeWSSession(apiKey_, model_, std::move(config), endpoint_, timing_),
      [](QwenRealtimeWSSession* s) { s->deleteLater(); });
  co_await session->connect();
  co_return std::shared_ptr<ASRSession>(session);
}

}  // namespace tovrin::clients
