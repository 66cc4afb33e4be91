#pragma once
// The language-model contract: one chat completion, the endpoint's model list and a short
// probe of key and model. Awaited on the main thread. `complete` and `listModels` throw
// LLMException (an LLMError for HTTP and reply-shape failures, an OtherLLMError for a
// transport failure or a reply that is not JSON); `testConnectivity` never throws.
#include <chrono>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/Async.h"
#include "core/LLMTypes.h"
#include "core/ProviderConfig.h"

namespace tovrin::clients {

class LLMProviding {
 public:
  virtual ~LLMProviding() = default;

  // The assistant's reply as received (not trimmed) with its finish reason. An empty
  // key sends no authorization. Throws LLMError::timeout once `timeout` has passed and
  // does not outlive it by more than the time needed to notice.
  virtual QCoro::Task<LLMReply> complete(std::vector<ChatMessage> messages, LLMProviderConfig config,
                                         std::string apiKey, double temperature, int maxTokens,
                                         std::chrono::milliseconds timeout) = 0;
  // `complete`, given up when `cancel` fires: a transfer in flight is dropped, so nothing
  // is left running that the service would answer and bill, and the call throws
  // async::OperationCancelled. A client that cannot drop its transfer honours `cancel`
  // only before the call starts.
  virtual QCoro::Task<LLMReply> completeUnlessCancelled(std::vector<ChatMessage> messages, LLMProviderConfig config,
                                                        std::string apiKey, double temperature, int maxTokens,
                                                        std::chrono::milliseconds timeout,
                                                        async::CancellationToken cancel) {
    async::throwIfCancelled(cancel);
    co_return co_await complete(std::move(messages), std::move(config), std::move(apiKey), temperature, maxTokens,
                                timeout);
  }
  // Sorted model identifiers; empty without any request when the config has no list path.
  virtual QCoro::Task<std::vector<std::string>> listModels(LLMProviderConfig config, std::string apiKey) = 0;
  virtual QCoro::Task<ConnectivityReport> testConnectivity(LLMProviderConfig config, std::string apiKey) = 0;
};

}  // namespace tovrin::clients
