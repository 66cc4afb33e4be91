#pragma once
// Streaming recognition over the DashScope realtime WebSocket: a setup frame, one base64
// PCM frame per chunk, an end-of-input frame; running text and finished sentences come
// back. Chunks that arrive before the service accepted the session are held and sent, in
// order, ahead of the next one. The first failure is kept and surfaces from connect() or
// finish(). Lives on the main thread; the socket's signals drive the state.
#include <QByteArray>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/Async.h"
#include "clients/ASRProvider.h"

class QWebSocket;

namespace tovrin::clients {

namespace realtime {
// The fixed production endpoint (China region) and the names of the service's protocol.
inline constexpr const char* kHost = "dashscope.aliyuncs.com";
inline constexpr const char* kPath = "/api-ws/v1/realtime";
inline constexpr const char* kDefaultModel = "qwen3-asr-flash-realtime";
inline constexpr const char* kProtocolHeader = "OpenAI-Beta";
inline constexpr const char* kProtocolVersion = "realtime=v1";
inline constexpr const char* kOutputKindsMember = "modalities";
inline constexpr const char* kSessionCreated = "session.created";
// wss://<kHost><kPath> without the model query.
QUrl productionEndpoint();
}  // namespace realtime

// The session's waits; tests shorten them.
struct RealtimeTiming {
  std::chrono::milliseconds handshake{60000};  // the WebSocket upgrade
  std::chrono::milliseconds ready{3000};       // setup sent → session accepted
  std::chrono::milliseconds finish{2000};      // end of input → session finished
};

class QwenRealtimeWSSession final : public ASRSession {
  Q_OBJECT
 public:
  using Timing = RealtimeTiming;

  // `endpoint` is the socket URL without the model (tests point it at a loopback server).
  QwenRealtimeWSSession(std::string apiKey, std::string model, ASRSessionConfig config,
                        QUrl endpoint = realtime::productionEndpoint(), Timing timing = {},
                        QObject* parent = nullptr);
  ~QwenRealtimeWSSession() override;

  // Opens the socket, sends the setup and waits until the service accepts the session.
  // Throws ASRError (network for a failed or timed-out upgrade, timeout when the service
  // does not accept in time, or the first recorded failure). The socket is closed before
  // it throws.
  QCoro::Task<void> connect();

  QCoro::Task<void> send(PCMChunk chunk) override;
  QCoro::Task<ASRResult> finish() override;
  QCoro::Task<void> cancel() override;

  // The client frames as sent (compact JSON). The service asks for a unique "event_id"
  // on every client event; it is the first member.
  static std::string setupFrame(const ASRSessionConfig& config, const std::string& eventId);
  static std::string audioFrame(const QByteArray& pcm, const std::string& eventId);
  static std::string finishFrame(const std::string& eventId);
  // An "error" event's code and message to the error it means.
  static ASRError classify(const std::string& code, const std::string& message);

  // The request the socket is opened with (headers included). For tests.
  QNetworkRequest connectionRequest() const;

 private:
  void handleMessage(const QString& text);
  void handleTransportEnd();
  void fail(ASRError error);
  bool sendFrame(const std::string& json);  // true when the frame went into the socket
  bool sendAudio(const QByteArray& pcm);
  void cleanUp();
  void notify();
  // Waits until `done()` holds or `limit` passes; true when it held.
  QCoro::Task<bool> waitFor(std::function<bool()> done, std::chrono::milliseconds limit);

  const std::string apiKey_;
  const std::string model_;
  const ASRSessionConfig config_;
  const QUrl url_;
  const Timing timing_;
  QPointer<QWebSocket> socket_;

  std::string finalizedText_;
  std::string currentText_;
  qint64 audioByteCount_ = 0;
  bool finished_ = false;
  std::optional<ASRError> failure_;
  bool socketOpen_ = false;
  bool sessionReady_ = false;
  bool sessionFinished_ = false;
  std::vector<QByteArray> preStartBuffer_;
  bool cleanedUp_ = false;
  std::vector<async::Trigger> waiters_;
};

// The realtime provider: makes connected sessions.
class QwenASRRealtimeProvider final : public ASRProvider {
 public:
  QwenASRRealtimeProvider(std::string id, std::string displayName, ASRCapabilities capabilities,
                          std::string baseURL, std::string apiKey, std::string model,
                          QUrl endpoint = realtime::productionEndpoint(),
                          RealtimeTiming timing = {});

  std::string id() const override { return id_; }
  std::string displayName() const override { return displayName_; }
  ASRCapabilities capabilities() const override { return capabilities_; }
  const std::string& baseURL() const { return baseURL_; }  // carried, never read
  const std::string& apiKey() const { return apiKey_; }
  const std::string& model() const { return model_; }

  QCoro::Task<void> validateCredentials() const override;
  // A new session, connected; throws what connect() throws.
  QCoro::Task<std::shared_ptr<ASRSession>> makeSession(ASRSessionConfig config) const override;

 private:
  std::string id_, displayName_;
  ASRCapabilities capabilities_;
  std::string baseURL_, apiKey_, model_;
  QUrl endpoint_;
  RealtimeTiming timing_;
};

}  // namespace tovrin::clients
