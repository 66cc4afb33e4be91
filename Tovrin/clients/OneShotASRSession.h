#pragma once
// Whole-take recognition in one OpenAI-compatible chat-completions request: the PCM is
// wrapped as WAV, base64-encoded and sent as an "input_audio" part; the reply's message
// content is the transcript. `send` only collects; `finish` makes the request (again on
// every call: the take survives every failure); `cancel` empties the take and drops a
// request in flight (its `finish` then throws a network error).
#include <QByteArray>
#include <QUrl>

#include <string>

#include "clients/ASRProvider.h"
#include "clients/HttpSupport.h"

class QNetworkAccessManager;

namespace tovrin::clients {

class OneShotASRSession final : public ASRSession {
  Q_OBJECT
 public:
  // `session` is not used: the request goes through the HTTP transport of HttpSupport.h,
  // which keeps its own connections. It is accepted so callers need not change.
  // `requestTimeout`: the request's inactivity limit; `requestDeadline`: the most the wait
  // for the answer may take once the take has been sent (both shorter in tests).
  OneShotASRSession(QUrl baseURL, std::string model, std::string apiKey, ASRSessionConfig config,
                    QNetworkAccessManager* session, QObject* parent = nullptr,
                    std::chrono::milliseconds requestTimeout = kRequestTimeout,
                    std::chrono::milliseconds requestDeadline = kRequestDeadline);

  QCoro::Task<void> send(PCMChunk chunk) override;
  // Throws ASRError for transport failures and unsuccessful replies, json::JsonDecodeError
  // for a successful reply that is not JSON, std::length_error for a take too long for WAV.
  QCoro::Task<ASRResult> finish() override;
  QCoro::Task<void> cancel() override;

  // ---- The pure pieces, public for tests.
  static QByteArray requestBody(const QByteArray& pcm, const std::string& model, const ASRSessionConfig& config);
  static ASRError mapHTTPError(int status, const QByteArray& data);
  static std::string parseTranscript(const QByteArray& data);

 private:
  const QUrl baseURL_;
  const std::string model_;
  const std::string apiKey_;
  const ASRSessionConfig config_;
  const std::chrono::milliseconds requestTimeout_;
  const std::chrono::milliseconds requestDeadline_;
  QByteArray buffer_;
  std::shared_ptr<RequestControl> inFlight_;  // the request `finish` awaits, while it runs
};

class QwenASRFlashProvider final : public ASRProvider {
 public:
  QwenASRFlashProvider(std::string id, std::string displayName, ASRCapabilities capabilities, std::string baseURL,
                       std::string model, std::string apiKey, QNetworkAccessManager* session,
                       std::chrono::milliseconds requestTimeout = kRequestTimeout,
                       std::chrono::milliseconds requestDeadline = kRequestDeadline);

  std::string id() const override { return id_; }
  std::string displayName() const override { return displayName_; }
  ASRCapabilities capabilities() const override { return capabilities_; }
  const std::string& baseURL() const { return baseURL_; }
  const std::string& model() const { return model_; }

  QCoro::Task<void> validateCredentials() const override;
  // Never fails.
  QCoro::Task<std::shared_ptr<ASRSession>> makeSession(ASRSessionConfig config) const override;

 private:
  std::string id_, displayName_;
  ASRCapabilities capabilities_;
  std::string baseURL_, model_, apiKey_;
  QNetworkAccessManager* session_;
  std::chrono::milliseconds requestTimeout_;
  std::chrono::milliseconds requestDeadline_;
};

}  // namespace tovrin::clients
