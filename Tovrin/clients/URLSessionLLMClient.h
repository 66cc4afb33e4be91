#pragma once
// The one LLMProviding implementation, for any OpenAI-compatible endpoint. Stateless:
// every call builds its own request, sent on the calling thread's HTTP transport (which
// keeps connections between calls), so calls may overlap freely.
#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <optional>

#include "async/Async.h"
#include "clients/LLMProviding.h"

class QNetworkAccessManager;

namespace tovrin::clients {

class URLSessionLLMClient final : public LLMProviding {
 public:
  // `session` is not used: requests go through the HTTP transport of HttpSupport.h, which
  // keeps its own connections. It is accepted so callers holding a shared one need not change.
  // `clock` times each call's time-out (a ManualClock in tests).
  explicit URLSessionLLMClient(QNetworkAccessManager* session = nullptr, async::Clock& clock = async::Clock::system());

  QCoro::Task<LLMReply> complete(std::vector<ChatMessage> messages, LLMProviderConfig config, std::string apiKey,
                                 double temperature, int maxTokens, std::chrono::milliseconds timeout) override;
  QCoro::Task<LLMReply> completeUnlessCancelled(std::vector<ChatMessage> messages, LLMProviderConfig config,
                                                std::string apiKey, double temperature, int maxTokens,
                                                std::chrono::milliseconds timeout,
                                                async::CancellationToken cancel) override;
  QCoro::Task<std::vector<std::string>> listModels(LLMProviderConfig config, std::string apiKey) override;
  QCoro::Task<ConnectivityReport> testConnectivity(LLMProviderConfig config, std::string apiKey) override;

  // The probe's race limit.
  static constexpr std::chrono::milliseconds kProbeTimeout{10000};
  // The code of a 402 reply whose body names none.
  static constexpr const char* kDefaultAccountIssueCode = "arrearage";

  // ---- The pure pieces, public for tests.
  struct ProviderErrorBody {
    std::optional<std::string> code, message, requestID;
    bool operator==(const ProviderErrorBody&) const = default;
  };
  // The request for `path` under the config's base URL. Extra headers that cannot be sent
  // safely (CR/LF in the value, a name that is no token) are dropped and logged by name.
  static QNetworkRequest makeRequest(const QString& path, const LLMProviderConfig& config, const std::string& apiKey);
  // The compact JSON body of a chat call.
  static QByteArray chatBody(const std::vector<ChatMessage>& messages, const LLMProviderConfig& config,
                             double temperature, int maxTokens);
  static ProviderErrorBody parseErrorBody(const QByteArray& data);
  // Throws LLMException(LLMError) for an unsuccessful HTTP status; absent status passes.
  static void validate(std::optional<int> status, const QByteArray& data);
  // Throws LLMException: decode for a wrong shape, OtherLLMError for text that is not JSON.
  static LLMReply parseChatContent(const QByteArray& data);
  static std::vector<std::string> parseModelList(const QByteArray& data);
  static ConnectivityReport report(const LLMError& error);

 private:
  QCoro::Task<LLMReply> chatWithin(QNetworkRequest request, QByteArray body, std::chrono::milliseconds timeout,
                                   async::CancellationToken cancel = async::CancellationToken());

  async::Clock* clock_;
};

}  // namespace tovrin::clients
